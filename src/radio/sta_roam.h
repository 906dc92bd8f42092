// Station roaming: a node that a station associates with tells the others,
// and every node that gets a fresh notice removes the station from its own
// front-haul interfaces, so that it stays associated with one node only.
#pragma once

#include <cstdint>

#include "platform/wifi.h"

struct bus_call;
struct feature;
struct mqtt_client;

// The driver's private request that removes a station.
inline constexpr unsigned long wifi_kick_sta_request = 0x8BEF;

// The driver record of a station removal: the interface name (at most 15
// characters, zero-filled), the address family 1 (Ethernet) in native byte
// order at bytes 16-17, the MAC at 18-23, zero after it.
wifi_request kick_sta_record(const char *ifname, const uint8_t mac[6]);

// 0 when the station was removed from ifname, -1 otherwise.
int wifiapi_kick_vap_sta(const char *ifname, const uint8_t mac[6]);
// Removes the station from "wl0", then from "wl1"; the result of "wl1".
int wlan_kickout_sta(const uint8_t mac[6]);

// Kicks the station of a notice sent at timestamp (sender's seconds) unless
// the notice is 5 s old or more (either way), the node is of product "ac",
// or the MAC is not "xx:xx:xx:xx:xx:xx".
void mqtt_do_kickout_sta(const char *mac, uint64_t timestamp);

// 1 when the notice was published, 0 when the client is not running or the
// publish failed, -1 without client or MAC.
int mqtt_publish_sta_assoc_notice(mqtt_client *client, const char *mac);

// Bus method "assoc_notice" (both roles).
int vn_sta_assoc_notice(const bus_call &call);

extern const feature sta_roam_feature;
