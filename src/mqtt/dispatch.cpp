#include "mqtt/dispatch.h"

#include <cstring>

#include <mosquitto.h>

#include "config/config.h"
#include "core/burst_log.h"
#include "core/counters.h"
#include "base/log.h"
#include "base/msg.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/inbound.h"
#include "mqtt/publish.h"

namespace {

// Helpers that carry out steps of mqtt_conn_on_message() log under its name.
constexpr char log_owner[] = "mqtt_conn_on_message";

// The web password of "whc_quire" and the masked payloads never reach the log.
void log_message(const char *method, const char *data, int len) {
    // Tested before the general list, which also holds whc_quire, so that this method gets its
    // fixed line with the payload's shape instead of the bare mask.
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

// A message that one reader could take one way and another reader another
// (through a will, a bridge or an older broker) is refused here as well.
void log_ambiguous(msg::refusal why) {
    static burst_log refusals(5, "%llu more ambiguous messages refused");
    if ((why == msg::refusal::repeated_name || why == msg::refusal::escaped_name) && refusals.take())
        VN_LOG_AS(LOG_WARNING, log_owner, "message refused: %s", msg::refusal_text(why));
}

}  // namespace

bool mqtt_run_method(const mqtt_method_row *table, size_t n, mqtt_role role, mqtt_inbound &m) {
    if (!m.method)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const mqtt_method_row &row = table[i];
        if (row.role != role || strcmp(row.method, m.method) != 0)
            continue;
        // A refused gate still counts as found: the search stops, and a later row for the same
        // method and role in this table is not tried.
        if (row.gate && !row.gate(m))
            return true;
        if (row.extra)
            row.extra(m);
        row.handler(m);
        return true;
    }
    return false;
}

void mqtt_dispatch(const feature_table &features, mqtt_client *client, const char *data, int len) {
    if (!data || len <= 0) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "mqtt_conn_on_message() ");
        VN_LOG_AS(LOG_DEBUG, log_owner, "message payload is NULL");
        return;
    }
    msg::refusal why = msg::refusal::none;
    msg::json_ptr envelope = msg::parse(data, static_cast<size_t>(len), &why);
    mqtt_dispatch_read(features, client, envelope.get(), why, data, len);
}

void mqtt_dispatch_read(const feature_table &features, mqtt_client *client, json_object *envelope, msg::refusal why,
                        const char *data, int len) {
    VN_LOG_AS(LOG_DEBUG, log_owner, "mqtt_conn_on_message() ");
    if (!envelope) {
        counter_add(counter::refused);
        VN_LOG_AS(LOG_DEBUG, log_owner, "json tokener parse failed.");
        log_ambiguous(why);
        return;
    }
    mqtt_inbound m;
    m.client = client;
    m.envelope = envelope;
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
    if (!cfg.is_whc_re && !cfg.is_whc_cap)
        return;
    if (!m.method) {
        counter_add(counter::refused);
        return;
    }
    // Each feature that serves the method for this role runs its row, in
    // feature order: one announcement may concern several features.
    const mqtt_role role = cfg.is_whc_re ? mqtt_role::re : mqtt_role::cap;
    bool served = false;
    for (const feature *f : features)
        served |= mqtt_run_method(f->rows.data, f->rows.size, role, m);
    if (served)
        counter_message_in(m.method);
    else
        counter_add(counter::refused);
}

void mqtt_conn_on_message(mosquitto *, void *obj, const mosquitto_message *message) {
    auto *client = static_cast<mqtt_client *>(obj);
    // An empty message carries nothing to hand over: its two log lines are all.
    if (!client || !message || !message->payload || message->payloadlen <= 0) {
        // The null data makes mqtt_dispatch return before it uses the client or the table, so
        // client may be null here.
        mqtt_dispatch(feature_table{}, client, nullptr, 0);
        return;
    }
    if (mqtt_inbound_fresh(message->topic, message->retain))
        mqtt_inbound_push(client, static_cast<const char *>(message->payload), message->payloadlen);
}
