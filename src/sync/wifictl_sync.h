// Wi-Fi access-control rules: the CAP exports them with the firmware tool and
// sends them as "wifictl_sync"; an RE imports them with the same tool.
#pragma once

#include "mqtt/feature.h"

struct json_object;
struct mqtt_client;
struct mqtt_inbound;
namespace loop {
struct process;
}

// This node's digest of its Wi-Fi access-control rules (all 32 digits).
struct wifictl_sync_record {
    char wifictl_md5[33];
};
extern wifictl_sync_record wifictl_sync_state;

// CAP only: reads the rules, recomputes wifictl_md5 and sends them to
// "RE/<ip>", or to "RE/ALL" when ip is null. 1 when the publish was
// accepted, else 0.
int mqtt_publish_wifictl_info(mqtt_client *client, const char *ip);

// Bus method "sync_wifictl_config" (CAP, no arguments): the rules to every
// RE through the plain relay; always replies {"ret":0}.
int cap_handle_sync_wifictl_config(const bus_call &call);

// RE: imports the received rules in a worker; the text is one argument of
// the tool, never shell text. Always 0.
int re_wifictl_sync(const char *payload);

// Completion of the import worker: wifictl_md5 is recomputed from the RE's
// own rules whatever the outcome, so a failed import shows as a mismatch.
void wifictl_sync_task_complete(loop::process *p, int status);

// Dispatch step before re_wifictl_sync: on mesh version 2 and later
// wifictl_md5 is the full digest of the payload as received.
void mqtt_step_wifictl_md5(mqtt_inbound &m);

// The RE's "wifictl_sync" row and the CAP's "sync_wifictl_config".
extern const feature wifictl_sync_feature;
