/*
 * Handles a bus call that names a log level: the handler reads the name through the policy, looks
 * it up in a fixed table, sets the log threshold and answers with 1 or 0.
 */
#include "ubus/log_level.h"

#include <cstring>
#include <iterator>

#include "base/log.h"
#include "ubus/reply.h"

namespace {

struct level_name {
    const char *name;
    int level;
};
constexpr level_name level_names[] = {
    {"debug", LOG_DEBUG},
    {"notice", LOG_NOTICE},
    {"error", LOG_ERR},
};

// 1 when the named level was set, 0 for a name outside the table.
int32_t set_level_by_name(const char *name) {
    for (const level_name &l : level_names) {
        // The match is exact and case-sensitive, so "Debug" is not found and gives 0.
        if (strcmp(l.name, name) == 0)
            return log_level_set(l.level) == 0 ? 1 : 0;
    }
    return 0;
}

constexpr bus_method_row bus_methods[] = {
    {"log_level", log_level_policy, std::size(log_level_policy), vn_set_log_level},
};

}  // namespace

constexpr feature log_level_feature{"log_level", {}, bus_methods, nullptr, nullptr, nullptr};

int vn_set_log_level(const bus_call &call) {
    int32_t success = 0;
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
    } else {
        json_object *args[std::size(log_level_policy)];
        msg::parse_policy(log_level_policy, std::size(log_level_policy), call.msg, args);
        if (!args[0])
            VN_LOG(LOG_ERR, "format error");
        else
            success = set_level_by_name(json_object_get_string(args[0]));
    }
    // Reached on each path, so a failed call is answered with success 0 while the handler itself
    // returns 0. A null conn or req also arrives here, and send_status_reply then sends nothing.
    send_status_reply(call.conn, call.req, "success", success);
    return 0;
}
