// Typed messages from outside: any bytes must give a message or nullptr,
// and what a parsed message prints must read back as the same message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/msg.h"

namespace {

// Order matters: apply_policy reads "msg" by its index 3. The last entry has no name, so the
// parser also meets a nameless entry.
constexpr msg::policy_entry policy[] = {
    {"method", msg::type::string}, {"payload", msg::type::string}, {"status", msg::type::int32},
    {"msg", msg::type::table},     {"list", msg::type::array},     {"on", msg::type::boolean},
    {"big", msg::type::int64},     {"ratio", msg::type::dbl},      {"any", msg::type::unspec},
    {nullptr, msg::type::unspec},
};
constexpr size_t n_policy = sizeof policy / sizeof policy[0];

// Checks that each value the parser hands out has the type its entry asks for. Null slots pass,
// and so do unspec entries, which name no type to compare with.
void apply_policy(json_object *table) {
    json_object *out[n_policy];
    msg::parse_policy(policy, n_policy, table, out);
    for (size_t i = 0; i < n_policy; ++i) {
        if (out[i] && policy[i].t != msg::type::unspec && msg::type_of(out[i]) != policy[i].t)
            __builtin_trap();
    }
    // Nested tables get the same check: {"msg":{"msg":{}}} leads to three calls, the last finding
    // no "msg" and ending the recursion.
    if (out[3])
        apply_policy(out[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    msg::json_ptr o = msg::parse(reinterpret_cast<const char *>(data), size);
    if (!o)
        return 0;
    if (msg::type_of(o.get()) != msg::type::table)
        __builtin_trap();
    apply_policy(o.get());
    // Names with escapes are refused, and json-c would escape a slash.
    constexpr int flags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
    std::string printed = json_object_to_json_string_ext(o.get(), flags);
    msg::json_ptr again = msg::parse(printed.c_str(), printed.size());
    if (!again || printed != json_object_to_json_string_ext(again.get(), flags))
        __builtin_trap();
    return 0;
}
