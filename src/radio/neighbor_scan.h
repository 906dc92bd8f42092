// The RE's side of the channel adjustment: on the CAP's request it scans its
// 2.4 GHz interface for the other mesh nodes (its own front-haul SSID),
// reads the utilisation of channels 1, 6 and 11 and reports both. The scan
// runs in a worker process, so that the loop goes on handling messages while
// the radio scans; the loop reads its result and sends the report.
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
// What a scan hands back: the Wi-Fi port's result code and the BSSes kept.
struct mesh_scan_result {
    int rc;
    wifi_scan_list list;
};
// The port's scan of ifname, keeping the BSSes that carry ssid and are heard
// at -95 dBm or better. May take seconds: the scan worker runs it.
mesh_scan_result scan_mesh_bsses(const char *ifname, const wifi_ssid &ssid);
// Fills info from the scan of ifname: 0, or -1 when the scan failed.
int get_ap_neighbor_info(const char *ifname, const mesh_scan_result &scan, scan_neighbor_info *info);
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

extern const feature neighbor_scan_feature;
