// The collection cycle: the CAP's request, each RE's answer, the CAP's
// handling of the answers, the watchdog of a cycle, the offline check of the
// REs and the "topo_changed" triggers.
#pragma once

struct feature;
struct mqtt_client;

// Each answer of a collection, once it is stored and before the cycle is
// judged complete (a join may be complete with it).
struct topo_answer_event {
    mqtt_client *client;
    const char *topo_info_text;
};

// CAP: a new cycle number, every RE's marker reset, "topo_info_request" to
// all REs. 1 / 0.
int mqtt_publish_topo_info_request(mqtt_client *client);
// RE: answers a request with its own text.
void re_handle_topo_info_request(mqtt_client *client, const char *payload);
// RE: "topo_info_response" with the script's text; 0 when the text could
// not be had or does not parse.
int mqtt_publish_topo_info_response(mqtt_client *client, int magic);
// CAP: stores one answer; calculates once every RE has answered the cycle.
// 0, or -1 for an unusable payload.
int cap_handle_topo_info_response(mqtt_client *client, const char *payload);
// CAP: "topo_changed_request": the response to the RE, then a new cycle.
int cap_handle_topo_changed_request(mqtt_client *client, const char *payload);

// The watchdog of a cycle (5 s, back to idle). Nothing without its record.
void start_topo_sync_timer();
void cancle_topo_sync_timer();

// An RE silent for longer than this is offline.
constexpr unsigned topo_offline_after_s = 60;
// CAP: frees the slots of silent REs, writes the online count and, when
// one went offline, calculates and starts a cycle.
void topo_valid_check(mqtt_client *client);

extern const feature topo_feature;
