/*
 * Answers each question about a client with nullptr for yes or a fixed text saying why not.
 * refusal() branches on the kind of access and on whether the address is the CAP's, and passes an
 * RE's publish on to a check of topic, payload and claimed sender. The id table and the relay
 * budgets keep state per client handle, a pointer that is compared here but not dereferenced.
 * Nothing here locks, so callers must serialise calls that change those tables.
 */
#include "sim/mqtt_auth/access.h"

#include <cstring>

#include "base/msg.h"
#include "base/msg_sender.h"

namespace mqtt_auth {

namespace {

constexpr char re_all[] = "RE/ALL";
constexpr char cap_topic[] = "CAP";

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// "CAP" itself or anything under it: what "CAP/#" matches.
bool under_cap(const std::string &topic) { return topic == cap_topic || starts_with(topic, "CAP/"); }

// The topics an RE hears: the broadcast and its own.
bool re_topic(const std::string &client_address, const std::string &topic) {
    // Whole texts are compared, so a wildcard filter such as "RE/+" is refused like any other
    // foreign topic.
    return topic == re_all || topic == "RE/" + client_address;
}

}  // namespace

const char *access_rules::refusal(const std::string &client_address, access_request &req) const {
    const bool cap = is_cap(client_address);
    switch (req.kind) {
    case access_kind::unsubscribe:
        return nullptr;
    case access_kind::subscribe:
    case access_kind::read:
        if (cap ? under_cap(req.topic) : re_topic(client_address, req.topic))
            return nullptr;
        return cap ? "the CAP reads only under CAP" : "an RE reads only RE/ALL and its own topic";
    case access_kind::write:
        // Tested before the roles part, so the CAP's retained messages are refused too.
        if (req.retain)
            return "retained message";
        if (cap)
            return starts_with(req.topic, "RE/") ? nullptr : "the CAP writes only under RE";
        return re_write_refusal(client_address, req);
    }
    // Reached only by a value outside the enumeration, which is refused.
    return "unknown access";
}

const char *access_rules::re_write_refusal(const std::string &client_address, access_request &req) const {
    const bool to_cap = req.topic == cap_topic || req.topic == std::string("CAP/") + cap_address_;
    if (!to_cap && req.topic != re_all)
        return "an RE writes only on CAP, CAP/<the CAP's address> and RE/ALL";
    msg::refusal why;
    msg::json_ptr env = msg::parse(req.payload, req.payload_len, &why);
    // The daemons read with the same reader: what it would not take as one
    // unambiguous object is refused whole.
    if (!env)
        return msg::refusal_text(why);
    json_object *method = nullptr;
    const char *name = json_object_object_get_ex(env.get(), "method", &method) &&
                               json_object_is_type(method, json_type_string)
                           ? json_object_get_string(method)
                           : nullptr;
    // Copied because name points into env, which is freed on return, while the caller compares the
    // method afterwards to charge the relay budget.
    req.method = name ? name : "";
    if (req.topic == re_all && (!name || strcmp(name, "assoc_notice") != 0))
        return "an RE writes on RE/ALL only a station association notice";
    std::string claimed;
    switch (msg::claimed_sender(env.get(), &claimed, &why)) {
    case msg::sender_claim::none:
        return nullptr;
    case msg::sender_claim::unreadable:
        return "a payload text that is not one unambiguous JSON object";
    case msg::sender_claim::missing:
        return msg::claim_required(name) ? "a station association notice without sender_ip" : nullptr;
    case msg::sender_claim::named:
        break;
    }
    return client_address == claimed ? nullptr : "the message claims another node's address";
}

const char *access_rules::client_id_refusal(const std::string &client_address, const std::string &client_id) const {
    if (starts_with(client_id, "vn_cap_"))
        return is_cap(client_address) ? nullptr : "a CAP client id from another address";
    if (starts_with(client_id, "vn_re_"))
        return client_id.compare(6, std::string::npos, client_address) == 0 ? nullptr
                                                                             : "an RE client id of another address";
    return nullptr;
}

bool relay_budgets::take(const void *client, clock::time_point now) {
    // The budget is built at a client's first line only; later calls find it with its count
    // intact.
    return budgets_.try_emplace(client, lines_per_second).first->second.take(now);
}

// Chooses between client_id_refusal() and the id table, so its prefixes must match the ones tested
// there.
bool client_id_names_address(const std::string &id) { return starts_with(id, "vn_cap_") || starts_with(id, "vn_re_"); }

const char *client_id_table::take(const std::string &id, const std::string &user, const void *client) {
    auto it = holders_.find(id);
    if (it != holders_.end() && it->second.user != user)
        return "the client id is held by another user";
    // The same user connecting again replaces the handle: after client 1 and then client 2 take an
    // id, release() with 1 changes nothing and release() with 2 frees it.
    holders_[id] = holder{user, client};
    return nullptr;
}

void client_id_table::release(const std::string &id, const void *client) {
    auto it = holders_.find(id);
    if (it != holders_.end() && it->second.client == client)
        holders_.erase(it);
}

}  // namespace mqtt_auth
