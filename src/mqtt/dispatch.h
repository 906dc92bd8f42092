// Inbound messages: the envelope is read once and handed to the rows of its
// method among the rows the features give for the node's role, one per feature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/msg.h"

struct json_object;
struct mosquitto;
struct mosquitto_message;
struct mqtt_client;
struct feature;
template <class T>
struct table_view;

// The libmosquitto message callback, on the loop thread within a read step
// of the connection; obj is the mqtt_client, whose features serve the
// message (inbound.h decides when).
void mqtt_conn_on_message(mosquitto *mosq, void *obj, const mosquitto_message *message);
// Parses, logs and dispatches the bytes of one message
// (NUL-terminated at len; null for an empty message).
void mqtt_dispatch(const table_view<const feature *> &features, mqtt_client *client, const char *data, int len);
// The same for a message already read from data: envelope is what the
// reader made of it, null when it refused it for why.
void mqtt_dispatch_read(const table_view<const feature *> &features, mqtt_client *client, json_object *envelope,
                        msg::refusal why, const char *data, int len);

// What a row sees of one message. Everything is valid only while the row runs.
struct mqtt_inbound {
    mqtt_client *client = nullptr;
    json_object *envelope = nullptr;
    const char *method = nullptr;
    const char *payload = nullptr;         // a text payload, or the JSON text of any other value
    json_object *payload_json = nullptr;   // the payload member itself
    json_object *payload2 = nullptr;
    // Set by the extra steps of the rows that use them.
    const char *md5sum = nullptr;
    const char *md5sum_timer = nullptr;
    uint64_t timestamp = 0;
};

using mqtt_gate_fn = bool (*)(const mqtt_inbound &m);
using mqtt_step_fn = void (*)(mqtt_inbound &m);
using mqtt_handler_fn = void (*)(mqtt_inbound &m);

// The role whose node accepts a row's method.
enum class mqtt_role : uint8_t { re, cap };

// One method of a role. gate and extra may be null.
struct mqtt_method_row {
    const char *method;
    mqtt_role role;
    mqtt_gate_fn gate;
    mqtt_step_fn extra;
    mqtt_handler_fn handler;
};

// Runs the row of role named m.method: nothing when its gate refuses, else
// its extra step, then its handler. False when the table has no such row.
bool mqtt_run_method(const mqtt_method_row *table, size_t n, mqtt_role role, mqtt_inbound &m);
