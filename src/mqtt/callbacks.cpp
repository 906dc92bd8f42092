#include "mqtt/callbacks.h"

#include <mosquitto.h>

#include "config/config.h"
#include "core/counters.h"
#include "base/log.h"
#include "mqtt/client.h"
#include "mqtt/publish.h"

namespace {

// libmosquitto reports an accepted connection (CONNACK success) as 0. Builds
// of the library and broker differ in this value, so it is kept in one place;
// every other result is a refusal.
constexpr int connect_accepted = 0;

}  // namespace

void mqtt_conn_on_connect(mosquitto *mosq, void *obj, int rc) {
    auto *client = static_cast<mqtt_client *>(obj);
    if (rc != connect_accepted) {
        mqtt_reset(client);
        VN_LOG(LOG_ERR, "on_connect get wrong result code. stop mqtt client.");
        return;
    }
    client->connected = 1;
    ++client->connections;
    counter_connection(true);
    VN_LOG(LOG_ERR, "Connected to broker %s:%d, result: %d", client->active_data->host.value_or("").c_str(),
           client->active_data->port, rc);
    mqtt_conn_subscribe(client, mosq);
}

void mqtt_conn_subscribe(mqtt_client *client, mosquitto *mosq) {
    if (cfg.is_whc_cap) {
        VN_LOG(LOG_DEBUG, "CAP Subscribing to (topic: CAP/#, QoS: %d)", client->qos);
        mosquitto_subscribe(mosq, nullptr, MQTT_TOPIC_CAP_ALL, client->qos);
    } else if (cfg.is_whc_re) {
        std::string own = mqtt_topic_re(cfg.lan_ip);
        VN_LOG(LOG_DEBUG, "RE Subscribing to (topic: %s, QoS: %d)", own.c_str(), client->qos);
        mosquitto_subscribe(mosq, nullptr, own.c_str(), client->qos);
        VN_LOG(LOG_DEBUG, "RE Subscribing to (topic: RE/ALL, QoS: %d)", client->qos);
        mosquitto_subscribe(mosq, nullptr, MQTT_TOPIC_RE_ALL, client->qos);
        // Comes after both subscribe requests, because an answer from the CAP would be lost on an
        // RE that has not subscribed.
        mqtt_publish_conn_re(client);
    }
}

int mqtt_publish_conn_re(mqtt_client *client) {
    msg::json_ptr env = mqtt_envelope("mqtt_conn_re", cfg.lan_ip);
    msg::json_ptr extra(json_object_new_object());
    // The add takes over extra only when it succeeds, so after a failure here both pointers still
    // own their objects.
    if (!env || !extra || json_object_object_add(extra.get(), "mac", json_object_new_string(cfg.lan_mac)) != 0 ||
        json_object_object_add(env.get(), "payload2", extra.get()) != 0) {
        VN_LOG(LOG_ERR, "Can't notify CAP!");
        return 0;
    }
    extra.release();  // now owned by env
    return mqtt_publish_envelope(client, MQTT_TOPIC_CAP, env.get());
}

void mqtt_conn_on_disconnect(mosquitto *, void *, int rc) {
    if (rc == 0)
        VN_LOG(LOG_ERR, "Disconnected from broker");
    else if (rc == 1)
        VN_LOG(LOG_ERR, "Broker disconnected unexpectedly");
    else
        VN_LOG(LOG_ERR, "Broker disconnected: %s", mosquitto_strerror(rc));
}

void mqtt_conn_on_log(mosquitto *, void *, int level, const char *str) {
    switch (level) {
    case MOSQ_LOG_ERR:
    case MOSQ_LOG_WARNING:
        VN_LOG(LOG_ERR, "%s", str ? str : "");
        break;
    case MOSQ_LOG_INFO:
    case MOSQ_LOG_NOTICE:
    case MOSQ_LOG_DEBUG:
        VN_LOG(LOG_DEBUG, "%s", str ? str : "");
        break;
    default:
        break;
    }
}

void mqtt_conn_on_publish(mosquitto *, void *, int mid) { VN_LOG(LOG_DEBUG, "Message sent (mid: %d)", mid); }

void mqtt_conn_on_subscribe(mosquitto *, void *, int mid, int qos_count, const int *granted_qos) {
    // Each subscribe request above names one topic, so its answer is expected to carry one granted
    // QoS.
    if (qos_count == 1 && granted_qos)
        VN_LOG(LOG_DEBUG, "Subscribed (mid: %d), granted QoS: %d", mid, granted_qos[0]);
    else
        VN_LOG(LOG_ERR, "Invalid subscription response count: %d", qos_count);
}

void mqtt_conn_on_unsubscribe(mosquitto *, void *, int mid) { VN_LOG(LOG_DEBUG, "Unsubscribed (mid: %d)", mid); }
