#include "mqtt/dispatch.h"

#include <array>
#include <cstring>

#include <mosquitto.h>

#include "config/config.h"
#include "core/log.h"
#include "core/msg.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/inbound.h"
#include "mqtt/publish.h"
#include "mqtt/re_log.h"
#include "sync/backhaul_sync.h"
#include "sync/config_mirror.h"
#include "sync/config_relay.h"
#include "sync/description_reconcile.h"
#include "sync/access_sync.h"
#include "sync/ozled_sync.h"
#include "sync/quire.h"
#include "sync/smart_sync.h"
#include "sync/wifictl_sync.h"
#include "sync/wifi_sync.h"

namespace {

// Helpers that carry out steps of mqtt_conn_on_message() log under its name.
constexpr char log_owner[] = "mqtt_conn_on_message";

// Methods an RE accepts (its table of the messaging reference).
constexpr std::array re_methods = {
    mqtt_method_row{"whc_sync", nullptr, mqtt_step_wifi_md5, [](mqtt_inbound &m) { re_whc_sync(m.payload); }},
    mqtt_method_row{"wifictl_sync", nullptr, mqtt_step_wifictl_md5, [](mqtt_inbound &m) { re_wifictl_sync(m.payload); }},
    mqtt_method_row{"access", nullptr, mqtt_step_access_md5, [](mqtt_inbound &m) { re_whc_access(m.payload); }},
    mqtt_method_row{"backhaul_access", nullptr, mqtt_step_backhaul_md5,
                    [](mqtt_inbound &m) { re_whc_backhaul_access(m.payload); }},
    mqtt_method_row{"mesh_sys_config", mqtt_gate_has_files, nullptr,
                    [](mqtt_inbound &m) { re_handle_config_sync(json_object_object_get(m.envelope, "files")); }},
    mqtt_method_row{"whc_quire", nullptr, nullptr, [](mqtt_inbound &m) { vn_handle_whc_quire(m.client, m.payload); }},
    mqtt_method_row{"smartcontroller", nullptr, mqtt_step_md5sum,
                    [](mqtt_inbound &m) {
                        vn_handle_whc_smartcontroller(m.payload, m.md5sum);
                        mqtt_keep_smart_md5(m);
                    }},
    mqtt_method_row{"ozled_status", nullptr, mqtt_step_led_tags,
                    [](mqtt_inbound &m) { re_handle_ozled_status_request(m.payload, m.md5sum, m.md5sum_timer); }},
};

// Methods the CAP accepts.
constexpr std::array cap_methods = {
    mqtt_method_row{"mqtt_conn_re", nullptr, nullptr,
                    [](mqtt_inbound &m) { mqtt_re_conn_callback(m.client, m.payload, m.payload2); }},
    mqtt_method_row{"re_log", nullptr, nullptr, [](mqtt_inbound &m) { cap_handle_re_log(m.payload); }},
    mqtt_method_row{"description", nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_des(m.client, m.payload); }},
    mqtt_method_row{"quire_response", nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_quire_response(m.payload); }},
};

// The web password of "whc_quire" and the masked payloads never reach the log.
void log_message(const char *method, const char *data, int len) {
    if (method && strcmp(method, "whc_quire") == 0)
        VN_LOG_AS(LOG_DEBUG, log_owner,
                  "recv data len:%d data:{\"method\":\"whc_quire\", \"payload\":{\"webpasswd\":\"*********\", "
                  "\"cap_devid\":\"\"}}",
                  len);
    else if (mqtt_method_carries_secret(method))
        VN_LOG_AS(LOG_DEBUG, log_owner, "recv data len:%d data:%s", len, MQTT_SECRET_MASK);
    else
        VN_LOG_AS(LOG_DEBUG, log_owner, "recv data len:%d data:%s", len, data);
}

}  // namespace

bool mqtt_run_method(const mqtt_method_row *table, size_t n, mqtt_inbound &m) {
    if (!m.method)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const mqtt_method_row &row = table[i];
        if (strcmp(row.method, m.method) != 0)
            continue;
        if (row.gate && !row.gate(m))
            return true;
        if (row.extra)
            row.extra(m);
        row.handler(m);
        return true;
    }
    return false;
}

void mqtt_dispatch(mqtt_client *client, const char *data, int len) {
    VN_LOG_AS(LOG_DEBUG, log_owner, "mqtt_conn_on_message() ");
    if (!data || len <= 0) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "message payload is NULL");
        return;
    }
    msg::json_ptr envelope = msg::parse(data, static_cast<size_t>(len));
    if (!envelope) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "json tokener parse failed.");
        return;
    }
    mqtt_inbound m;
    m.client = client;
    m.envelope = envelope.get();
    json_object *v = nullptr;
    if (json_object_object_get_ex(m.envelope, "method", &v) && json_object_is_type(v, json_type_string))
        m.method = json_object_get_string(v);
    if (json_object_object_get_ex(m.envelope, "payload", &v) && v) {
        m.payload_json = v;
        m.payload = json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                             : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    }
    if (json_object_object_get_ex(m.envelope, "payload2", &v))
        m.payload2 = v;
    log_message(m.method, data, len);
    if (!m.method)
        return;
    if (cfg.is_whc_re)
        mqtt_run_method(re_methods.data(), re_methods.size(), m);
    else if (cfg.is_whc_cap)
        mqtt_run_method(cap_methods.data(), cap_methods.size(), m);
}

void mqtt_conn_on_message(mosquitto *, void *obj, const mosquitto_message *message) {
    auto *client = static_cast<mqtt_client *>(obj);
    // An empty message carries nothing to hand over: its two log lines are all.
    if (!message || !message->payload || message->payloadlen <= 0) {
        mqtt_dispatch(client, nullptr, 0);
        return;
    }
    mqtt_inbound_push(client, static_cast<const char *>(message->payload), message->payloadlen);
}
