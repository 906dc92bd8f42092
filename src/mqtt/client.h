// The MQTT client record; its connection is driven from the event loop
// (connection.h), so every call here is made on the loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mqtt/conn_data.h"
#include "mqtt/feature.h"
#include "mqtt/link_check.h"
#include "platform/loop.h"

struct mosquitto;
struct mqtt_client;

enum : int { MQTT_STATUS_IDLE = 1, MQTT_STATUS_RUNNING = 2, MQTT_STATUS_STOPPING = 3 };

struct mosquitto_destroyer {
    void operator()(mosquitto *m) const;
};
using mosquitto_ptr = std::unique_ptr<mosquitto, mosquitto_destroyer>;

// The loop records of the connection: the broker socket's watch, the
// library's housekeeping (keep-alive) steps, the pause before a reconnection
// and the limit of an unanswered attempt. Callbacks find the client through
// it.
struct mqtt_link {
    loop::fd_watch socket;
    loop::timer housekeeping;
    loop::timer pause;
    loop::timer attempt_limit;
    mqtt_client *client = nullptr;
    unsigned watched = 0;               // the socket's loop flags, 0 while unwatched
    bool disconnect_requested = false;  // on the current library connection
};

struct mqtt_client {
    mqtt_client();
    mqtt_client(const mqtt_client &) = delete;
    mqtt_client &operator=(const mqtt_client &) = delete;
    // A running client is stopped (mqtt_stop) before the record goes.
    ~mqtt_client();

    mosquitto_ptr mosq;
    mqtt_conn_data_ptr conn_data;    // as configured
    mqtt_conn_data_ptr active_data;  // copy in use by mosq
    int reconnect_delay = 1;         // seconds
    int keepalive = 60;              // seconds
    int reconnect_delay_max = 10;    // seconds
    int qos = 2;                     // of the subscriptions
    int message_retry = 30;          // seconds
    int loop_timeout = 1000;         // ms between two housekeeping steps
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
    // Whose rows serve the inbound messages; set before the client starts.
    feature_table features;
    mqtt_link link;
};

// The client record's owner: its end stops the client and frees the record.
using mqtt_client_ptr = std::unique_ptr<mqtt_client>;

// A new idle client, or NULL.
mqtt_client_ptr mqtt_init();
// Hands over new connection parameters; the client re-creates its library
// client with them (at once while it waits for them). No effect when either
// is null.
void mqtt_set_conn_data(mqtt_client *client, mqtt_conn_data_ptr data);
// Starts the client on the loop (which must be set up): 0, or -1 when the
// status is not idle.
int mqtt_start(mqtt_client *client);
// Ends the connection (also during a reconnection pause): the library client
// goes, the loop watches and timers with it; the status becomes idle.
void mqtt_stop(mqtt_client *client);
// Asks the client to re-create its library client.
void mqtt_reset(mqtt_client *client);
// Frees an idle client and clears the owner; refuses a running one.
void mqtt_destroy(mqtt_client_ptr *client);
// Running and connected (logs why not).
bool mqtt_is_running(mqtt_client *client);
// Running and connected; *last_rc gets the last loop result.
bool mqtt_is_run_status(mqtt_client *client, int *last_rc);
// The number of the current connection (1 for the first), 0 while not
// connected. Quiet, unlike mqtt_is_running.
unsigned mqtt_connection_number(mqtt_client *client);
