// The event loop's service: the bus connection, the node's bus object, and
// the features' start and stop steps around the loop. The daemon runs it on
// its main thread (run_ubus_server); tests run it on a thread of their own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "mqtt/feature.h"
#include "platform/bus.h"
#include "ubus/object.h"

struct mqtt_client;

struct bus_disconnect {
    void operator()(bus::connection *conn) const { bus::disconnect(conn); }
};
using bus_connection_ptr = std::unique_ptr<bus::connection, bus_disconnect>;

// Its end ends a loop thread it started: the loop is cancelled and the
// thread joined.
struct ubus_server {
    ubus_server() = default;
    ubus_server(const ubus_server &) = delete;
    ubus_server &operator=(const ubus_server &) = delete;
    ~ubus_server();

    std::string socket_path;
    bus_connection_ptr ctx;
    std::thread thread;
    mqtt_client *client = nullptr;  // what the features publish through
    feature_table features;         // in start order
    bus_object object;              // the role's object, while ctx serves it
};

using ubus_server_ptr = std::unique_ptr<ubus_server>;

// Null when the path is missing or memory runs out.
ubus_server_ptr create_ubus_server(const char *socket_path);

enum {
    UBUS_START_OK = 0,
    UBUS_START_NO_SERVER = 1,
    UBUS_START_NO_THREAD = 2,
    UBUS_START_NO_BUS = 3,
    UBUS_START_NO_OBJECT = 4,
    UBUS_START_NO_LOOP = 5,
};
// Connects, adds the role's object made from features and starts the
// event-loop thread, which starts the features in table order.
int start_ubus_server(ubus_server *server, mqtt_client *client, const feature_table &features);
// The same on the calling thread, which runs the loop until it is cancelled
// and released; returns the start result (the loop has not run for
// UBUS_START_NO_SERVER and UBUS_START_NO_LOOP).
int run_ubus_server(ubus_server *server, mqtt_client *client, const feature_table &features);

void ubus_server_thread(ubus_server *server);
void ubus_connection_lost_cb(bus::connection *conn);

// Ends the event loop, joins the thread and frees the record (server becomes
// null).
void ubus_stop(ubus_server_ptr &server);
// Runs the features' stop steps, last started first.
void ubus_data_cleanup(const feature_table &features);
