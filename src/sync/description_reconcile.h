// The CAP's handling of each RE's "description": the RE's node table entry is
// refreshed, every section whose digest differs from the CAP's is sent to it,
// channel differences and topology changes are acted upon.
#pragma once

#include <cstddef>

#include "mqtt/feature_hub.h"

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
    // The sections sent, in the order they went.
    const settings_section *sent[hub_sections_max] = {};
    size_t sent_count = 0;
    int chan_sync[3] = {};  // band types 1..3 (5 GHz, second 5 GHz, 6 GHz): the CAP's channel, 0 none
    bool adjust_2g = false;
    des_topo topo = des_topo::none;

    bool was_sent(const char *section) const;
};

// A new RE has its entry and is on the backhaul whitelist.
struct new_re_event {
    mqtt_client *client;  // the description came through it
    const char *ip;
    int index;
};

// A description calls for the topology: the RE is handed the table
// (sync_request) or all REs are asked for theirs (collect). A reaction may
// turn collect into left_out when the RE's version 0 is what the last
// calculation left it with; a collection that stays is then running.
struct description_event {
    mqtt_client *client;
    const char *ip;
    int index;              // the RE's entry, -1 when the table is full
    bool only_re_unknown;   // the RE reports version 0, the CAP knows its own
    des_topo *topo;
};

// CAP: one "description" text. 0, or -1 when it is rejected (not a JSON
// object, no "ip" text, not a dotted IPv4 address); result may be null.
int cap_whc_des(mqtt_client *client, const char *payload, des_result *result = nullptr);

// The CAP's "description" row.
extern const feature reconcile_feature;
