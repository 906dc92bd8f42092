// An RE's scans as the CAP sees them: the RE reports when its relist active
// scan starts and ends and when its neighbour scan starts; the CAP keeps the
// state in the RE's hw_node.
#pragma once

#include <cstdint>

#include "mqtt/feature.h"

struct mqtt_client;

// The scan a get_re_scan_status report is about.
enum re_scan_type : int {
    RE_SCAN_RELIST = 1,    // the candidate list's active scan: 1 started, 0 finished
    RE_SCAN_NEIGHBOR = 2,  // the channel adjustment's neighbour scan, reported as it starts
};

// RE: 1 when published, 0 when the client is not running or the publish
// failed, -1 without a client.
int mqtt_publish_set_re_scan_status(mqtt_client *client, uint8_t scan_status, re_scan_type type);

// CAP: a get_re_scan_status payload. Relist reports store scan_status in the
// RE's entry; a neighbour-scan report marks the RE as scanning
// (stop_notify_scan); anything else changes nothing.
void cap_handle_get_re_scan_status(const char *payload);

extern const feature scan_status_feature;
