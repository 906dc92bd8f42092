// The CAP's table of REs: one hw_node per RE, keyed by its IPv4 text.
#pragma once

#include <cstdint>

#include "config/topo_record.h"

constexpr int hw_node_max = 32;

// One entry of an RE's neighbour scan.
struct hw_neighbor {
    int32_t rssi;
    uint8_t channel;
    char mac[19];
};

struct hw_node {
    char ip[16];
    char description[1024];
    uint8_t used;  // 1 while the entry holds a live RE
    uint32_t mesh_version;
    uint32_t magic;  // collection cycle the RE last answered
    uint32_t topo_version;
    topo_info topo;
    uint8_t chan_2g;
    uint8_t chan_5g;
    uint8_t chan_5g_nbh;
    uint8_t chan_6g;
    uint64_t last_seen;  // wall-clock seconds of the last accepted description
    uint32_t feature;
    uint8_t scan_status;
    uint8_t stop_notify_scan;
    uint8_t scan_retry;
    uint8_t ch1_util;
    uint8_t ch6_util;
    uint8_t ch11_util;
    uint8_t calc_ch_2g;
    uint8_t neighbor_ch_used;  // bits 1, 2, 4: channels 1, 6, 11
    uint8_t neighbor_num;
    hw_neighbor neighbor[32];
};

extern hw_node hws[hw_node_max];

// The index of the first entry whose ip is ip, -1 for none or an empty ip.
int hw_node_index_by_ip(const char *ip);
