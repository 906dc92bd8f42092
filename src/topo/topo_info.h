// One node's topology text and the table of every BSS of the mesh: the
// parser of the text, band names, the per-cycle markers and the walk over
// the REs of the table.
#pragma once

#include <cstdint>

#include "config/node_table.h"
#include "config/topo_record.h"
#include "config/topo_table.h"

// This node's own record: an RE's last answered text, the CAP's text of its
// last calculation.
extern topo_info local_topo;

// Marks the first entry of an RE in the table.
constexpr uint8_t topo_node_mark = 172;
// A node's hop before the calculation has placed it.
constexpr uint32_t topo_hop_unplaced = 255;

// Parses a topology text into rec; local is 1 when the text describes this
// node. 0, or -1 (logged) when a required key is missing; rec keeps what was
// written before the failure and every value the text does not carry.
int parse_topo_info(const char *text, topo_info *rec, int local);

// "2g", "5g", "5g2", "6g" for the band codes 0 to 3; nullptr otherwise.
const char *band2str(uint8_t band);

// Every used slot of hws: cycle marker 0 and hop 255.
void clear_hws_magic_and_hop();

// The REs of the table in table order: fn(slot, first entry index) for each
// RE head that names a used slot of hws.
template <class F>
void topo_walk_res(F &&fn);

// One band group of a record, in the table's order (2g, 5g, third radio, 6g,
// then the MLO links in the same order). Texts point into the record.
struct topo_bss {
    const char *bssid, *ssid, *width, *phymode;
    uint32_t channel, nss;
    bool absent;
    uint8_t band;
};
constexpr int topo_band_count = 8;
topo_bss topo_band_at(const topo_info &rec, int i);

// Case-blind comparison of two MAC texts (18 characters at most); an empty
// text matches nothing.
bool topo_mac_equal(const char *a, const char *b);

template <class F>
void topo_walk_res(F &&fn) {
    int n = mesh_topo.neighbor_node_count;
    for (int i = 0; i < mesh_topo.neighbor_count && i < neighbor_table_size && n > 0; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.node_mark != topo_node_mark)
            continue;
        --n;
        if (e.node_index < 0 || e.node_index >= hw_node_max || !hws[e.node_index].used)
            continue;
        fn(e.node_index, i);
    }
}
