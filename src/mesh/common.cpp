#include "mesh/common.h"

#include <cctype>
#include <cstring>

#include "base/log.h"
#include "mqtt/feature.h"
#include "ubus/reply.h"
#include "ubus/ubus_call.h"

bool mesh_mac_key(const char *mac, std::string *key) {
    if (!mac || !key)
        return false;
    const size_t len = strlen(mac);
    const bool colons = len == 17;
    if (len != 12 && !colons)
        return false;
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(mac[i]);
        // In the 17-character form indexes 2, 5, 8, 11 and 14 must be colons; skipping them leaves
        // exactly 12 digits for the key.
        if (colons && i % 3 == 2) {
            if (c != ':')
                return false;
            continue;
        }
        if (!isxdigit(c))
            return false;
        out += static_cast<char>(toupper(c));
    }
    *key = out;
    return true;
}

namespace {

// json_object_get takes a reference of its own, which the caller's json_ptr then owns, so the
// reply outlives the callback.
void keep_reply(json_object *reply, void *priv) { static_cast<msg::json_ptr *>(priv)->reset(json_object_get(reply)); }

}  // namespace

msg::json_ptr mesh_ask(const char *object, const char *method, int timeout_ms) {
    msg::json_ptr args(json_object_new_object()), reply;
    if (!args || ubus_call(object, method, args.get(), timeout_ms, keep_reply, &reply) != 0)
        return nullptr;
    return reply;
}

int mesh_discovery_del_node(const char *mac) {
    constexpr int timeout_ms = 3000;
    msg::json_ptr args(json_object_new_object());
    if (!args)
        return -1;
    json_object_object_add(args.get(), "mac", json_object_new_string(mac));
    return ubus_call("orvane-discovery", "del_node", args.get(), timeout_ms);
}

int mesh_reply_ret(const bus_call &call, int32_t (*fn)(const bus_call &call)) {
    // A call without its parts keeps -1. The handler's result travels in "ret", while the method
    // itself returns 0.
    int32_t ret = -1;
    if (!call.conn || !call.req || !call.method || !call.msg)
        VN_LOG(LOG_ERR, "invalid param");
    else
        ret = fn(call);
    send_status_reply(call.conn, call.req, "ret", ret);
    return 0;
}
