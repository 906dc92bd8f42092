// One node's radios and uplink as its topology text gave them (topo_info):
// the type of each node table entry's record and of the node's own. A plain
// fixed record, zero at start.
#pragma once

#include <cstdint>

// A "text n" field holds at most n characters and its terminator.
struct topo_info {
    char lan_mac[18];
    char bssid_2g[18];
    char ssid_2g[64];
    char width_2g[7];
    uint32_t channel_2g;
    int8_t backhauls;
    int8_t backhauls_qa;
    char phymode_2g[6];
    uint32_t nss_2g;
    uint8_t no_2g;
    char bssid_5g[18];
    uint32_t chutil_2g;
    char ssid_5g[64];
    char width_5g[7];
    uint32_t channel_5g;
    char phymode_5g[6];
    uint32_t nss_5g;
    uint8_t no_5g;
    uint32_t chutil_5g;
    // Third radio: the 5 GHz high band or the game band.
    char bssid_5gh[18];
    char ssid_5gh[64];
    char width_5gh[7];
    uint32_t channel_5gh;
    char phymode_5gh[6];
    uint32_t nss_5gh;
    uint8_t no_5gh;
    uint32_t chutil_5gh;
    char bssid_6g[18];
    char ssid_6g[64];
    char width_6g[7];
    uint32_t channel_6g;
    char phymode_6g[6];
    uint32_t nss_6g;
    uint8_t no_6g;
    char mlo_bssid_2g[18];
    char mlo_ssid_2g[64];
    char mlo_width_2g[7];
    uint32_t mlo_channel_2g;
    char mlo_phymode_2g[6];
    uint32_t mlo_nss_2g;
    uint8_t no_mlo_2g;
    char mlo_bssid_5g[18];
    char mlo_ssid_5g[64];
    char mlo_width_5g[7];
    uint32_t mlo_channel_5g;
    char mlo_phymode_5g[6];
    uint32_t mlo_nss_5g;
    uint8_t no_mlo_5g;
    char mlo_bssid_5gh[18];
    char mlo_ssid_5gh[64];
    char mlo_width_5gh[7];
    uint32_t mlo_channel_5gh;
    char mlo_phymode_5gh[6];
    uint32_t mlo_nss_5gh;
    uint8_t no_mlo_5gh;
    char mlo_bssid_6g[18];
    char mlo_ssid_6g[64];
    char mlo_width_6g[7];
    uint32_t mlo_channel_6g;
    char mlo_phymode_6g[6];
    uint32_t mlo_nss_6g;
    uint8_t no_mlo_6g;
    uint32_t link_type;  // 0 wired, 1 wireless, 2 CAP, 3 mixed, 4 other
    char backhaul_ap_bssid_5g[18];
    char uplink_mac[18];
    char upnode[18];
    uint32_t snr;
    char eth_link_rate[10];
    uint32_t hop;  // 255: not placed yet
    uint32_t has_5gh;
    char router_name[64];
    uint8_t supp_new_topo;
    uint8_t first_entry;
    char ap_mlo[17];
};
