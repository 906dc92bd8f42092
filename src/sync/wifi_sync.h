// Wireless settings sync: the CAP sends the text of "mesh_cmd syncbuf" as
// "whc_sync"; an RE writes the keys it knows into the settings file and runs
// the firmware's apply script on it.
#pragma once

struct mqtt_client;
struct mqtt_inbound;
namespace loop {
struct process;
struct timer;
}  // namespace loop

// CAP only: "whc_sync" to "RE/<ip>", or to "RE/ALL" when ip is null. The
// text is never logged (it holds the passwords). 1 when the library accepted
// the message, else 0.
int mqtt_publish_wifi_info(mqtt_client *client, const char *ip);

// RE: writes the settings file from the payload and starts the apply script
// in a worker. Always 0.
int re_whc_sync(const char *payload);

// Completion of the apply worker: a failed script rolls wifi_md5 back to the
// RE's own settings, so the CAP sends them again.
void whc_sync_task_complete(loop::process *p, int status);

// Dispatch step before re_whc_sync: on mesh version 2 and later wifi_md5 is
// the short digest of the payload as received.
void mqtt_step_wifi_md5(mqtt_inbound &m);

// The CAP's push timer (mesh version 1 and lower, where no digests are
// exchanged): creates sync_data and arms it for its first period.
void sync_data_init();
// sync_data's callback: every section to "RE/ALL", then re-armed while the
// MQTT client exists.
void sync_data_cb(loop::timer *t);
