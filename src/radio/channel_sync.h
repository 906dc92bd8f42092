// Channel pushes from the CAP to the REs: the 2.4 GHz channel the channel
// adjustment computed, and the CAP's own 5 GHz, second 5 GHz and 6 GHz
// channels, which every RE follows. The RE applies each through the
// firmware's channel script.
#pragma once

struct feature;
struct mqtt_client;

// RE: what the last wireless settings received said of its radios; the
// wireless sync writes it, the 5 GHz channel push reads it.
struct channel_sync_record {
    int sync_has_6g;  // 1 when they carried an SSID for a third radio
};
extern channel_sync_record channel_sync_state;

// The band a channel_sync message is about.
enum channel_kind : int {
    CHANNEL_2G = 0,
    CHANNEL_5G = 1,
    CHANNEL_5G_NBH = 2,
    CHANNEL_6G = 3,
};

// CAP: sends channel for kind to the RE at ip ("RE/ALL" when ip is null).
// 1 when published, 0 otherwise (client not running, unknown kind).
int mqtt_publish_channel_sync_request(mqtt_client *client, const char *ip, int kind, int channel);

// RE: a channel_sync payload. Each channel present runs the channel script
// in a worker; a value outside 1..255 is logged and skipped.
void re_handle_channel_sync_request(const char *payload);

extern const feature channel_sync_feature;
