#include "mqtt/publish.h"

#include <cstring>

#include <mosquitto.h>

#include "config/config.h"
#include "core/counters.h"
#include "mqtt/client.h"
#include "mqtt/connection.h"
#include "mqtt/text.h"

mqtt_publish_hook_fn mqtt_publish_hook = nullptr;

namespace {

constexpr size_t topic_size = 48;

}  // namespace

std::string mqtt_topic_cap() { return truncate_to(std::string("CAP/") + cfg.lan_gateway, topic_size - 1); }

std::string mqtt_topic_re(const char *lan_ip) {
    return truncate_to(std::string("RE/") + (lan_ip ? lan_ip : ""), topic_size - 1);
}

msg::json_ptr mqtt_envelope(const char *method, msg::json_ptr payload) {
    msg::json_ptr env(json_object_new_object());
    if (!env || json_object_object_add(env.get(), "method", json_object_new_string(method)) != 0)
        return nullptr;
    // Only a successful add hands the payload to env. Until then the parameter still owns it and
    // frees it on the early returns; without the release below it would be freed twice.
    if (json_object_object_add(env.get(), "payload", payload.get()) != 0)
        return nullptr;
    payload.release();  // now owned by env
    return env;
}

msg::json_ptr mqtt_envelope(const char *method, const char *payload) {
    msg::json_ptr text(json_object_new_string(payload ? payload : ""));
    if (!text)
        return nullptr;
    return mqtt_envelope(method, std::move(text));
}

int mqtt_publish_raw(mqtt_client *client, const char *topic, const char *payload, int len, int qos) {
    if (mqtt_publish_hook)
        return mqtt_publish_hook(topic, payload, len, qos);
    if (!client->mosq)
        return MOSQ_ERR_NO_CONN;
    int rc = mosquitto_publish(client->mosq.get(), nullptr, topic, len, payload, qos, false);
    // What the socket did not take at once is written when it can.
    mqtt_connection_update_interest(client);
    return rc;
}

int mqtt_publish_text(mqtt_client *client, const char *topic, const char *method, const char *text, size_t len,
                      const mqtt_publish_opts &opts) {
    if (!mqtt_is_running(client) || !topic || !text)
        return MQTT_PUBLISH_NOT_SENT;
    if (opts.log_level != MQTT_PUBLISH_SILENT)
        VN_LOG(opts.log_level, "%s%s", opts.log_prefix ? opts.log_prefix : "", text);
    int rc = mqtt_publish_raw(client, topic, text, static_cast<int>(len), opts.qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (opts.log_failure)
            VN_LOG(LOG_ERR, "Unable to send message: %s", mosquitto_strerror(rc));
        return MQTT_PUBLISH_NOT_SENT;
    }
    counter_message_out(method);
    return MQTT_PUBLISH_SENT;
}

int mqtt_publish_envelope(mqtt_client *client, const char *topic, json_object *envelope,
                          const mqtt_publish_opts &opts) {
    if (!mqtt_is_running(client) || !envelope || !topic)
        return MQTT_PUBLISH_NOT_SENT;
    const char *text = json_object_to_json_string_ext(envelope, JSON_C_TO_STRING_PLAIN);
    if (!text)
        return MQTT_PUBLISH_NOT_SENT;
    json_object *method = nullptr;
    json_object_object_get_ex(envelope, "method", &method);
    return mqtt_publish_text(client, topic, method ? json_object_get_string(method) : nullptr, text, strlen(text),
                             opts);
}

namespace {

std::string re_or_all(const char *ip) { return ip ? mqtt_topic_re(ip) : std::string(MQTT_TOPIC_RE_ALL); }

}  // namespace

int mqtt_publish_re(mqtt_client *client, const char *ip, json_object *envelope, const mqtt_publish_opts &opts) {
    return mqtt_publish_envelope(client, re_or_all(ip).c_str(), envelope, opts);
}

int mqtt_publish_re_text(mqtt_client *client, const char *ip, const char *method, const std::string &text,
                         const mqtt_publish_opts &opts) {
    return mqtt_publish_text(client, re_or_all(ip).c_str(), method, text.data(), text.size(), opts);
}

// Names must match exactly, and a null method gives false.
bool mqtt_method_carries_secret(const char *method) {
    static constexpr const char *secret_methods[] = {"whc_sync", "whc_quire", "webpasswd_update",
                                                     "mesh_sys_config"};
    for (const char *m : secret_methods)
        if (method && strcmp(method, m) == 0)
            return true;
    return false;
}
