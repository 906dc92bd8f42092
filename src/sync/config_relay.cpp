#include "sync/config_relay.h"

#include <chrono>
#include <cstring>
#include <iterator>

#include <json-c/json.h>

#include "config/config.h"
#include "base/log.h"
#include "core/timers.h"
#include "mqtt/announce.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/publish.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/config_mirror.h"
#include "sync/digest.h"
#include "sync/peer_address.h"
#include "sync/quire.h"
#include "sync/section_snapshot.h"
#include "ubus/reply.h"

namespace {

constexpr int config_push_period_ms = 600000;

// The push timer has no global: nothing but its own callback touches it.
ubus_timer config_push_timer;

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The file set goes to each address at most once per period, however often
// it is announced, and only to an address of the LAN: else the whole set
// would go out for every made-up address a member names.
address_throttle announced(std::chrono::seconds(5));
// However many addresses announce themselves: a whole mesh at once (after a
// broker restart), then one set a second.
burst_budget file_sets(std::chrono::seconds(1));

bool announced_re_address(const char *text) {
    uint32_t addr = 0;
    if (!lan_re_address(text, "mqtt_conn_re", &addr))
        return false;
    if (!announced.pass(addr)) {
        VN_LOG_AS(LOG_DEBUG, "mqtt_re_conn_callback", "mqtt_conn_re: %s answered just now\n", text);
        return false;
    }
    if (!file_sets.take()) {
        VN_LOG_AS(LOG_ERR, "mqtt_re_conn_callback", "mqtt_conn_re: too many announcements, %s not answered\n", text);
        return false;
    }
    return true;
}

constexpr mqtt_method_row rows[] = {
    {"mesh_sys_config", mqtt_role::re, mqtt_gate_has_files, nullptr,
     [](mqtt_inbound &m) {
         mqtt_conn_re_answered(m.client);
         re_handle_config_sync(json_object_object_get(m.envelope, "files"));
     }},
    {"mqtt_conn_re", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { mqtt_re_conn_callback(m.client, m.payload, m.payload2); }},
};

constexpr bus_method_row bus_methods[] = {
    {"send_msg", send_msg_policy, std::size(send_msg_policy), vn_handle_send_msg},
    {"sync_config", nullptr, 0, vn_handle_sync_config},
};

void start(const feature_context &ctx) { config_push_loop_init(ctx.client); }

void stop() { timer_drop(config_push_timer); }

}  // namespace

constexpr feature config_relay_feature{"config_relay", rows, bus_methods, nullptr, start, stop};

int vn_whc_send_msg(mqtt_client *client, const char *method, const char *payload) {
    if (!method || !mqtt_is_running(client))
        return 0;
    msg::json_ptr env = mqtt_envelope(method, payload);
    if (!env)
        return 0;
    if (log_level >= LOG_DEBUG) {
        msg::json_ptr masked = mqtt_method_carries_secret(method) ? mqtt_envelope(method, MQTT_SECRET_MASK) : nullptr;
        json_object *shown = masked ? masked.get() : env.get();
        VN_LOG(LOG_DEBUG, "msg: %s ", json_object_to_json_string_ext(shown, JSON_C_TO_STRING_PLAIN));
    }
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts);
}

int vn_handle_send_msg(const bus_call &call) {
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        send_status_reply(call.conn, call.req, "ret", 0);
        return 0;
    }
    json_object *args[std::size(send_msg_policy)];
    msg::parse_policy(send_msg_policy, std::size(send_msg_policy), call.msg, args);
    if (!args[0] || !args[1]) {
        VN_LOG(LOG_ERR, "%s msg format error!!!\n", __func__);
        send_status_reply(call.conn, call.req, "ret", 0);
        return 0;
    }
    const char *name = json_object_get_string(args[0]);
    const char *payload = json_object_get_string(args[1]);
    bool relay = true;
    if (cfg.mesh_version > 1) {
        // A relayed section becomes the CAP's own: the REs that take it then
        // report the same digest.
        if (starts_with(name, "backhaul_access"))
            doMd5(payload, backhaul_sync_state.backhaul_md5);
        else if (starts_with(name, "whc_sync"))
            wifi_snapshot_take(payload);
        else if (starts_with(name, "access"))
            doMd5(payload, access_sync_state.access_md5);
        else if (starts_with(name, "webpasswd_update")) {
            // The query carries the new password to every RE at once.
            mqtt_publish_quire_request(call.client);
            relay = false;
        }
    }
    if (relay)
        vn_whc_send_msg(call.client, name, payload);
    send_status_reply(call.conn, call.req, "ret", -1);
    return 0;
}

int vn_handle_sync_config(const bus_call &call) {
    if (cfg.is_whc_cap)
        mqtt_publish_config(call.client, nullptr);
    send_status_reply(call.conn, call.req, "ret", 0);
    return 0;
}

void config_push_cb(loop::timer *t) {
    mqtt_publish_config(VN_CONTAINER_OF(t, ubus_timer, timeout)->client, nullptr);
    loop::timer_set(t, config_push_period_ms);
}

void config_push_loop_init(mqtt_client *client) {
    if (!cfg.is_whc_cap)
        return;
    ubus_timer *t = timer_make(config_push_timer, config_push_cb);
    t->client = client;
    arm(t, config_push_period_ms);
}

void mqtt_re_conn_callback(mqtt_client *client, const char *payload, json_object *) {
    // Without the RE's address there is nobody to send to.
    if (!payload) {
        VN_LOG(LOG_DEBUG, "mqtt_conn_re without an address ignored\n");
        return;
    }
    if (announced_re_address(payload))
        mqtt_publish_config(client, payload);
}
