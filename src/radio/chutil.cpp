#include "radio/chutil.h"

#include <cstdlib>
#include <iterator>

#include "config/topo_table.h"
#include "config/node_table.h"
#include "base/log.h"
#include "base/msg.h"
#include "mqtt/feature.h"
#include "radio/util_byte.h"

namespace {

constexpr msg::policy_entry update_chutil_policy[] = {
    {"ip", msg::type::string},
    {"chutil_2g", msg::type::string},
    {"chutil_5g", msg::type::string},
    {"chutil_5gh", msg::type::string},
};
// These index tb and must follow the order of the policy table; the assertion catches a missing
// entry but not a swapped one.
enum { K_IP, K_2G, K_5G, K_5GH, K_COUNT };
static_assert(std::size(update_chutil_policy) == K_COUNT);

constexpr uint8_t re_node_mark = 172;

// The figures arrive as strings. atoll gives 0 for text that does not start with a number, so such
// text is stored as the byte for 0 and not refused.
void store(uint32_t &field, json_object *value, const char *fmt) {
    const char *text = json_object_get_string(value);
    field = util_byte(atoll(text));
    VN_LOG(LOG_ERR, fmt, __func__, text);
}

// The caller owns the returned object; child_chutil_reply passes it on to the array.
json_object *re_table(const hw_node &n) {
    json_object *t = json_object_new_object();
    json_object_object_add(t, "ip", json_object_new_string(n.ip));
    json_object_object_add(t, "lanmac", json_object_new_string(n.topo.lan_mac));
    json_object_object_add(t, "chutil_2g", json_object_new_int(static_cast<int32_t>(n.topo.chutil_2g)));
    json_object_object_add(t, "chutil_5g", json_object_new_int(static_cast<int32_t>(n.topo.chutil_5g)));
    json_object_object_add(t, "chutil_5gh", json_object_new_int(static_cast<int32_t>(n.topo.chutil_5gh)));
    return t;
}

constexpr bus_method_row bus_methods[] = {
    {"update_chutil", update_chutil_policy, std::size(update_chutil_policy), vn_handle_update_chutil},
    {"child_chutil", nullptr, 0, vn_handle_child_chutil},
};

}  // namespace

constexpr feature chutil_feature{"chutil", {}, bus_methods, nullptr, nullptr, nullptr};

int vn_handle_update_chutil(const bus_call &call) {
    if (!call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        return 0;
    }
    json_object *tb[K_COUNT];
    msg::parse_policy(update_chutil_policy, K_COUNT, call.msg, tb);
    // The required fields are checked before the first store, so a refused message leaves the
    // entry as it was. chutil_5gh is optional and keeps its old value when absent.
    if (!tb[K_IP] || !tb[K_2G] || !tb[K_5G]) {
        VN_LOG(LOG_ERR, "%s msg format error!!!\n", __func__);
        return 0;
    }
    const char *ip = json_object_get_string(tb[K_IP]);
    const int index = hw_node_index_by_ip(ip);
    if (index < 0) {
        VN_LOG(LOG_ERR, "%s index error!!!\n", __func__);
        return 0;
    }
    VN_LOG(LOG_ERR, "%s find entry: ip = %s, index = %d\n", __func__, ip, index);
    topo_info &t = hws[index].topo;
    store(t.chutil_2g, tb[K_2G], "%s chutil_2g %s\n");
    store(t.chutil_5g, tb[K_5G], "%s chutil_5g %s\n");
    if (tb[K_5GH])
        store(t.chutil_5gh, tb[K_5GH], "%s chutil_5gh %s\n");
    return 0;
}

msg::json_ptr child_chutil_reply() {
    msg::json_ptr reply(json_object_new_object());
    json_object *list = json_object_new_array();
    if (!reply || !list) {
        json_object_put(list);
        return nullptr;
    }
    json_object_object_add(reply.get(), "childMeshChutil", list);
    // The REs of the topology table: each RE's first entry carries its mark.
    int entries = mesh_topo.neighbor_count, nodes = mesh_topo.neighbor_node_count;
    for (int i = 0; i < neighbor_table_size && nodes > 0 && entries > 0; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.node_mark != re_node_mark) {
            --entries;
            continue;
        }
        --nodes;
        if (e.node_index >= 0 && e.node_index < hw_node_max)
            json_object_array_add(list, re_table(hws[e.node_index]));
    }
    return reply;
}

int vn_handle_child_chutil(const bus_call &call) {
    msg::json_ptr reply = child_chutil_reply();
    if (!reply)
        VN_LOG(LOG_ERR, "new json object failed");
    else if (call.conn && call.req)
        bus::send_reply(call.conn, call.req, reply.get());
    return 0;
}
