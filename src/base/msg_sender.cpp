/*
 * Finds the address that a message gives for its sender. The method name picks a row of a fixed
 * table, the row says where the address stands, and the text found there is copied out. A method
 * without a row makes no claim, which is a different answer from a claim that is missing.
 */
#include "base/msg_sender.h"

#include <cstring>

namespace msg {

namespace {

enum class claim_at { payload_text, payload_ip, sender_ip };

struct claim_row {
    const char *method;
    claim_at at;
};

constexpr claim_row claims[] = {
    {"mqtt_conn_re", claim_at::payload_text},      {"description", claim_at::payload_ip},
    {"quire_response", claim_at::payload_ip},      {"topo_info_response", claim_at::payload_ip},
    {"topo_changed_request", claim_at::payload_ip}, {"assoc_notice", claim_at::sender_ip},
};

const claim_row *claim_of(const char *method) {
    for (const claim_row &row : claims)
        if (method && strcmp(row.method, method) == 0)
            return &row;
    return nullptr;
}

// The text borrows from obj and lives only as long as it does; nullptr stands for a non-object, an
// absent member or a member of another type.
const char *string_member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v) ||
        !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

sender_claim claim(const char *address, std::string *out) {
    if (!address)
        return sender_claim::missing;
    *out = address;
    return sender_claim::named;
}

}  // namespace

sender_claim claimed_sender(json_object *envelope, std::string *address, refusal *why) {
    const claim_row *row = claim_of(string_member(envelope, "method"));
    if (!row)
        return sender_claim::none;
    switch (row->at) {
    case claim_at::payload_text:
        return claim(string_member(envelope, "payload"), address);
    case claim_at::sender_ip:
        return claim(string_member(envelope, "sender_ip"), address);
    case claim_at::payload_ip:
        break;
    }
    json_object *payload = nullptr;
    // envelope is an object here, since string_member() found a method in it.
    if (!json_object_object_get_ex(envelope, "payload", &payload))
        return sender_claim::missing;
    // An object payload is read directly; a JSON null or an array ends up as missing.
    if (!json_object_is_type(payload, json_type_string))
        return claim(string_member(payload, "ip"), address);
    // A payload given as text is read by its handler as JSON in turn.
    json_ptr inner = parse(json_object_get_string(payload), static_cast<size_t>(json_object_get_string_len(payload)), why);
    if (!inner)
        return sender_claim::unreadable;
    // claim() copies the text into *address before inner frees it.
    return claim(string_member(inner.get(), "ip"), address);
}

bool claim_required(const char *method) {
    const claim_row *row = claim_of(method);
    return row && row->at == claim_at::sender_ip;
}

}  // namespace msg
