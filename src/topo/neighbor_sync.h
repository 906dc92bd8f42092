// The table's hand-over: the CAP sends it to the REs, an RE takes it over
// when it lists every BSS of its own, and every node passes it on to the
// roaming daemon, retrying every 120 s until the daemon confirms.
#pragma once

#include <json-c/json.h>

struct feature;
struct mqtt_client;

// "topo_sync_request" to "RE/<ip>", or to "RE/ALL" for a null ip. 1 / 0.
int mqtt_publish_topo_sync_request(mqtt_client *client, const char *ip);

// RE: one "topo_sync_request" payload; the roaming daemon's call follows on
// the loop's next turn.
void re_handle_topo_sync_request(json_object *payload);

// The table to "orvane-roam" "updateneighbor". 0 when the daemon took the
// call (or on an "ac" product, which has none), -1 otherwise.
int sync_neighbor();

// The retry timer: armed for 120 s, or stopped. Nothing without its record.
void start_neighbor_sync_timer();
void cancel_neighbor_sync_timer();

extern const feature neighbor_sync_feature;
