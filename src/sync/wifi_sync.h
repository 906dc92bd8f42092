// Wireless settings sync: the CAP sends the text of "mesh_cmd syncbuf" as
// "whc_sync"; an RE writes the keys it knows into the settings file and runs
// the firmware's apply script on it.
#pragma once

#include "core/timers.h"

struct feature;
struct mqtt_client;
struct mqtt_inbound;
namespace loop {
struct process;
struct timer;
}  // namespace loop

// This node's digest of its Wi-Fi settings.
struct wifi_sync_record {
    char wifi_md5[33];
};
extern wifi_sync_record wifi_sync_state;

// CAP only: "whc_sync" to "RE/<ip>", or to "RE/ALL" when ip is null. The
// text is never logged (it holds the passwords). 1 when the library accepted
// the message, else 0.
int mqtt_publish_wifi_info(mqtt_client *client, const char *ip);

// RE: writes the settings file from the payload and starts the apply script
// in a worker; while an apply runs the text waits for it instead (a newer
// one takes its place). Always 0.
int re_whc_sync(const char *payload);

// Completion of the apply worker: a waiting text is applied next; else a
// failed script's staged changes are discarded and wifi_md5 rolls back to
// the RE's committed settings, so the CAP sends them again.
void whc_sync_task_complete(loop::process *p, int status);

// Dispatch step before re_whc_sync: on mesh version 2 and later wifi_md5 is
// the short digest of the payload as received.
void mqtt_step_wifi_md5(mqtt_inbound &m);

// The CAP's push timer (mesh version 1 and lower, where no digests are
// exchanged): makes sync_data anew, publishing through client, and arms it for
// its first period.
void sync_data_init(mqtt_client *client);
// sync_data's callback: every section to "RE/ALL", then re-armed while the
// record has a client.
void sync_data_cb(loop::timer *t);
// The push timer, made on such a CAP only.
extern ubus_timer sync_data;

// Turns on the CAP's AP backhaul when a live RE is not of product "ap",
// and takes wifi_md5 again from the settings that changed. Always 0.
int check_if_enable_ap_bh();

// The RE's "whc_sync" row and the CAP's push timer of the older meshes.
extern const feature wifi_sync_feature;
