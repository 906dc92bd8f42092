// How far an older-generation node's join has come, for the web interface:
// bus "mesh_v2_status" fills the CAP's file "/tmp/<12 HEX>-status", at once
// when the traffic daemon already lists the node, else with the content of
// the same file on the RE that heard it ("mesh_v2_status_req" and
// "meshv2_status_reply"). Runs on the loop thread.
#pragma once

#include <string>

struct bus_call;
struct feature;
struct mqtt_client;

// The only file names either message may carry: "/tmp/", 12 upper-case
// hexadecimal digits, "-status".
bool mesh_v2_status_file_ok(const char *name);

// Bus "mesh_v2_status" (CAP); replies {"ret": int}.
int vn_handle_get_mesh_v2_status(const bus_call &call);
// 0 with *count the number of lines of the traffic daemon's host list that
// name mac as a whole word (any case); -1 when it cannot be asked.
int cap_get_mesh_v2_addnode_status(const char *mac, int *count);
// CAP -> "RE/<ip>". 1 / 0; -1 for a missing argument.
int mqtt_publish_cap_mesh_v2_status_request(mqtt_client *client, const char *text, const char *ip);
// RE: a request for a status file.
void re_handle_cap_mesh_v2_status_request(mqtt_client *client, const char *payload);
// RE -> CAP: the first line of file. 1 / 0; -1 without a running client or
// an argument.
int mqtt_publish_mesh_v2_status_reply(mqtt_client *client, const char *file);
// CAP: writes the reply's status into its file.
void cap_handle_mesh_v2_status_reply(const char *payload);

// A multi-line text's lines that hold word as a whole word, letter case
// ignored (what `grep -iwc` counts).
int count_word_lines(const std::string &text, const std::string &word);

extern const feature mesh_v2_status_feature;
