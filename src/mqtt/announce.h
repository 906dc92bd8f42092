// An RE's announcement ("mqtt_conn_re") makes the CAP send it the system
// configuration file set. Sent once at connection time it is lost whenever
// the CAP's daemon has not subscribed yet (after a broker restart every node
// reconnects, in any order), so an RE repeats it until a file set has come
// on that connection.
#pragma once

#include "platform/loop.h"

struct feature;
struct mqtt_client;

inline constexpr int MQTT_ANNOUNCE_RETRY_MS = 10000;

// Connections are told apart by their number (mqtt_connection_number), 0
// for none.
struct mqtt_announce_record {
    loop::timer timer;
    mqtt_client *client = nullptr;  // null while no announcement is repeated (on the CAP)
    unsigned seen = 0;              // the connection of the previous run
    unsigned answered = 0;          // the connection the CAP has answered on
};

// The feature's steps: a record made anew for client (with timer.cb
// mqtt_announce_cb) and armed; its timer cancelled and its client cleared.
void mqtt_announce_start(mqtt_client *client);
void mqtt_announce_stop();
// The feature's record.
mqtt_announce_record &mqtt_announce_state();

// Announces again when the connection of the previous run is still the
// current one and has had no answer; re-arms itself.
void mqtt_announce_cb(loop::timer *t);

// The CAP has answered on the current connection (any file set counts: the
// answer to the announcement, the periodic push, one on request).
void mqtt_conn_re_answered(mqtt_client *client);

extern const feature mqtt_announce_feature;
