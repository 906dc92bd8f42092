// Gates and extra steps of the method tables. Gates look at the receiving
// node's own configuration, never at values carried in the message.
#pragma once

#include "mqtt/dispatch.h"

bool mqtt_gate_mesh_v4(const mqtt_inbound &m);         // own mesh_version > 3
bool mqtt_gate_product_ap(const mqtt_inbound &m);      // own product is 2
bool mqtt_gate_has_files(const mqtt_inbound &m);       // the envelope has "files"
bool mqtt_gate_foreign_sender(const mqtt_inbound &m);  // "sender_ip" present and not lan_ip

void mqtt_step_md5sum(mqtt_inbound &m);     // m.md5sum from "md5sum"
void mqtt_step_led_tags(mqtt_inbound &m);   // m.md5sum and m.md5sum_timer
void mqtt_step_timestamp(mqtt_inbound &m);  // m.timestamp from "timestamp", 0 when absent

