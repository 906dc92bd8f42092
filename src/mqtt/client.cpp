#include "mqtt/client.h"

#include <system_error>

#include <mosquitto.h>

#include "base/log.h"
#include "mqtt/client_thread.h"

void mosquitto_destroyer::operator()(mosquitto *m) const { mosquitto_destroy(m); }

mqtt_client::~mqtt_client() {
    bool running;
    {
        std::lock_guard<std::mutex> lk(lock);
        running = status == MQTT_STATUS_RUNNING;
    }
    if (running)
        mqtt_stop(this);
}

mqtt_client_ptr mqtt_init() { return std::make_unique<mqtt_client>(); }

void mqtt_set_conn_data(mqtt_client *client, mqtt_conn_data_ptr data) {
    if (!client || !data)
        return;
    std::lock_guard<std::mutex> lk(client->lock);
    client->conn_data = std::move(data);
    client->reset_pending = 1;
    // The thread may be waiting for ready data.
    client->cond.notify_all();
}

int mqtt_start(mqtt_client *client) {
    if (!client)
        return -1;
    // Held while the thread starts, so that it sees the running status.
    std::lock_guard<std::mutex> lk(client->lock);
    if (client->status != MQTT_STATUS_IDLE) {
        VN_LOG(LOG_ERR, "Wrong MQTT client status: %d", client->status);
        return -1;
    }
    try {
        client->thread = std::thread(mqtt_client_thread, client);
    } catch (const std::system_error &) {
        VN_LOG(LOG_ERR, "Unable to create MQTT client thread");
        return -1;
    }
    VN_LOG(LOG_DEBUG, "MQTT client thread started (thread ID: %lu)",
           static_cast<unsigned long>(client->thread.native_handle()));
    client->status = MQTT_STATUS_RUNNING;
    return 0;
}

void mqtt_stop(mqtt_client *client) {
    if (!client)
        return;
    std::unique_lock<std::mutex> lk(client->lock);
    if (client->status != MQTT_STATUS_RUNNING) {
        VN_LOG(LOG_ERR, "Wrong MQTT client status: %d", client->status);
        return;
    }
    client->reset_pending = 1;
    client->status = MQTT_STATUS_STOPPING;
    client->cond.notify_all();
    lk.unlock();
    if (client->thread.joinable())
        client->thread.join();
    lk.lock();
    client->status = MQTT_STATUS_IDLE;
}

void mqtt_reset(mqtt_client *client) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lk(client->lock);
    if (client->status == MQTT_STATUS_RUNNING)
        client->reset_pending = 1;
    else
        VN_LOG(LOG_ERR, "No need to stop MQTT client, current status: %d", client->status);
}

void mqtt_destroy(mqtt_client_ptr *client) {
    if (!client || !*client)
        return;
    {
        std::lock_guard<std::mutex> lk((*client)->lock);
        if ((*client)->status != MQTT_STATUS_IDLE) {
            VN_LOG(LOG_ERR, "Unable to destroy a running MQTT client");
            return;
        }
    }
    client->reset();
}

bool mqtt_is_running(mqtt_client *client) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt_client context is null!\n");
        return false;
    }
    std::lock_guard<std::mutex> lk(client->lock);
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
    std::lock_guard<std::mutex> lk(client->lock);
    return client->connected && client->status == MQTT_STATUS_RUNNING ? client->connections : 0;
}

bool mqtt_is_run_status(mqtt_client *client, int *last_rc) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt_client context is null!\n");
        return false;
    }
    std::lock_guard<std::mutex> lk(client->lock);
    if (last_rc)
        *last_rc = client->last_rc;
    return client->connected && client->status == MQTT_STATUS_RUNNING;
}
