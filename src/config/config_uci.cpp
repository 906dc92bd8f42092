/*
 * Wraps loading a UCI package so that a failed load reads as one with no sections, and turns
 * option texts into clamped ints.
 */
#include "config/config_uci.h"

#include <climits>
#include <cstdlib>

#include "base/log.h"

loaded_package::loaded_package(const char *name) : pkg_(ctx_.load(name)) {
    if (!pkg_)
        VN_LOG(LOG_ERR, "uci load %s: %s\n", name, ctx_.error().c_str());
}

const std::vector<uci::section> &loaded_package::sections() const {
    // Static, so the returned reference outlives the call.
    static const std::vector<uci::section> none;
    return pkg_ ? pkg_->sections : none;
}

int decimal_value(const char *text) {
    long v = std::strtol(text, nullptr, 10);
    // Where long has 64 bits, 3000000000 becomes 2147483647.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
