// An RE's announcement ("mqtt_conn_re") makes the CAP send it the system
// configuration file set. Sent once at connection time it is lost whenever
// the CAP's daemon has not subscribed yet (after a broker restart every node
// reconnects, in any order), so an RE repeats it until a file set has come
// on that connection.
#pragma once

#include "core/timers.h"
#include "platform/loop.h"

struct feature;
struct mqtt_client;

inline constexpr int MQTT_ANNOUNCE_RETRY_MS = 10000;

// Connections are told apart by their number (mqtt_connection_number), 0
// for none. The feature's start step makes it on an RE (timer_make), with
// timer.cb mqtt_announce_cb and the client the daemon publishes through,
// and arms it; its stop step drops it.
struct mqtt_announce_record {
    loop::timer timer;
    mqtt_client *client = nullptr;
    unsigned seen = 0;      // the connection of the previous run
    unsigned answered = 0;  // the connection the CAP has answered on
};

// Announces again when the connection of the previous run is still the
// current one and has had no answer; re-arms itself.
void mqtt_announce_cb(loop::timer *t);

// The CAP has answered on the current connection (any file set counts: the
// answer to the announcement, the periodic push, one on request).
void mqtt_conn_re_answered(mqtt_client *client);

// Made while an announcement is repeated (never on the CAP).
extern mqtt_announce_record mqtt_announce_data;

extern const feature mqtt_announce_feature;
