#include "mqtt/client.h"

#include <mosquitto.h>

#include "base/log.h"
#include "mqtt/connection.h"

void mosquitto_destroyer::operator()(mosquitto *m) const { mosquitto_destroy(m); }

mqtt_client::mqtt_client() { link.client = this; }

mqtt_client::~mqtt_client() {
    if (status == MQTT_STATUS_RUNNING)
        mqtt_stop(this);
}

mqtt_client_ptr mqtt_init() { return std::make_unique<mqtt_client>(); }

void mqtt_set_conn_data(mqtt_client *client, mqtt_conn_data_ptr data) {
    if (!client || !data)
        return;
    client->conn_data = std::move(data);
    client->reset_pending = 1;
    mqtt_connection_data_ready(client);
}

int mqtt_start(mqtt_client *client) {
    if (!client)
        return -1;
    if (client->status != MQTT_STATUS_IDLE) {
        VN_LOG(LOG_ERR, "Wrong MQTT client status: %d", client->status);
        return -1;
    }
    client->status = MQTT_STATUS_RUNNING;
    VN_LOG(LOG_DEBUG, "MQTT client started on the event loop");
    mqtt_connection_data_ready(client);
    return 0;
}

void mqtt_stop(mqtt_client *client) {
    if (!client)
        return;
    if (client->status != MQTT_STATUS_RUNNING) {
        VN_LOG(LOG_ERR, "Wrong MQTT client status: %d", client->status);
        return;
    }
    client->status = MQTT_STATUS_STOPPING;
    mqtt_connection_end(client);
    client->reset_pending = 1;
    client->connected = 0;
    client->status = MQTT_STATUS_IDLE;
}

void mqtt_reset(mqtt_client *client) {
    if (!client)
        return;
    if (client->status == MQTT_STATUS_RUNNING) {
        client->reset_pending = 1;
        mqtt_connection_reset(client);
    } else {
        VN_LOG(LOG_ERR, "No need to stop MQTT client, current status: %d", client->status);
    }
}

void mqtt_destroy(mqtt_client_ptr *client) {
    if (!client || !*client)
        return;
    if ((*client)->status != MQTT_STATUS_IDLE) {
        VN_LOG(LOG_ERR, "Unable to destroy a running MQTT client");
        return;
    }
    client->reset();
}

bool mqtt_is_running(mqtt_client *client) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt_client context is null!\n");
        return false;
    }
    if (client->status != MQTT_STATUS_RUNNING) {
        VN_LOG(LOG_ERR, "is not running");
        return false;
    }
    if (!client->connected) {
        VN_LOG(LOG_ERR, "is not connected");
        return false;
    }
    return true;
}

unsigned mqtt_connection_number(mqtt_client *client) {
    if (!client)
        return 0;
    return client->connected && client->status == MQTT_STATUS_RUNNING ? client->connections : 0;
}

bool mqtt_is_run_status(mqtt_client *client, int *last_rc) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt_client context is null!\n");
        return false;
    }
    if (last_rc)
        *last_rc = client->last_rc;
    return client->connected && client->status == MQTT_STATUS_RUNNING;
}
