// The mesh topology table and its version (what the CAP's last calculation
// handed out, or what an RE was last handed) and the CAP's collection state.
// The topology features write it; the status object, the channel-utilisation
// reply, the description and its reconciliation read it from libraries below
// the topology's, so it sits here beside the node table. What only the
// topology reads and writes is in topo/topo_state.h. Zero at start; loop
// thread only.
#pragma once

#include <cstdint>

// One BSS of one node in the topology table.
struct topo_entry {
    char bssid[18];
    char ssid[64];
    char chanwidth[7];
    uint32_t channel;
    char phymode[6];
    uint32_t nss;
    uint32_t hop;
    int32_t node_index;  // first entry of a node: its hws slot, -1 for the CAP
    uint8_t node_mark;   // 172 in the first entry of an RE
    uint8_t no_radio;
    uint8_t child_count;
    uint8_t child_offset;
    uint8_t band;  // 0 2.4 GHz, 1 5 GHz, 2 third radio, 3 6 GHz
    uint32_t real_hop;
    char ap_mlo[16];
};

constexpr int neighbor_table_size = 99;

struct topo_table {
    int topo_version;  // 0 while no version is agreed
    int topo_state;    // CAP: 0 idle, 1 collecting, 2 calculating
    uint8_t topo_changed;  // RE: changed since the last answered cycle
    uint8_t neighbor_count;       // used entries of neighbor_table
    uint8_t neighbor_node_count;  // nodes that neighbor_table holds
    topo_entry neighbor_table[neighbor_table_size];
};

extern topo_table mesh_topo;
