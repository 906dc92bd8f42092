/*
 * Decides what a broker client may do, from its connecting address and the request.
 * access_rules::refusal compares topics and hands an RE's write to re_write_refusal, which parses
 * the JSON envelope, looks up its method in the claims table and compares the address found there
 * with the client's. The checks return nullptr for "allowed" or a constant text that nobody frees.
 * client_id_table is separate and the only part that changes between calls: take records a holder
 * and release removes it.
 */
#include "sim/mqtt_auth/access.h"

#include <cstring>
#include <memory>

#include <json-c/json.h>

namespace mqtt_auth {

namespace {

constexpr char re_all[] = "RE/ALL";
constexpr char cap_topic[] = "CAP";

struct json_free {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_free>;

// A string shorter than the prefix simply compares unequal: "RE" does not start with "RE/".
bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// "CAP" itself or anything under it: what "CAP/#" matches.
bool under_cap(const std::string &topic) { return topic == cap_topic || starts_with(topic, "CAP/"); }

// The topics an RE hears: the broadcast and its own.
bool re_topic(const std::string &client_address, const std::string &topic) {
    // Whole-text equality also keeps out wildcard filters: "RE/#" and "RE/+" match neither side.
    return topic == re_all || topic == "RE/" + client_address;
}

// Works from the length because a payload has no terminating NUL. The tokener takes an int length,
// hence the upper limit.
json_ptr parse(const char *text, size_t len) {
    if (!text || len > static_cast<size_t>(INT32_MAX))
        return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), json_tokener_free);
    if (!tok)
        return nullptr;
    json_ptr value(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
    // Text that stops in the middle of a value reports "continue" rather than success, so it gives
    // nullptr too.
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return nullptr;
    return value;
}

// The returned text belongs to obj and is valid only while obj lives. A null obj, a missing key
// and a value of another type all give nullptr.
const char *string_member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v) ||
        !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// Where a message names its sender's address.
enum class claim_at { payload_text, payload_ip, sender_ip };

struct claim_row {
    const char *method;
    claim_at at;
};

// A method without a row gets no address comparison in re_write_refusal, so a new message that
// names its sender needs a row here.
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

// The address the envelope claims as its sender's; nullptr when it names none
// (the receiving daemon refuses such a message itself). *payload_keeps owns
// a payload given as JSON text while the result is used.
const char *claimed_address(json_object *env, const claim_row &row, json_ptr *payload_keeps) {
    switch (row.at) {
    case claim_at::payload_text:
        return string_member(env, "payload");
    case claim_at::sender_ip:
        return string_member(env, "sender_ip");
    case claim_at::payload_ip: {
        json_object *payload = nullptr;
        if (!json_object_object_get_ex(env, "payload", &payload))
            return nullptr;
        // The payload may be an object or the same object as JSON text. If the text does not
        // parse, payload becomes null and the result is nullptr.
        if (json_object_is_type(payload, json_type_string)) {
            *payload_keeps = parse(json_object_get_string(payload),
                                   static_cast<size_t>(json_object_get_string_len(payload)));
            payload = payload_keeps->get();
        }
        return string_member(payload, "ip");
    }
    }
    return nullptr;
}

}  // namespace

const char *access_rules::refusal(const std::string &client_address, const access_request &req) const {
    const bool cap = is_cap(client_address);
    switch (req.kind) {
    case access_kind::unsubscribe:
        return nullptr;
    case access_kind::subscribe:
    case access_kind::read:
        // For a subscription the topic is the filter itself, compared as plain text: "CAP/#"
        // passes for the CAP because it begins with "CAP/".
        if (cap ? under_cap(req.topic) : re_topic(client_address, req.topic))
            return nullptr;
        return cap ? "the CAP reads only under CAP" : "an RE reads only RE/ALL and its own topic";
    case access_kind::write:
        // Comes before the split by role, so it holds for the CAP and REs alike.
        if (req.retain)
            return "retained message";
        if (cap)
            return starts_with(req.topic, "RE/") ? nullptr : "the CAP writes only under RE";
        return re_write_refusal(client_address, req);
    }
    return "unknown access";
}

// The topic is checked first, then the method, then the claimed address; the payload is parsed
// only for a permitted topic.
const char *access_rules::re_write_refusal(const std::string &client_address, const access_request &req) const {
    const bool to_cap = req.topic == cap_topic || req.topic == std::string("CAP/") + cap_address_;
    if (!to_cap && req.topic != re_all)
        return "an RE writes only on CAP, CAP/<the CAP's address> and RE/ALL";
    json_ptr env = parse(req.payload, req.payload_len);
    const char *method = string_member(env.get(), "method");
    // A payload that is not JSON has no method, so it is refused on RE/ALL, while on the CAP
    // topics it finds no row and passes.
    if (req.topic == re_all && (!method || strcmp(method, "assoc_notice") != 0))
        return "an RE writes on RE/ALL only a station association notice";
    const claim_row *row = claim_of(method);
    if (!row)
        return nullptr;
    json_ptr payload_keeps;
    const char *claimed = claimed_address(env.get(), *row, &payload_keeps);
    // Naming no address is accepted except in a station association notice, where sender_ip is
    // required.
    if (!claimed)
        return row->at == claim_at::sender_ip ? "a station association notice without sender_ip" : nullptr;
    // The addresses are compared as text, so both must be spelled the same way.
    return client_address == claimed ? nullptr : "the message claims another node's address";
}

const char *access_rules::client_id_refusal(const std::string &client_address, const std::string &client_id) const {
    if (starts_with(client_id, "vn_cap_"))
        return is_cap(client_address) ? nullptr : "a CAP client id from another address";
    // "vn_re_" is 6 characters long, so everything from index 6 on must equal the address exactly.
    if (starts_with(client_id, "vn_re_"))
        return client_id.compare(6, std::string::npos, client_address) == 0 ? nullptr
                                                                             : "an RE client id of another address";
    return nullptr;
}

bool client_id_names_address(const std::string &id) { return starts_with(id, "vn_cap_") || starts_with(id, "vn_re_"); }

// The same user may take an id again, for example when reconnecting before the old connection has
// ended.
const char *client_id_table::take(const std::string &id, const std::string &user, const void *client) {
    auto it = holders_.find(id);
    if (it != holders_.end() && it->second.user != user)
        return "the client id is held by another user";
    // Storing the new handle makes a late release by the old client harmless: if A held the id and
    // B took it over, release with A finds B and leaves the entry.
    holders_[id] = holder{user, client};
    return nullptr;
}

void client_id_table::release(const std::string &id, const void *client) {
    auto it = holders_.find(id);
    if (it != holders_.end() && it->second.client == client)
        holders_.erase(it);
}

}  // namespace mqtt_auth
