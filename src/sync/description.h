// The RE's description: identity, versions, channels, section digests,
// signal, clients and feature bits, published to the CAP every 10 s.
#pragma once

#include "core/timers.h"

struct feature;
struct mqtt_client;

// The last description text the RE built, at most 1023 characters.
struct description_state {
    char description[1024];
};
extern description_state des_state;

// RE only: reads the description's values that stay fixed while the daemon
// runs (versions, serial number, colour, feature switches); at start.
void description_identity_read();
// RE only: builds the description into des_state (other roles: nothing).
void config_alive();
enum : int { UPLINK_SIGNAL_READ = 0, UPLINK_SIGNAL_NONE = 1 };
// The uplink signal from the topology monitor: UPLINK_SIGNAL_READ with *out
// set, or UPLINK_SIGNAL_NONE when the command gave nothing.
int get_uplink_signal(int *out);
// Publishes des_state.description as "description" to the CAP: 1 when accepted, else 0.
int mqtt_publish_des(mqtt_client *client);
// RE only: makes des_data anew, publishing through client, and arms it for
// 10 s. 0.
int des_loop_init(mqtt_client *client);
// The RE's description timer, made on an RE only.
extern ubus_timer des_data;

// The RE's description timer.
extern const feature description_feature;
