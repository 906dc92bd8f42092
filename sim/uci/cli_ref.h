// Arguments of the uci tool: "pkg[.sec[.opt]][=value]" and "@type[N]".
#pragma once

#include <string>

#include "platform/uci.h"
#include "sim/uci/change.h"

namespace simuci {

struct ref {
    std::string pkg;  // a package name or a config file's absolute path
    std::string sec;
    std::string opt;
    std::string value;
    bool has_value = false;
};

// Splits an argument; with_value takes "=value" off first. A config file by
// path may have dots in its name: the longest prefix naming an existing file
// is the package, else the last two dots part section and option.
bool split_ref(const std::string &arg, bool with_value, ref &r);

// Replaces "@type[N]" (N counted from the end when negative) by the name of
// that section; other names are left alone.
status resolve_section(const uci::package &pkg, std::string &sec);

// "@type[N]" of an anonymous section, its name otherwise (or with names).
std::string shown_name(const uci::package &pkg, const uci::section &s, bool names);

}  // namespace simuci
