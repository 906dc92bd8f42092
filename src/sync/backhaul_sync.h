// Backhaul whitelist: the CAP sends the MAC filter of its backhaul access
// point ("backhaul_access"); an RE hands the pair to its reload script.
#pragma once

struct feature;
struct mqtt_client;
struct mqtt_inbound;
namespace loop {
struct process;
}

// This node's digest of its backhaul whitelist.
struct backhaul_sync_record {
    char backhaul_md5[33];
};
extern backhaul_sync_record backhaul_sync_state;

// CAP: the filter mode and MAC list of the backhaul AP to "RE/<ip>", or to
// "RE/ALL" when ip is null. 1 when the publish was accepted, else 0.
int mqtt_publish_backhaul_whitelist(mqtt_client *client, const char *ip);

// RE: runs the reload script with the received lists and modes as argument
// vector entries. Always 0.
int re_whc_backhaul_access(const char *payload);

// Completion of the reload worker: a failed script rolls backhaul_md5 back to
// the RE's own configuration.
void backhaul_maclist_task_complete(loop::process *p, int status);

// Dispatch step before re_whc_backhaul_access: on mesh version 2 and later
// backhaul_md5 is the short digest of the payload as received.
void mqtt_step_backhaul_md5(mqtt_inbound &m);

// The RE's "backhaul_access" row.
extern const feature backhaul_sync_feature;
