#include "core/msg.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <json-c/json_object_iterator.h>

namespace msg {

namespace {

// As json-c's own default: bounds the recursion below.
constexpr int max_depth = 32;
// Past this many members an object is not searched for repeated names; it is
// read member by member, which keeps the repeats anyway.
constexpr size_t max_checked_names = 256;
// Larger messages (whole settings files, floods) leave no buffers behind.
constexpr size_t large_message = 16384;

struct tokener_put {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};
using tokener_ptr = std::unique_ptr<json_tokener, tokener_put>;

// json-c objects keep only the last of repeated names, while the router's
// blob lists keep every member and a policy takes the first that fits. A
// message is first checked here without building anything (the strict
// grammar, and whether some object may repeat a name); one without repeats,
// the usual case, then goes to json-c whole, in one tokener pass. Only a
// message that repeats a name has its containers read here, json-c reading
// each string, number and literal, so the repeats are kept in order.
struct reader {
    const char *p;
    const char *end;
    json_tokener *tok;
    // Used by the check: the names of the objects being read, innermost last.
    std::vector<std::string_view> *names = nullptr;
    bool repeats = false;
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

// A string, number, true, false or null. JSON null gives nullptr.
bool read_scalar(reader &r, json_ptr &out) {
    json_tokener_reset(r.tok);
    size_t left = static_cast<size_t>(r.end - r.p);
    int len = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    out.reset(json_tokener_parse_ex(r.tok, r.p, len));
    if (json_tokener_get_error(r.tok) != json_tokener_success)
        return false;
    const char *start = r.p;
    r.p += json_tokener_get_parse_end(r.tok);
    if (*start == '"' || *start == 't' || *start == 'f' || *start == 'n')
        return true;
    const char *stop = r.p;
    while (stop > start && is_ws(stop[-1]))
        --stop;
    return is_json_number(start, stop);
}

bool read_value(reader &r, int depth, json_ptr &out);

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

// A name seen twice in one object, or one that may decode like another
// (an escape), sends the message down the member-by-member path.
void note_name(reader &r, size_t first, std::string_view name) {
    if (r.repeats)
        return;
    std::vector<std::string_view> &names = *r.names;
    if (name.find('\\') != std::string_view::npos || names.size() - first >= max_checked_names) {
        r.repeats = true;
        return;
    }
    for (size_t i = first; i < names.size(); ++i)
        if (names[i] == name) {
            r.repeats = true;
            return;
        }
    names.push_back(name);
}

bool check_object(reader &r, int depth) {
    const size_t first = r.names->size();
    bool ok = read_items(r, '}', [&] {
        skip_ws(r);
        std::string_view name;
        if (!at(r, '"') || !check_string(r, &name))
            return false;
        note_name(r, first, name);
        skip_ws(r);
        if (!at(r, ':'))
            return false;
        ++r.p;
        return check_value(r, depth);
    });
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

bool read_object(reader &r, int depth, json_ptr &out) {
    out.reset(json_object_new_object());
    if (!out)
        return false;
    // Per name, the types already kept: a later member of the same name and
    // type can never be chosen, so it is dropped and repeats stay bounded.
    std::unordered_map<std::string, unsigned> kept;
    return read_items(r, '}', [&] {
        skip_ws(r);
        json_ptr key;
        if (!at(r, '"') || !read_scalar(r, key))
            return false;
        skip_ws(r);
        if (!at(r, ':'))
            return false;
        ++r.p;
        json_ptr value;
        if (!read_value(r, depth, value))
            return false;
        const char *name = json_object_get_string(key.get());
        unsigned bit = 1u << static_cast<unsigned>(type_of(value.get()));
        unsigned &types = kept[name];
        if (types & bit)
            return true;
        types |= bit;
        if (json_object_object_add_ex(out.get(), name, value.get(), JSON_C_OBJECT_ADD_KEY_IS_NEW) != 0)
            return false;
        value.release();
        return true;
    });
}

bool read_array(reader &r, int depth, json_ptr &out) {
    out.reset(json_object_new_array());
    if (!out)
        return false;
    return read_items(r, ']', [&] {
        json_ptr value;
        if (!read_value(r, depth, value) || json_object_array_add(out.get(), value.get()) != 0)
            return false;
        value.release();
        return true;
    });
}

bool read_value(reader &r, int depth, json_ptr &out) {
    skip_ws(r);
    if (r.p == r.end)
        return false;
    if (*r.p == '{' || *r.p == '[') {
        if (depth >= max_depth)
            return false;
        return *r.p == '{' ? read_object(r, depth + 1, out) : read_array(r, depth + 1, out);
    }
    return read_scalar(r, out);
}

// The two passes over a message that passed the check.
json_ptr build(reader &r, const char *text, size_t n) {
    json_tokener_reset(r.tok);
    json_tokener_set_flags(r.tok, JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);
    if (!r.repeats && n <= INT_MAX) {
        json_ptr out(json_tokener_parse_ex(r.tok, text, static_cast<int>(n)));
        if (json_tokener_get_error(r.tok) != json_tokener_success || !json_object_is_type(out.get(), json_type_object))
            return nullptr;
        return out;
    }
    r.p = text;
    skip_ws(r);
    json_ptr out;
    if (!read_value(r, 0, out))
        return nullptr;
    skip_ws(r);
    if (r.p != r.end)
        return nullptr;
    return out;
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

json_ptr parse(const char *text, size_t len) {
    if (!text)
        return nullptr;
    // Kept per thread between messages, so that the check and json-c's
    // tokener allocate nothing of their own for a usual message; what a large
    // one made them hold is given back after it.
    thread_local std::vector<std::string_view> names;
    thread_local tokener_ptr tok;
    names.clear();
    reader r{text, text + strnlen(text, len), nullptr, &names};
    skip_ws(r);
    if (!at(r, '{') || !check_value(r, 0))
        return nullptr;
    skip_ws(r);
    if (r.p != r.end)
        return nullptr;
    // The check bounds the nesting; json-c's own bound must not refuse first.
    if (!tok)
        tok.reset(json_tokener_new_ex(2 * max_depth));
    if (!tok)
        return nullptr;
    r.tok = tok.get();
    const size_t n = static_cast<size_t>(r.end - text);
    json_ptr out = build(r, text, n);
    if (n > large_message) {
        tok.reset();
        std::vector<std::string_view>().swap(names);
    }
    return out;
}

json_ptr parse(const char *text) { return parse(text, text ? strlen(text) : 0); }

void parse_policy(const policy_entry *policy, size_t n, json_object *table, json_object **out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = nullptr;
    if (!json_object_is_type(table, json_type_object))
        return;
    for (size_t i = 0; i < n; ++i) {
        if (!policy[i].name)
            continue;
        json_object_iterator it = json_object_iter_begin(table);
        json_object_iterator end = json_object_iter_end(table);
        for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
            json_object *value = json_object_iter_peek_value(&it);
            if (strcmp(json_object_iter_peek_name(&it), policy[i].name) == 0 &&
                (policy[i].t == type::unspec || type_of(value) == policy[i].t)) {
                out[i] = value;
                break;
            }
        }
    }
}

}  // namespace msg
