// LED settings sync: the CAP sends its ozled settings with a fresh tag pair
// to every RE; an RE with an LED configuration writes them and keeps the tags.
#pragma once

#include "mqtt/feature.h"

struct mqtt_client;

// The LED tags this node holds: drawn by the CAP at each LED publish, kept
// in UCI so that they survive a restart.
struct ozled_sync_record {
    char ozled_md5[33];
    char ozled_md5_timer[33];
};
extern ozled_sync_record ozled_sync_state;

// Reads both tags from ozled.settings ("FAKE_MD5SUM" for a missing one): 0,
// or nonzero when the package cannot be loaded.
int config_get_xled_md5();

// Unlike the other senders, the LED sender tells only whether the client
// library refused its message.
enum : int { OZLED_PUBLISH_REFUSED = 0, OZLED_PUBLISH_NOT_REFUSED = -1 };
// CAP: "ozled_status" to RE/ALL with newly drawn tags. OZLED_PUBLISH_REFUSED
// when the client library refused the message, OZLED_PUBLISH_NOT_REFUSED
// otherwise (also when nothing was sent).
int mqtt_publish_ozled_status(mqtt_client *client);

// RE: applies one "ozled_status". tag and timer_tag may be null (absent);
// without a timer tag only the first nine settings travel.
void re_handle_ozled_status_request(const char *payload, const char *tag, const char *timer_tag);

// Bus method "ozled_status_changed" of the CAP (no arguments): replies {"ret": ...},
// returns 0.
int vn_handle_ozled_status_changed(const bus_call &call);

// The RE's "ozled_status" row and the CAP's "ozled_status_changed".
extern const feature ozled_sync_feature;
