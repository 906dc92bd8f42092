// Copying into the fixed-size text fields of the daemon's records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

// Copies at most N-1 characters of src and terminates dst: a field of
// char[N] keeps a longer value cut to its first N-1 characters.
template <size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
    size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}
