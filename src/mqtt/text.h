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

// s with every control character (below 0x20, and DEL) replaced by '?': text
// from another node bound for a line-based log cannot start a line of its own.
inline std::string printable(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}
