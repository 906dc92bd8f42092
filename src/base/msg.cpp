#include "base/msg.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace msg {

namespace {

// As json-c's own default: bounds the recursion below.
constexpr int max_depth = 32;
// Larger messages (whole settings files, floods) leave no buffers behind.
constexpr size_t large_message = 16384;

struct tokener_put {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};
using tokener_ptr = std::unique_ptr<json_tokener, tokener_put>;

// The strict grammar and the names of every object are checked first,
// without building anything; a text that passes goes to json-c whole, in one
// tokener pass.
struct reader {
    const char *p;
    const char *end;
    // The names of the objects being read, innermost last.
    std::vector<std::string_view> *names;
    refusal why = refusal::not_json;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(reader &r) {
    while (r.p < r.end && is_ws(*r.p))
        ++r.p;
}

bool at(const reader &r, char c) { return r.p < r.end && *r.p == c; }

bool digits(const char *&s, const char *end) {
    const char *start = s;
    while (s < end && *s >= '0' && *s <= '9')
        ++s;
    return s > start;
}

// json-c also takes "1.", "NaN" and "Infinity", which are not JSON numbers.
bool is_json_number(const char *s, const char *end) {
    if (s < end && *s == '-')
        ++s;
    if (s < end && *s == '0')
        ++s;
    else if (!digits(s, end))
        return false;
    if (s < end && *s == '.' && !digits(++s, end))
        return false;
    if (s < end && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < end && (*s == '+' || *s == '-'))
            ++s;
        if (!digits(s, end))
            return false;
    }
    return s == end;
}

// The items of an object or array, from its opening bracket to its closing
// one; read_item reads one member or element.
template <typename F>
bool read_items(reader &r, char close, F read_item) {
    ++r.p;
    skip_ws(r);
    if (at(r, close)) {
        ++r.p;
        return true;
    }
    for (;;) {
        if (!read_item())
            return false;
        skip_ws(r);
        if (at(r, close)) {
            ++r.p;
            return true;
        }
        if (!at(r, ','))
            return false;
        ++r.p;
    }
}

// The check's view of a string: its raw bytes between the quotes; json-c
// judges the escapes later.
bool check_string(reader &r, std::string_view *raw) {
    const char *start = ++r.p;
    while (r.p < r.end) {
        if (*r.p == '"') {
            *raw = std::string_view(start, static_cast<size_t>(r.p - start));
            ++r.p;
            return true;
        }
        if (*r.p == '\\' && ++r.p == r.end)
            return false;
        ++r.p;
    }
    return false;
}

bool check_word(reader &r, std::string_view word) {
    if (static_cast<size_t>(r.end - r.p) < word.size() || std::string_view(r.p, word.size()) != word)
        return false;
    r.p += word.size();
    return true;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool check_value(reader &r, int depth);

// A name with an escape may decode like another, and json-c keeps only the
// last of repeated names while a blob list keeps the first.
bool names_unambiguous(reader &r, size_t first) {
    std::vector<std::string_view> &names = *r.names;
    for (size_t i = first; i < names.size(); ++i) {
        if (names[i].find('\\') != std::string_view::npos) {
            r.why = refusal::escaped_name;
            return false;
        }
        // Not JSON, though json-c takes it; printed, it would need escapes.
        if (std::any_of(names[i].begin(), names[i].end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return false;
    }
    auto begin = names.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, names.end());
    if (std::adjacent_find(begin, names.end()) != names.end()) {
        r.why = refusal::repeated_name;
        return false;
    }
    return true;
}

bool check_object(reader &r, int depth) {
    const size_t first = r.names->size();
    bool ok = read_items(r, '}', [&] {
        skip_ws(r);
        std::string_view name;
        if (!at(r, '"') || !check_string(r, &name))
            return false;
        r.names->push_back(name);
        skip_ws(r);
        if (!at(r, ':'))
            return false;
        ++r.p;
        return check_value(r, depth);
    });
    ok = ok && names_unambiguous(r, first);
    r.names->resize(first);
    return ok;
}

bool check_value(reader &r, int depth) {
    skip_ws(r);
    if (r.p == r.end)
        return false;
    const char c = *r.p;
    if (c == '{' || c == '[') {
        if (depth >= max_depth)
            return false;
        if (c == '{')
            return check_object(r, depth + 1);
        return read_items(r, ']', [&] { return check_value(r, depth + 1); });
    }
    if (c == '"') {
        std::string_view ignored;
        return check_string(r, &ignored);
    }
    if (c == 't')
        return check_word(r, "true");
    if (c == 'f')
        return check_word(r, "false");
    if (c == 'n')
        return check_word(r, "null");
    const char *start = r.p;
    while (r.p < r.end && is_number_char(*r.p))
        ++r.p;
    return is_json_number(start, r.p);
}

}  // namespace

type type_of(const json_object *o) {
    switch (json_object_get_type(o)) {
    case json_type_object:
        return type::table;
    case json_type_array:
        return type::array;
    case json_type_string:
        return type::string;
    case json_type_boolean:
        return type::boolean;
    case json_type_double:
        return type::dbl;
    case json_type_int: {
        int64_t v = json_object_get_int64(o);
        return v >= INT32_MIN && v <= INT32_MAX ? type::int32 : type::int64;
    }
    case json_type_null:
        break;
    }
    return type::unspec;
}

const char *refusal_text(refusal why) {
    switch (why) {
    case refusal::none:
        break;
    case refusal::not_json:
        return "not JSON";
    case refusal::not_object:
        return "not a JSON object";
    case refusal::repeated_name:
        return "a member name repeated";
    case refusal::escaped_name:
        return "a member name written with escapes";
    }
    return "accepted";
}

json_ptr parse(const char *text, size_t len, refusal *why) {
    refusal ignored;
    refusal &out_why = why ? *why : ignored;
    out_why = refusal::not_json;
    if (!text)
        return nullptr;
    // Kept per thread between messages, so that the check and json-c's
    // tokener allocate nothing of their own for a usual message; what a large
    // one made them hold is given back after it.
    thread_local std::vector<std::string_view> names;
    thread_local tokener_ptr tok;
    names.clear();
    reader r{text, text + strnlen(text, len), &names};
    skip_ws(r);
    if (r.p < r.end && *r.p != '{')
        r.why = refusal::not_object;
    bool ok = at(r, '{') && check_value(r, 0);
    skip_ws(r);
    const size_t n = static_cast<size_t>(r.end - text);
    if (n > large_message)
        std::vector<std::string_view>().swap(names);
    if (!ok || r.p != r.end || n > INT_MAX) {
        out_why = ok ? refusal::not_json : r.why;
        return nullptr;
    }
    // The check bounds the nesting; json-c's own bound must not refuse first.
    if (!tok)
        tok.reset(json_tokener_new_ex(2 * max_depth));
    if (!tok)
        return nullptr;
    json_tokener_reset(tok.get());
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);
    json_ptr out(json_tokener_parse_ex(tok.get(), text, static_cast<int>(n)));
    const bool parsed = json_tokener_get_error(tok.get()) == json_tokener_success &&
                        json_object_is_type(out.get(), json_type_object);
    if (n > large_message)
        tok.reset();
    if (!parsed)
        return nullptr;
    out_why = refusal::none;
    return out;
}

json_ptr parse(const char *text) { return parse(text, text ? strlen(text) : 0); }

void parse_policy(const policy_entry *policy, size_t n, json_object *table, json_object **out) {
    for (size_t i = 0; i < n; ++i) {
        json_object *value = nullptr;
        out[i] = nullptr;
        if (policy[i].name && json_object_is_type(table, json_type_object) &&
            json_object_object_get_ex(table, policy[i].name, &value) &&
            (policy[i].t == type::unspec || type_of(value) == policy[i].t))
            out[i] = value;
    }
}

}  // namespace msg
