// Changes to a package: applied in memory, kept as staged lines in the save
// folder between processes, listed by "uci changes".
#pragma once

#include <string>
#include <vector>

#include "platform/uci.h"

namespace simuci {

enum class status { ok, not_found, invalid, io, parse };
// The router tool's texts: "Entry not found", "Invalid argument", ...
const char *status_text(status st);

struct change {
    enum kind { set, remove, add, add_list, del_list };
    kind what = set;
    std::string sec;
    std::string opt;    // empty: the section itself
    std::string value;  // set with no option: the section type; add: the type
};

// Applies c to pkg. Setting an option or a section to "" removes it (and is
// no error when it does not exist); options need an existing section.
status apply(uci::package &pkg, const change &c);

// One line of the save file and back. read_changes skips lines it cannot
// read, so that one damaged line loses only itself.
std::string save_line(const change &c);
std::vector<change> read_changes(const std::string &text);

// As "uci changes" lists it, e.g. "network.lan.dns+='1.1.1.1'".
std::string change_text(const std::string &pkg, const change &c);

}  // namespace simuci
