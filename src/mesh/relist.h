// The CAP's list of candidate REs waiting to join: a local program asks for
// a refresh ("relist" "update"), every RE answers with what its discovery
// daemon knows and, when an older-generation candidate is about, with an
// active scan; the CAP merges the answers by SSID ("relist" "dump") and
// follows the scans ("relist" "scan_status"). All of it runs on the loop
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct bus_call;
struct feature;
struct mqtt_client;
namespace loop {
struct process;
}

// One candidate (on the RE also one line of the active scan).
struct relist_entry {
    char mac[18];
    int32_t rssi;
    char ssid[33];
    char model[16];
    char obssid[19];
    int32_t mesh_ver;  // 0: not reported
    char ip[16];       // the RE that reported it last; empty when none said
};

constexpr int relist_max = 32;

struct relist_table {
    int32_t num;
    int32_t max_num;
    relist_entry list[relist_max];
};
extern relist_table g_relist;

// The active scan's result on an RE, one line per node heard.
inline constexpr char ACTIVE_SCAN_FILE[] = "/tmp/active_scan_relist";

// One line of the active scan into *e (zeroed first; fields not found stay
// empty or 0). A line without an obssid value reads its version from the
// first "version=" after the first "v".
void relist_parse_scan_line(const char *line, relist_entry *e);

// Bus "relist" (CAP): "update", "dump", "scan_status".
int vn_handle_relist(const bus_call &call);
// CAP -> all REs. 1 when published, else 0.
int mqtt_publish_relist_request(mqtt_client *client);
// CAP: merges one answer. 0, or -1 for text that is not JSON or a full list.
int cap_handle_relist_response(const char *payload);
// 1 when the list holds mac (exactly) with a version from 1 to 3; its RE's
// address (at most 15 characters) into ip. 0 otherwise or for null arguments.
int cap_check_cur_node_is_mesh_v2_and_get_ip(const char *mac, char *ip, size_t size);

// RE: answers a request with the discovery daemon's list and, when asked to
// and an older-generation candidate is about, starts the active scan.
void re_handle_relist_request(mqtt_client *client, const char *payload);
// RE: 1 when the discovery daemon knows a candidate older than version 4.
int check_relist_include_mesh2();
// RE: the active scan's completion on the loop thread.
void work_scan_relist_complete(loop::process *p, int status);
// RE: the scan file as one answer. 0 (also when nothing was heard), or -1
// when the file cannot be read.
int re_update_relist_by_scan(mqtt_client *client);
// RE -> CAP. 1 when published; -1 without client or text; 0 otherwise.
int mqtt_publish_relist_response(mqtt_client *client, const char *text);

extern const feature relist_feature;
