// In-memory edits of a package, shared by the file parser and staged changes.
#pragma once

#include <string>

#include "platform/uci.h"

namespace simuci {

uci::section *find_section(uci::package &pkg, const std::string &name);
uci::option *find_option(uci::section &s, const std::string &name);
// false when there was no such option.
bool remove_option(uci::section &s, const std::string &name);
// A plain option; an empty value removes the option.
void set_option(uci::section &s, const std::string &name, const std::string &value);
// Appends to a list; a plain option becomes the list's first value.
void add_list_value(uci::section &s, const std::string &name, const std::string &value);
// Removes every equal value; a list left empty, or a plain option holding
// the value, is removed.
void del_list_value(uci::section &s, const std::string &name, const std::string &value);

}  // namespace simuci
