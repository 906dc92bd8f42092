// Received messages, handled on the loop thread where the connection reads
// them: within a read pass's budget at once, past it (or while others wait)
// kept per sender (fair_share.h) and handled one per turn of the loop.
#pragma once

#include <cstddef>

struct mqtt_client;

// What may wait at once, shared out per sender; past the bounds a message is
// dropped. The protocol recovers it: a stale digest in the next description
// has the section sent again.
constexpr size_t MQTT_INBOUND_MAX_MESSAGES = 256;
constexpr size_t MQTT_INBOUND_MAX_BYTES = size_t(4) << 20;
// The largest message of the protocol, the file set, is bounded at 1 MiB of
// content, at most about 2 MiB as JSON text: a longer one is refused unread
// (the broker's own limit is higher, so this holds wherever the broker runs).
constexpr size_t MQTT_INBOUND_MAX_MESSAGE = size_t(3) << 20;
// One read pass handles at most this many messages at once, and at most
// MQTT_INBOUND_PASS_PER_SENDER of one sender; the rest wait their turn.
constexpr size_t MQTT_INBOUND_PASS_MESSAGES = 16;
constexpr size_t MQTT_INBOUND_PASS_PER_SENDER = 4;

// A new read pass of the connection begins: its budget is whole again.
void mqtt_inbound_read_pass();
// Hands the payload to the features of client (not null), now or in its
// turn. False when it was dropped or refused (longer than
// MQTT_INBOUND_MAX_MESSAGE, logged).
bool mqtt_inbound_push(mqtt_client *client, const char *payload, int len);
// False for a retained message, which no node of the mesh sends: whoever
// left it on the broker is not the CAP, and it would be applied again at
// every start. The first one is logged.
bool mqtt_inbound_fresh(const char *topic, bool retained);
// Forgets what still waits (the connection or the loop is ending).
void mqtt_inbound_clear();
