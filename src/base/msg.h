// Typed access to JSON messages with the router's blob-message type rules,
// and argument policies as the bus and the message handlers use them.
#pragma once

#include <cstddef>
#include <memory>

#include <json-c/json.h>

namespace msg {

struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
// Owns one reference to a json-c object.
using json_ptr = std::unique_ptr<json_object, json_put>;

// JSON object -> table, array -> array, string -> string, true/false ->
// boolean, null -> unspec, integer in the signed 32-bit range -> int32,
// other integers -> int64 (saturated beyond 64 bits), fraction or exponent
// -> dbl. A policy entry of type unspec accepts any member.
enum class type { unspec, table, array, string, int32, int64, boolean, dbl };

struct policy_entry {
    const char *name;
    type t;
};

type type_of(const json_object *o);

// Why parse() refused a text.
enum class refusal { none, not_json, not_object, repeated_name, escaped_name };
// A fixed text for the log.
const char *refusal_text(refusal why);

// Parses a whole message: only one unambiguous JSON object is accepted;
// nullptr otherwise, with *why (when given) saying why. The text ends at len
// or at its first NUL byte. Readers differ on an object that repeats a member
// name (json-c keeps the last, a blob list the first) or on a name written
// with escapes, so that one text could mean two things to the broker's check
// and to a daemon: such a text is refused at any depth, also inside strings
// that are read as JSON in turn, since they go through here too. No member
// name of the protocol needs an escape.
json_ptr parse(const char *text, size_t len, refusal *why = nullptr);
json_ptr parse(const char *text);

// For each policy entry, out[i] is the member of table whose name and type
// both match, or nullptr. Members the policy does not name are ignored.
// out[] borrows from table. A table that is not an object matches nothing;
// an entry without a name matches nothing. A JSON null (nullptr in json-c)
// that an unspec entry chose reads as nullptr too.
void parse_policy(const policy_entry *policy, size_t n, json_object *table, json_object **out);

}  // namespace msg
