// The MQTT client record and the thread that keeps the broker connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/conn_data.h"
#include "mqtt/feature.h"
#include "mqtt/link_check.h"

struct mosquitto;

enum : int { MQTT_STATUS_IDLE = 1, MQTT_STATUS_RUNNING = 2, MQTT_STATUS_STOPPING = 3 };

struct mosquitto_destroyer {
    void operator()(mosquitto *m) const;
};
using mosquitto_ptr = std::unique_ptr<mosquitto, mosquitto_destroyer>;

struct mqtt_client {
    mqtt_client() = default;
    mqtt_client(const mqtt_client &) = delete;
    mqtt_client &operator=(const mqtt_client &) = delete;
    // A running thread is stopped (mqtt_stop) before the record goes.
    ~mqtt_client();

    std::thread thread;
    // Shared by the MQTT thread, the event-loop thread (publishers, the
    // watchdog) and the main thread (start, stop): guards status,
    // reset_pending, conn_data, active_data, last_rc, connected and
    // connections.
    std::mutex lock;
    std::condition_variable cond;  // data ready, stop, end of a reconnection pause
    mosquitto_ptr mosq;
    mqtt_conn_data_ptr conn_data;    // as configured
    mqtt_conn_data_ptr active_data;  // copy in use by mosq; written only by the client thread
    int reconnect_delay = 1;         // seconds
    int keepalive = 60;              // seconds
    int reconnect_delay_max = 10;    // seconds
    int qos = 2;                     // of the subscriptions
    int message_retry = 30;          // seconds
    int loop_timeout = 1000;         // ms
    int reset_pending = 0;           // 1: re-create the library client at the next chance
    int auth_mode = MQTT_AUTH_USER_SECRET;
    int status = MQTT_STATUS_IDLE;
    int reconnect_random = 10;
    int connected = 0;
    unsigned connections = 0;  // accepted connections so far
    std::string cafile = "/usr/share/vessun/cc/mq_a1";  // platform path (sys_path applies)
    int protocol_version = 5;
    int last_rc = 0;
    // A connection attempt unanswered this long is given up (tests shorten it).
    std::chrono::seconds connect_limit = mqtt_connect_limit;
    // Whose rows serve the inbound messages; set before the thread starts.
    feature_table features;
    // The event-loop thread holds this while it publishes through mosq, and
    // the MQTT thread while it replaces or destroys mosq (or publishes from a
    // callback), so that no publish ever meets a freed library client.
    std::mutex mosq_lock;
};

// The client record's owner: its end stops the thread and frees the record.
using mqtt_client_ptr = std::unique_ptr<mqtt_client>;

// A new idle client, or NULL.
mqtt_client_ptr mqtt_init();
// Hands over new connection parameters; the thread re-creates its library
// client with them. No effect when either is null.
void mqtt_set_conn_data(mqtt_client *client, mqtt_conn_data_ptr data);
// Starts the client thread: 0, or -1 when the status is not idle or the
// thread cannot be created.
int mqtt_start(mqtt_client *client);
// Ends the thread (at once, also during a reconnection pause) and joins it.
void mqtt_stop(mqtt_client *client);
// Asks the thread to re-create its library client.
void mqtt_reset(mqtt_client *client);
// Frees an idle client and clears the owner; refuses a running one.
void mqtt_destroy(mqtt_client_ptr *client);
// Any thread: running and connected (logs why not).
bool mqtt_is_running(mqtt_client *client);
// Any thread: running and connected; *last_rc gets the last loop result.
bool mqtt_is_run_status(mqtt_client *client, int *last_rc);
// Any thread: the number of the current connection (1 for the first), 0
// while not connected. Quiet, unlike mqtt_is_running.
unsigned mqtt_connection_number(mqtt_client *client);
