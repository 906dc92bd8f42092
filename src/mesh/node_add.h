// Adding and removing nodes: the CAP's bus "add_node" starts following the
// RE and asks the REs to admit it ("addnode_request"); once the join has
// ended the CAP asks every RE to forget it again ("delnode_request"). An RE
// admits a node through its discovery daemon or, for an older-generation
// node it has heard in its active scan, through the mesh daemon.
#pragma once

struct bus_call;
struct feature;
struct mqtt_client;

// Bus "add_node" (CAP); replies {"ret": int}.
int vn_handle_addnode(const bus_call &call);
// CAP -> "RE/<ip>" or, without ip, "RE/ALL". 1 / 0; -1 without client or text.
int mqtt_publish_addnode_request(mqtt_client *client, const char *text, const char *ip);
// CAP -> "RE/ALL". 1 / 0; -1 without client or mac.
int mqtt_publish_delnode_request(mqtt_client *client, const char *mac);

// RE handlers of the two requests (0 / -1 for the second).
void re_handle_addnode_request(const char *payload);
int re_handle_delnode_request(const char *payload);
// RE: 1 when this RE's active scan heard mac as an older-generation node.
int re_check_cur_node_is_mesh_v2(const char *mac);
// RE: turns the backhaul access point on when it is off.
void check_and_enable_bh();

extern const feature node_add_feature;
