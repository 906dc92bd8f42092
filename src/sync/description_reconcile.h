// The CAP's handling of each RE's "description": the RE's node table entry is
// refreshed, every section whose digest differs from the CAP's is sent to it,
// channel differences and topology changes are acted upon.
#pragma once

struct feature;
struct mqtt_client;

// Entry whose chan_5g stands in for the CAP's 5 GHz channel when the CAP has
// no 5 GHz radio of its own; -1 none.
extern int hw_channel_index;

enum class des_topo {
    none,          // nothing to do (or a collection is already running)
    sync_request,  // the RE's topology version differs: hand it the table
    collect,       // a version is unknown: collect from all REs
    left_out,      // the RE's version 0 is what the last calculation left it with
};

// What one description called for. The handler acts on each decision at its
// step; callers and tests may read them afterwards.
struct des_result {
    int index = -1;  // the RE's entry, -1 when the table is full
    bool is_new = false;
    bool channels_changed = false;
    bool send_access = false;
    bool send_smart = false;
    bool send_ozled = false;
    bool send_wifi = false;
    bool send_wifictl = false;
    int chan_sync[3] = {};  // band types 1..3 (5 GHz, second 5 GHz, 6 GHz): the CAP's channel, 0 none
    bool adjust_2g = false;
    des_topo topo = des_topo::none;
};

// The topology side of a description, served by the topology feature; a
// step left null is skipped.
struct des_topo_steps {
    void (*start_watchdog)();                               // a collection starts
    int (*collect)(mqtt_client *client);                    // "topo_info_request" to all REs
    int (*sync_one)(mqtt_client *client, const char *ip);   // the table to this RE alone
    bool (*left_out)(int index, const char *ip);            // no new cycle for this RE's version 0
};
void reconcile_set_topo_steps(const des_topo_steps &steps);

// CAP: one "description" text. 0, or -1 when it is rejected (not a JSON
// object, no "ip" text, not a dotted IPv4 address); result may be null.
int cap_whc_des(mqtt_client *client, const char *payload, des_result *result = nullptr);

// CAP: runs once a new RE has its entry (and is on the backhaul whitelist),
// with the client the description came through; set by the feature that
// binds the REs before the loop starts. Null: nothing runs.
extern void (*cap_new_re_hook)(mqtt_client *client);

// Turns on the CAP's AP backhaul when a live RE is not of product "ap".
// Always 0.
int check_if_enable_ap_bh();

// The CAP's "description" row.
extern const feature reconcile_feature;
