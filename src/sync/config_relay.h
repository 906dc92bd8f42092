// Relays that let the CAP's firmware scripts reach the REs without MQTT: the
// generic one (bus "send_msg": any method and payload text to all REs) and the
// triggers of the file mirror (bus "sync_config", the ten-minute push timer,
// an RE's connection).
#pragma once

#include "base/msg.h"
#include "mqtt/feature.h"

struct mqtt_client;
namespace loop {
struct timer;
}

// CAP -> all REs: {"method":method,"payload":payload}. Nothing when both are
// null or the client is not running. 1 when the library accepted it, else 0.
int vn_whc_send_msg(mqtt_client *client, const char *method, const char *payload);

// Bus method "send_msg" {method, payload} of the CAP: takes the digest of the
// synchronised sections it relays, sends the query at once for
// "webpasswd_update" (mesh version 2 and later), relays anything else.
// Replies {"ret": 0} when an argument is missing, else {"ret": -1}; returns 0.
int vn_handle_send_msg(const bus_call &call);
inline constexpr msg::policy_entry send_msg_policy[] = {{"method", msg::type::string},
                                                      {"payload", msg::type::string}};

// Bus method "sync_config" of the CAP (no arguments): the file set to all REs;
// always replies {"ret": 0}.
int vn_handle_sync_config(const bus_call &call);

// CAP: arms the file set's push timer (every 600000 ms, a static record)
// that sends through client; other nodes: nothing.
void config_push_loop_init(mqtt_client *client);
// The push timer's callback: the file set to all REs, then the next period.
void config_push_cb(loop::timer *t);

// CAP, on "mqtt_conn_re": the file set to the RE whose address is payload.
void mqtt_re_conn_callback(mqtt_client *client, const char *payload, json_object *payload2);

// The relays' rows and bus methods, the file mirror's row and the push timer.
extern const feature config_relay_feature;
