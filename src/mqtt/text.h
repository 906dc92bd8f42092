// Fixed-size text fields of the messaging records.
#pragma once

#include <string>

// The first n characters of s: where a record or buffer fixes a text size,
// the cut stays visible at the call site.
inline std::string truncate_to(std::string s, size_t n) {
    if (s.size() > n)
        s.resize(n);
    return s;
}
