// Smart-controller task sync: the CAP copies its task file, base64-encoded
// with its MD5, to the REs; an RE with another file takes it and restarts
// the service.
#pragma once

#include "mqtt/feature.h"

struct mqtt_client;

// This node's digest of its smart-controller task file.
struct smart_sync_record {
    char smart_md5[33];
};
extern smart_sync_record smart_sync_state;

// CAP: "smartcontroller" to "RE/<ip>", or to RE/ALL when ip is null.
// 1 when the library accepted the message, else 0.
int mqtt_publish_smartcontroller_info(mqtt_client *client, const char *ip);

// RE: takes the file unless its own already has md5sum (null: nothing to do)
// or md5sum is not the digest of the decoded payload.
int vn_handle_whc_smartcontroller(const char *payload, const char *md5sum);

// Bus method "smart_changed" of the CAP (no arguments): replies {"ret": ...},
// returns 0.
int vn_handle_smart_changed(const bus_call &call);

// After the smart-controller handler: on mesh version 2 and later the digest
// that came with the tasks becomes smart_md5, when it is theirs.
void mqtt_keep_smart_md5(const mqtt_inbound &m);

// The RE's "smartcontroller" row and the CAP's "smart_changed".
extern const feature smart_sync_feature;
