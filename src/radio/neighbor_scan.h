// The RE's side of the channel adjustment: on the CAP's request it scans its
// 2.4 GHz interface for the other mesh nodes (its own front-haul SSID),
// reads the utilisation of channels 1, 6 and 11 and reports both. The scan
// runs on a thread of its own, so that messages keep being handled while the
// radio scans; its report is sent from the loop thread.
#pragma once

#include <array>
#include <cstdint>

#include "config/node_table.h"
#include "platform/wifi.h"

struct feature;
struct mqtt_client;

// What an RE reports of one scan.
using wifi_ssid = std::array<char, wifi_ssid_size>;

struct scan_neighbor_info {
    uint8_t ch1_util;
    uint8_t ch6_util;
    uint8_t ch11_util;
    uint8_t neighbor_num;
    hw_neighbor neighbor[32];
};

// The front-haul SSID, zero-padded: 0, or -1 when the script failed.
int get_front_haul_ssid(wifi_ssid &ssid);
// Fills info with the BSSes of ifname that carry ssid and are heard at
// -95 dBm or better: 0, or -1 when the scan failed. Runs no command, so that
// it may run off the loop thread.
int get_ap_neighbor_info(const char *ifname, const wifi_ssid &ssid, scan_neighbor_info *info);
// Utilisation of channels 1, 6 and 11 in percent from the channel script:
// 0, or -1 when the script cannot be run.
int get_2g_chutil_info(uint8_t *util, int len);
// Reads "CHANNEL,A,B," lines: B x 100 / A for the lines of channels 1, 6 and
// 11 (0 where A is 0, 255 at most); other lines are ignored.
void parse_2g_chutil(const char *text, uint8_t *util, int len);

// "scan_info_list" with info: 1 when published, 0 otherwise.
int mqtt_publish_re_scan_neighbor_info_reply(mqtt_client *client, const scan_neighbor_info &info);
// A "cap_neighbor_req" payload: tells the CAP the scan starts and starts it.
void re_handle_cap_scan_neighbor_request(mqtt_client *client, const char *payload);
// Waits for a scan under way (tests, teardown).
void neighbor_scan_wait();

extern const feature neighbor_scan_feature;
