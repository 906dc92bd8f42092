// The router's UCI file format: reading a package from text and writing it back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/uci.h"

namespace simuci {

// Section and option names: letters, digits and '_'.
bool valid_name(const std::string &name);
// Section types: printable characters without blanks.
bool valid_type(const std::string &type);
// Package names: letters, digits, '_' and '-'.
bool valid_package_name(const std::string &name);

struct parse_error {
    std::string reason;
    int line = 0;
    int byte = 0;
};

// Reads package text into pkg.sections (pkg.name is left alone). A repeated
// option keeps its last value, a repeated named section gathers the options
// of every occurrence, an empty option value removes the option. On an error
// pkg is left unchanged.
bool parse(const std::string &text, uci::package &pkg, parse_error &err);

// Generated name of an anonymous section: "cfg", the section's position (two
// hex digits) and a hash of its content (four hex digits), unique in pkg.
std::string anonymous_name(const uci::package &pkg, size_t index, uint32_t hash);
uint32_t content_hash(const uci::section &s);

// 'value' in single quotes, each ' written as '\''.
std::string quote(const std::string &value);
// The file text of pkg; with header a leading "package NAME" line.
std::string format(const uci::package &pkg, bool header);

}  // namespace simuci
