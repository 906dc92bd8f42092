/*
 * Changes sections and options in place on top of the const lookups of the package records. The
 * pointers returned by find_section and find_option point into vectors, so they hold only until
 * sections or options are added or erased there.
 */
#include "sim/uci/edit.h"

#include <algorithm>

namespace simuci {

uci::section *find_section(uci::package &pkg, const std::string &name) {
    return const_cast<uci::section *>(pkg.find(name));
}

uci::option *find_option(uci::section &s, const std::string &name) {
    return const_cast<uci::option *>(s.find(name));
}

bool remove_option(uci::section &s, const std::string &name) {
    uci::option *o = find_option(s, name);
    if (!o)
        return false;
    s.options.erase(s.options.begin() + (o - s.options.data()));
    return true;
}

void set_option(uci::section &s, const std::string &name, const std::string &value) {
    if (value.empty()) {
        remove_option(s, name);
        return;
    }
    uci::option *o = find_option(s, name);
    if (!o) {
        s.options.push_back({name, false, {}});
        o = &s.options.back();
    }
    // A former list is turned into a plain option with this single value.
    o->is_list = false;
    o->values.assign(1, value);
}

void add_list_value(uci::section &s, const std::string &name, const std::string &value) {
    uci::option *o = find_option(s, name);
    if (!o) {
        s.options.push_back({name, true, {}});
        o = &s.options.back();
    }
    o->is_list = true;
    o->values.push_back(value);
}

void del_list_value(uci::section &s, const std::string &name, const std::string &value) {
    uci::option *o = find_option(s, name);
    if (!o)
        return;
    auto &v = o->values;
    // std::remove only moves the kept values forward; erase then cuts off the leftover tail.
    v.erase(std::remove(v.begin(), v.end(), value), v.end());
    if (v.empty())
        remove_option(s, name);
}

}  // namespace simuci
