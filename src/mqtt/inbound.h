// The hand-over of received messages from the MQTT thread to the event-loop
// thread, which parses and dispatches them in arrival order.
#pragma once

#include <cstddef>

struct mqtt_client;

// What may wait at once, shared out per sender (fair_share.h); past the
// bounds a message is dropped. The protocol recovers it: a stale digest in
// the next description has the section sent again.
constexpr size_t MQTT_INBOUND_MAX_MESSAGES = 256;
constexpr size_t MQTT_INBOUND_MAX_BYTES = size_t(4) << 20;
// The largest message of the protocol, the file set, is bounded at 1 MiB of
// content, at most about 2 MiB as JSON text: a longer one is refused unread
// (the broker's own limit is higher, so this holds wherever the broker runs).
constexpr size_t MQTT_INBOUND_MAX_MESSAGE = size_t(3) << 20;

// MQTT thread: copies the payload into the queue and wakes the loop, which
// hands it to the features of client (not null). False when it was dropped
// or refused (longer than MQTT_INBOUND_MAX_MESSAGE, logged).
bool mqtt_inbound_push(mqtt_client *client, const char *payload, int len);
// MQTT thread: false for a retained message, which no node of the mesh
// sends: whoever left it on the broker is not the CAP, and it would be
// applied again at every start. The first one is logged.
bool mqtt_inbound_fresh(const char *topic, bool retained);
// Loop thread: forgets what still waits (the loop is ending).
void mqtt_inbound_clear();
