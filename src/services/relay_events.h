// Small relays between local programs and the other nodes: smart messages
// (CAP -> REs, thrifttunnel), common pushes (RE -> CAP script), common
// settings (relayed by the CAP, acted on by the REs) and restore (CAP -> REs).
// The daemon checks the texts' presence and size and hands them on.
#pragma once

#include <cstddef>

struct feature;
struct mqtt_client;
struct bus_call;

// Longest smart message the CAP passes on.
inline constexpr size_t SMART_MSG_MAX = 1000;
// Characters of a common push the CAP's script gets.
inline constexpr size_t COMMON_PUSH_MAX = 1023;

// CAP -> all REs: {"method":method,"payload":{"msg":text}}. 1 published, else 0.
int mqtt_publish_smart_sync(mqtt_client *client, const char *method, const char *text);
// RE -> CAP: {"method":method,"payload":text}. 1 published, else 0.
int mq_mqtt_publish_common_push(mqtt_client *client, const char *method, const char *text);
// CAP -> all REs (QoS 1): "restore". Only on the CAP; 1 published, else 0.
int mqtt_publish_restore(mqtt_client *client);

// Bus methods: send_smart and restore (CAP), whc_common_push (RE).
int vn_handle_send_smart(const bus_call &call);
int vn_handle_restore(const bus_call &call);
int vn_handle_whc_common_push(const bus_call &call);

// Message handlers. payload is the message's payload member (any JSON type).
void vn_handle_whc_smart_msg(struct json_object *payload);
void cap_whc_common_push(const char *text);
void vn_handle_whc_client_common_set_api(const char *text);
void re_handle_restore();

// The rows and bus methods above.
extern const feature relay_events_feature;
