/*
 * Turns JSON objects into length-prefixed frames and cuts such frames back out of a byte stream.
 * encode() writes the header and text into one string; on the receiving side feed() appends bytes
 * as they come and next() hands out one parsed object per call until too few bytes remain. pos_
 * marks how far the buffer has been consumed.
 */
#include "sim/bus/frame.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace simbus {

std::string encode(json_object *o) {
    if (!json_object_is_type(o, json_type_object))
        return {};
    const char *text = plain(o);
    size_t len = strlen(text);
    std::string out(4, '\0');
    // Highest byte first: a text of 258 bytes gets the header 00 00 01 02.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
    out.append(text, len);
    return out;
}

const char *plain(json_object *o) {
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

msg::json_ptr parse_object(const char *text, size_t len) {
    if (len > size_t(INT32_MAX))
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    msg::json_ptr o(json_tokener_parse_ex(tok, text, static_cast<int>(len)));
    bool parsed = json_tokener_get_error(tok) == json_tokener_success;
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (!o || !parsed || !json_object_is_type(o.get(), json_type_object))
        return nullptr;
    // Parsing stops at the closing brace, so the rest is checked here: "{} " passes, "{}{}"
    // doesn't.
    for (; end < len; ++end) {
        if (!isspace(static_cast<unsigned char>(text[end])))
            return nullptr;
    }
    return o;
}

void reader::feed(const char *data, size_t len) {
    // Drop consumed bytes once they dominate, so the buffer stays near one frame.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(data, len);
}

int reader::next(msg::json_ptr *out, const char **err) {
    if (buf_.size() - pos_ < 4)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(buf_.data() + pos_);
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (len == 0 || len > cap_) {
        *err = len == 0 ? "empty frame" : "frame too large";
        return -1;
    }
    // pos_ stays put until the whole frame is there, so the next call reads the same header again.
    if (buf_.size() - pos_ - 4 < len)
        return 0;
    msg::json_ptr o = parse_object(buf_.data() + pos_ + 4, len);
    if (!o) {
        *err = "frame is not one JSON object";
        return -1;
    }
    pos_ += 4 + len;
    *out = std::move(o);
    return 1;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace simbus
