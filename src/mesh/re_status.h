// The CAP's table of joining REs: each RE that "add_node" named, followed
// through its join until success or failure, its status mirrored in a file
// "/var/<12 HEX>-status" that other local programs read. Reports come from
// local programs (bus "re_status") and from the joining RE ("re_status"
// message); an RE that has not joined within 160 s is given up. An RE's bus
// "re_status" only forwards the report to the CAP. Everything here runs on
// the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/timers.h"

struct bus_call;
struct feature;
struct mqtt_client;

enum re_join_status : uint8_t {
    RE_STATUS_IDLE = 0,
    RE_STATUS_INIT = 1,       // set by "add_node"
    RE_STATUS_CONNECTED = 2,
    RE_STATUS_SYNCD = 3,
    RE_STATUS_SUCCESS = 4,
    RE_STATUS_FAILED = 5,
};

constexpr int re_status_list_size = 32;

struct re_status_entry {
    uint8_t in_use;
    uint8_t status;
    uint64_t since;   // monotonic seconds of the (last) "add_node"
    char mac[18];     // upper case, as "add_node" gave it
    char obssid[18];  // a second MAC of the RE, upper case, or empty
};
extern re_status_entry g_re_status_list[re_status_list_size];

// The name of a status code; "null" for any other code.
const char *re_status2str(int code);
// The first entry in use whose mac or obssid is the same address as mac (any
// case, with or without colons); null for none or a text that is no MAC.
re_status_entry *re_status_check_get(const char *mac);
// Creates the entry of mac or, when one in use has mac as its mac (or mac
// equals obssid), updates it and restarts its clock. Both must be MACs
// (obssid may be null). 0, or -1 when all entries are in use or a MAC is
// malformed.
int re_status_check_add(const char *mac, const char *obssid, uint8_t status);
// Writes name to the entry's status files (mac, and obssid when set and not
// all zeros). 0, or -1 for a missing entry or name or a failed write.
int mesh_status_change(const re_status_entry *entry, const char *name);
// The text of mac's status file, at most size - 1 characters, into a
// zeroed buf; null when the file cannot be read.
char *mesh_status_get(const char *mac, char *buf, size_t size);
// A status file's text says the join succeeded (with or without a line end:
// another program may write it with one).
bool mesh_status_is_success(const char *text);
// The statistics line of a join that stopped at last_status (no line for a
// status that names no stage): to standard output and to the system log
// (local1.info, through the router's logger).
void mesh_conn_fail_statpoints(const char *last_status);

// RE -> CAP "re_status", QoS 2. 1 / 0; -1 without client or text.
int mqtt_publish_re_status_changed(mqtt_client *client, const char *text);
// CAP: a "re_status" message. 0, or -1 for a payload that names nothing.
int cap_handle_mesh_re_status_changed(mqtt_client *client, const char *payload);
// Bus "re_status" on both roles; replies {"ret": -1}.
int vn_handle_re_status(const bus_call &call);

// The status check: every 30 s on a CAP of mesh version 3 or later.
void whc_re_mesh_status_check_cb(loop::timer *t);
// The ended joins whose removal ("del_node", one per turn of the loop) the
// check has queued and not yet tried.
size_t re_status_removals_queued();
extern ubus_timer re_mesh_status_check_data;

// A topology answer may complete a join (on the loop thread).
void cap_update_topo_to_init_sync_status(mqtt_client *client, const char *topo_info_text);

extern const feature re_status_feature;
