// An RE's announcement ("mqtt_conn_re") makes the CAP send it the system
// configuration file set. Sent once at connection time it is lost whenever
// the CAP's daemon has not subscribed yet (after a broker restart every node
// reconnects, in any order), so an RE repeats it until a file set has come
// on that connection.
#pragma once

struct feature;
struct mqtt_client;

inline constexpr int MQTT_ANNOUNCE_RETRY_MS = 10000;

// The CAP has answered on the current connection (any file set counts: the
// answer to the announcement, the periodic push, one on request). Loop thread.
void mqtt_conn_re_answered(mqtt_client *client);

extern const feature mqtt_announce_feature;
