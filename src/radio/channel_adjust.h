// 2.4 GHz channel adjustment on the CAP: every RE without a computed channel
// is asked for a neighbour scan; from its report, the CAP's own channel and
// the channels already given out, the CAP computes the RE's channel and
// pushes it until the RE's descriptions show it. Loop-thread state only.
#pragma once

#include <cstdint>

struct bus_call;
struct feature;
struct json_object;
struct mqtt_client;

// Channels taken by the CAP and by REs with a computed channel: bit 1 is
// channel 1, 2 channel 6, 4 channel 11. Only channel_adjust_clear empties it.
extern uint32_t g_ac_ch_used;

// Per description of the RE at ip, which reported chan_2g: asks for a scan,
// counts the wait for its report, or pushes the computed channel again.
// -1 without client or ip, else 0.
int channel_adjust_process(mqtt_client *client, const char *ip, uint8_t chan_2g);
// Forgets every computed channel, outstanding request and used channel.
void channel_adjust_clear();

// "cap_neighbor_req" to the RE at ip: 0 when published, -1 otherwise.
int mqtt_publish_cap_scan_neighbor_request(mqtt_client *client, const char *ip);
// A "scan_info_list" report: stores it in the RE's entry and, for an RE
// without a channel yet, computes and pushes one.
void cap_handle_re_scan_neighbor_reply(mqtt_client *client, const char *payload);
// Fills the neighbours of entry index from a "neighborinfo" array (at most
// 32, items that do not parse are skipped); the number stored.
int parse_neighbor_info(int index, json_object *neighbors);

// 1 when entry index got a new calc_ch_2g that must be pushed, else 0.
int cap_calc_and_adj_best_channel(int index);
// The channel the used sets leave for entry index, 0 for no choice.
void adjust_channel_now(int index, uint8_t *channel);
// Marks channel 1, 6 or 11 in g_ac_ch_used (target 1) or in the
// neighbor_ch_used of entry index (any other target).
void set_channel_used_flag(uint8_t channel, int index, int target);

// Bus method "set_ch_adj" (CAP).
int vn_set_ch_adj_en(const bus_call &call);

extern const feature channel_adjust_feature;
