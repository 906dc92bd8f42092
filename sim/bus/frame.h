// Wire format of the sim bus: a 4-byte big-endian length, then that many
// bytes of JSON text holding one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/msg.h"

namespace simbus {

// Largest frame the daemon accepts from a client; a bigger one is bad input.
constexpr size_t MAX_FRAME = 1u << 20;
// Daemon-built frames (lists, forwarded replies) may be a little larger.
constexpr size_t MAX_INBOUND_CLIENT = 16u << 20;

// Header and text of one frame; empty when o is not an object.
std::string encode(json_object *o);
// Compact JSON text, slashes unescaped (the router's tools print them so).
const char *plain(json_object *o);

// One JSON object, optionally followed by white space; nullptr otherwise.
msg::json_ptr parse_object(const char *text, size_t len);

// Splits a byte stream into frames.
class reader {
public:
    explicit reader(size_t cap) : cap_(cap) {}
    void feed(const char *data, size_t len);
    // 1: *out holds the next frame; 0: more bytes needed; -1: bad input
    // (*err says what), and the stream cannot be resynchronised.
    int next(msg::json_ptr *out, const char **err);
    bool buffered() const { return pos_ < buf_.size(); }

private:
    std::string buf_;
    size_t pos_ = 0;
    size_t cap_;
};

int64_t now_ms();  // CLOCK_MONOTONIC

}  // namespace simbus
