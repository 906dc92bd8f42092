// Utilisation figures are stored in one byte: anything outside 0..255 is
// clamped, so that 300 % reads as 255 and never as its low byte.
#pragma once

#include <cstdint>

inline uint8_t util_byte(long long v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
