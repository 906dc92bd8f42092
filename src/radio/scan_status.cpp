#include "radio/scan_status.h"

#include <iterator>

#include "config/config.h"
#include "config/node_table.h"
#include "base/log.h"
#include "base/msg.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/publish.h"

namespace {

constexpr msg::policy_entry scan_status_policy[] = {
    {"scan_status", msg::type::int32},
    {"ip", msg::type::string},
    {"type", msg::type::int32},
};
// These index tb and must follow the order of the policy table; the assertion checks only the
// count.
enum { K_SCAN_STATUS, K_IP, K_TYPE, K_COUNT };
static_assert(std::size(scan_status_policy) == K_COUNT);

// A complete report; an IP that no entry has changes nothing.
void apply_report(const char *ip, int scan_status, int type) {
    const int index = hw_node_index_by_ip(ip);
    if (index < 0)
        return;
    // For a neighbour scan the status value is ignored: the report itself sets stop_notify_scan,
    // and nothing here sets it back. Other types match neither branch.
    if (type == RE_SCAN_RELIST)
        hws[index].scan_status = static_cast<uint8_t>(scan_status);
    else if (type == RE_SCAN_NEIGHBOR)
        hws[index].stop_notify_scan = 1;
}

}  // namespace

int mqtt_publish_set_re_scan_status(mqtt_client *client, uint8_t scan_status, re_scan_type type) {
    if (!client)
        return -1;
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return MQTT_PUBLISH_NOT_SENT;
    json_object_object_add(payload.get(), "scan_status", json_object_new_int(scan_status));
    // The CAP finds the entry by this address, so it must be the one the CAP's node table holds
    // for this RE.
    json_object_object_add(payload.get(), "ip", json_object_new_string(cfg.lan_ip));
    json_object_object_add(payload.get(), "type", json_object_new_int(type));
    msg::json_ptr env = mqtt_envelope("get_re_scan_status", std::move(payload));
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get());
}

void cap_handle_get_re_scan_status(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    // The defaults give the log line at the end something to print when the payload or a field is
    // missing. ip may point into obj, which therefore has to live until that line.
    const char *ip = "";
    int scan_status = 0, type = 0;
    const char *result = "get_relist_scan_status_policy blobmsg_parse error";
    if (obj) {
        json_object *tb[K_COUNT];
        msg::parse_policy(scan_status_policy, K_COUNT, obj.get(), tb);
        if (tb[K_IP])
            ip = json_object_get_string(tb[K_IP]);
        if (tb[K_SCAN_STATUS])
            scan_status = json_object_get_int(tb[K_SCAN_STATUS]);
        if (tb[K_TYPE])
            type = json_object_get_int(tb[K_TYPE]);
        if (tb[K_SCAN_STATUS] && tb[K_IP] && tb[K_TYPE]) {
            apply_report(ip, scan_status, type);
            result = "success";
        } else {
            result = "parse param failed";
        }
    }
    VN_LOG(LOG_NOTICE, "[ch_adj]ip:%s scan_status:%d, type:%d, resm: %s !\n", ip, scan_status, type, result);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"get_re_scan_status", mqtt_role::cap, mqtt_gate_mesh_v4, nullptr,
     [](mqtt_inbound &m) { cap_handle_get_re_scan_status(m.payload); }},
};

}  // namespace

constexpr feature scan_status_feature{"scan_status", rows, {}, nullptr, nullptr, nullptr};
