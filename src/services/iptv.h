// IPTV port settings: the CAP tells each RE whether its wired uplink sits on
// one of the CAP's IPTV ports, and the RE switches its own IPTV to match.
#pragma once

#include "mqtt/feature.h"

struct json_object;
struct mqtt_client;

enum : int { IPTV_STATE_NO_NEIGHBOR = -1, IPTV_STATE_OFF = 0, IPTV_STATE_ON = 1 };

// CAP: IPTV_STATE_ON when re_mac (any case) is a wired neighbour on one of
// the IPTV ports, IPTV_STATE_OFF on another interface, IPTV_STATE_NO_NEIGHBOR
// when it is not in the kernel's table or the table cannot be read.
int find_iptv_state_for_re(const char *re_mac);
// "iptv", "no iptv" or "no neighbor".
const char *iptv_state_name(int state);

// CAP -> the RE at ip (a dotted IPv4 only): {"enable", "vlan"}, QoS 1.
// 1 when the library accepted it, else 0.
int mqtt_publish_iptv_config_notify(mqtt_client *client, const char *ip, int enable);
// CAP, an RE's query {"ip", "mac"}: the notice unless the RE is no wired neighbour.
void cap_handle_iptv_config_query(mqtt_client *client, json_object *payload);
// CAP, an RE's connection: the same for the RE whose address is ip.
void cap_iptv_on_re_connected(mqtt_client *client, const char *ip, json_object *payload2);
// CAP: a notice to every RE of the topology table, "off" for those that are
// no wired neighbour.
void cap_refersh_iptv_config(mqtt_client *client);

// RE -> CAP: {"ip", "mac"}. 1 published, 0 not, -1 without a running client.
int mqtt_publish_iptv_config_query(mqtt_client *client);
// RE, a notice: writes port_service and restarts its IPTV when the values
// are valid and differ from what it last wrote.
void re_handle_cap_iptv_config(json_object *payload);

// Bus methods "iptv_reload" (CAP) and "iptv_query" (RE).
int vn_handle_iptv_reload(const bus_call &call);
int vn_handle_iptv_query(const bus_call &call);

extern const feature iptv_feature;
