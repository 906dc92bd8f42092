// UCI access of the configuration loaders (internal to the config module).
#pragma once

#include <string>
#include <vector>

#include "platform/uci.h"

// A package loaded with a context of its own; both are freed together, so
// each load-walk sequence is independent of any other thread's.
class loaded_package {
public:
    // Logs the reason when the package cannot be loaded.
    explicit loaded_package(const char *name);
    loaded_package(const loaded_package &) = delete;
    loaded_package &operator=(const loaded_package &) = delete;

    explicit operator bool() const { return pkg_ != nullptr; }
    // Sections in file order; empty when the load failed.
    const std::vector<uci::section> &sections() const;

private:
    uci::context ctx_;
    const uci::package *pkg_;
};

// A UCI value or command output read as a decimal number: leading digits
// count, anything non-numeric gives 0, out-of-range values are clamped.
int decimal_value(const char *text);
inline int decimal_value(const std::string &text) { return decimal_value(text.c_str()); }
