// A feature is one message family with all it brings to the daemon: its MQTT
// method rows, its bus methods and its start and stop steps, kept beside its
// state in its own file. The application lists the features in start order;
// the dispatcher, the bus object, the loop start and the teardown walk that
// list and know no feature by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "platform/bus.h"

struct mqtt_client;

// A read-only view of a constexpr array.
template <class T>
struct table_view {
    const T *data = nullptr;
    size_t size = 0;

    constexpr table_view() = default;
    constexpr table_view(const T *d, size_t n) : data(d), size(n) {}
    template <size_t N>
    constexpr table_view(const T (&a)[N]) : data(a), size(N) {}

    constexpr const T *begin() const { return data; }
    constexpr const T *end() const { return data + size; }
};

// One call of a bus method: the call itself and the client its handler
// publishes through. conn, req and msg are valid only while the handler runs.
struct bus_call {
    mqtt_client *client = nullptr;
    bus::connection *conn = nullptr;
    bus::request *req = nullptr;
    const char *method = nullptr;
    json_object *msg = nullptr;
};
// Replies on call.req and returns 0 to the bus, whatever the outcome.
using bus_handler_fn = int (*)(const bus_call &call);

// One method of the bus object. Which role serves it, and at which place,
// the bus object's method lists say (ubus/object.h).
struct bus_method_row {
    const char *name;
    const msg::policy_entry *policy;
    size_t policy_len;
    bus_handler_fn handler;
};

// What the start steps are handed.
struct feature_context {
    mqtt_client *client = nullptr;  // every timer and handler publishes through it
};

struct feature {
    const char *name;
    table_view<mqtt_method_row> rows;
    table_view<bus_method_row> bus_methods;
    // On the loop thread before it reports that it runs: state the others may
    // read from the start (digests, records that are armed later).
    void (*prepare)(const feature_context &ctx);
    // On the loop thread once it reports that it runs: arms the timers.
    void (*start)(const feature_context &ctx);
    // When the loop has ended: frees what start made. Any step may be null.
    void (*stop)();
};

using feature_table = table_view<const feature *>;
