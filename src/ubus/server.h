// The event-loop thread: the bus connection, the node's bus object and every
// timer of the daemon.
#pragma once

#include <string>
#include <thread>

#include "platform/bus.h"

struct mqtt_client;

struct ubus_server {
    std::string socket_path;
    bus::connection *ctx = nullptr;
    std::thread thread;
};

// The MQTT client that timer callbacks and bus handlers publish through.
extern mqtt_client *client_ubus;

// nullptr when the path is missing or memory runs out.
ubus_server *create_ubus_server(const char *socket_path);

enum {
    UBUS_START_OK = 0,
    UBUS_START_NO_SERVER = 1,
    UBUS_START_NO_THREAD = 2,
    UBUS_START_NO_BUS = 3,
    UBUS_START_NO_OBJECT = 4,
    UBUS_START_NO_LOOP = 5,
};
// Connects, adds the role's object and starts the event-loop thread.
int start_ubus_server(ubus_server *server, mqtt_client *client);

void ubus_server_thread(ubus_server *server);
void ubus_connection_lost_cb(bus::connection *conn);

// Ends the event loop, joins the thread and frees the record (*server
// becomes nullptr).
void ubus_stop(ubus_server **server);
// Frees the timer records and the server record; *server becomes nullptr.
void ubus_cleanup(ubus_server **server);
