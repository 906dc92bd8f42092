#include "topo/topo_calc.h"

#include <cstring>
#include <string>

#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/cmd.h"
#include "base/log.h"
#include "base/paths.h"
#include "topo/neighbor_sync.h"
#include "topo/topo_info.h"
#include "topo/topo_left_out.h"

namespace {

constexpr size_t topo_text_limit = 8192;

// How many entries a record takes: one per band group it holds, or the one
// placeholder of a node without any.
int entries_needed(const topo_info &rec) {
    // This filter must stay the same as the one in topo_add_node_entries, which reserves room by
    // this count before it writes. Index 2 and index 6 both carry band 2, but only index 2, being
    // below 4, also needs has_5gh; the MLO one goes by its absent flag alone.
    int n = 0;
    for (int i = 0; i < topo_band_count; ++i) {
        const topo_bss b = topo_band_at(rec, i);
        if (!b.absent && (b.band != 2 || i >= 4 || rec.has_5gh == 1))
            ++n;
    }
    return n ? n : 1;
}

// One calculation's placement: which slots took part and which are settled.
struct placement {
    bool responder[hw_node_max] = {};
    bool settled[hw_node_max] = {};  // placed, or left out because the table was full
    topo_left_reason why[hw_node_max] = {};
    int remaining = 0;
    bool full = false;
    uint32_t max = 0;
};

// A node found under its parent goes into the table; it is a parent of the
// next level only when its entries fit.
bool place(placement &p, int slot, uint32_t depth, const char *upnode) {
    p.settled[slot] = true;
    --p.remaining;
    hw_node &n = hws[slot];
    copy_text(n.topo.upnode, upnode);
    if (topo_add_node_entries(&n.topo, slot, depth))
        return true;
    p.why[slot] = topo_left_reason::table_full;
    p.full = true;
    n.topo.hop = topo_hop_unplaced;
    return false;
}

// hop counts wireless links only, real_hop counts every link. For CAP, wireless A, wired B below A
// and wireless C below B, hop runs 1, 1, 2 and real_hop 1, 2, 3.
void place_first_level(placement &p, int *level, int *level_n) {
    for (int s = 0; s < hw_node_max; ++s) {
        if (!p.responder[s])
            continue;
        topo_info &t = hws[s].topo;
        // A wireless node names its parent's 5 GHz backhaul BSSID as uplink, a wired one its
        // parent's LAN MAC. Other link codes match neither branch, so such a node stays unplaced.
        if (t.link_type == 1 && topo_mac_equal(t.uplink_mac, local_topo.backhaul_ap_bssid_5g)) {
            t.hop = 1;
            VN_LOG_AS(LOG_ERR, "calculate_topo", "CAP[%s]'s wireless child %s", local_topo.lan_mac, t.lan_mac);
        } else if (t.link_type == 0 && topo_mac_equal(t.uplink_mac, local_topo.lan_mac)) {
            t.hop = 0;
            VN_LOG_AS(LOG_ERR, "calculate_topo", "CAP[%s]'s wired child %s", local_topo.lan_mac, t.lan_mac);
        } else {
            continue;
        }
        if (place(p, s, 1, local_topo.lan_mac))
            level[(*level_n)++] = s;
    }
    p.max = *level_n ? 1 : 0;
}

// One pass over the slots per parent: a node that names a parent that never
// shows up, or two nodes naming each other, are simply never found.
void place_children(placement &p, int parent, int *next, int *next_n) {
    topo_info &pt = hws[parent].topo;
    const int f = pt.first_entry;
    const int before = mesh_topo.neighbor_count;
    topo_entry &head = mesh_topo.neighbor_table[f];
    for (int s = 0; s < hw_node_max && p.remaining > 0; ++s) {
        if (!p.responder[s] || p.settled[s])
            continue;
        topo_info &t = hws[s].topo;
        if (t.link_type == 1 && topo_mac_equal(t.uplink_mac, pt.backhaul_ap_bssid_5g)) {
            t.hop = pt.hop + 1;
            VN_LOG_AS(LOG_ERR, "calculate_topo", "parent[%s]'s wireless child %s", pt.lan_mac, t.lan_mac);
        } else if (t.link_type == 0 && topo_mac_equal(t.uplink_mac, pt.lan_mac)) {
            t.hop = pt.hop;
            VN_LOG_AS(LOG_ERR, "calculate_topo", "parent[%s]'s wired child %s", pt.lan_mac, t.lan_mac);
        } else {
            continue;
        }
        if (!place(p, s, head.real_hop + 1, pt.lan_mac))
            continue;
        next[(*next_n)++] = s;
        ++head.child_count;
    }
    if (*next_n && head.real_hop >= p.max)
        p.max = head.real_hop + 1;
    if (head.child_count)
        head.child_offset = static_cast<uint8_t>(before - f);
}

void place_deeper_levels(placement &p, int *level, int level_n) {
    int next[hw_node_max];
    while (level_n > 0 && p.remaining > 0) {
        int next_n = 0;
        for (int i = 0; i < level_n; ++i) {
            place_children(p, level[i], next, &next_n);
            if (p.remaining == 0) {
                VN_LOG_AS(LOG_ERR, "calculate_topo", "all re completed");
                break;
            }
        }
        for (int i = 0; i < next_n; ++i)
            level[i] = next[i];
        level_n = next_n;
    }
    // A full table already says why the rest is missing.
    if (p.remaining != 0 && !p.full)
        VN_LOG_AS(LOG_ERR, "calculate_topo", "topo info is wrong");
    for (int s = 0; s < hw_node_max; ++s)
        if (p.responder[s] && !p.settled[s])
            p.why[s] = topo_left_reason::no_parent;
}

}  // namespace

bool topo_add_node_entries(topo_info *rec, int slot, uint32_t depth) {
    const int first = mesh_topo.neighbor_count;
    if (first + entries_needed(*rec) > neighbor_table_size)
        return false;
    rec->first_entry = static_cast<uint8_t>(first);
    if (slot != -1)
        ++mesh_topo.neighbor_node_count;
    int count = first;
    for (int i = 0; i < topo_band_count; ++i) {
        const topo_bss b = topo_band_at(*rec, i);
        if (b.absent || (b.band == 2 && i < 4 && rec->has_5gh != 1))
            continue;
        topo_entry &e = mesh_topo.neighbor_table[count++];
        e = topo_entry{};
        copy_text(e.bssid, b.bssid);
        copy_text(e.ssid, b.ssid);
        copy_text(e.chanwidth, b.width);
        copy_text(e.phymode, b.phymode);
        e.channel = b.channel;
        e.nss = b.nss;
        if (*rec->ap_mlo && strcmp(b.phymode, "be") == 0)
            copy_text(e.ap_mlo, rec->ap_mlo);
        e.hop = rec->hop;
        e.band = b.band;
        e.real_hop = depth;
    }
    // A node with no BSS in use still needs a head for the walks.
    if (count == first) {
        topo_entry &e = mesh_topo.neighbor_table[count++];
        e = topo_entry{};
        e.hop = rec->hop;
        e.no_radio = 1;
        e.real_hop = depth;
    }
    topo_entry &head = mesh_topo.neighbor_table[first];
    head.node_index = slot;
    head.node_mark = slot != -1 ? topo_node_mark : 0;
    head.child_count = 0;
    head.child_offset = 0;
    mesh_topo.neighbor_count = static_cast<uint8_t>(count);
    return true;
}

void calculate_topo(mqtt_client *client) {
    mesh_topo.topo_state = 2;
    std::string out(topo_text_limit, '\0');
    if (!get_cmd_result_slow("collect_topo_info.sh CAP 2>/dev/null", out.data(), out.size())) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return;
    }
    parse_topo_info(out.c_str(), &local_topo, 1);
    mesh_topo.neighbor_count = 0;
    mesh_topo.neighbor_node_count = 0;
    local_topo.hop = 0;
    topo_add_node_entries(&local_topo, -1, 0);

    placement p;
    int responders = 0;
    for (int s = 0; s < hw_node_max; ++s) {
        hw_node &n = hws[s];
        if (!n.used)
            continue;
        // Every calculation places anew, also a second one within a cycle.
        n.topo.hop = topo_hop_unplaced;
        if (n.magic == static_cast<uint32_t>(topo_run.topo_magic)) {
            p.responder[s] = true;
            ++responders;
        }
    }
    p.remaining = responders;
    VN_LOG(LOG_ERR, "valid_re_count %d", responders);

    int level[hw_node_max];
    int level_n = 0;
    place_first_level(p, level, &level_n);
    place_deeper_levels(p, level, level_n);
    topo_left_out_after_calc(p.why, p.responder);

    topo_run.max_hop = static_cast<int>(p.max);
    topo_run.local_hop = 0;
    if (responders) {
        mesh_topo.topo_version = topo_run.topo_magic;
    } else {
        mesh_topo.topo_version = 0;
        VN_LOG(LOG_ERR, "re count is 0, set topo_version=0, trigger topo reuquest");
    }
    topo_run.neighbor_sync_pending = 0;
    cancel_neighbor_sync_timer();
    mqtt_publish_topo_sync_request(client, nullptr);
    mesh_topo.topo_state = 0;
    if (sync_neighbor() != 0) {
        topo_run.neighbor_sync_pending = 1;
        start_neighbor_sync_timer();
    }
    shell_cmd(sys_path(topo_change_script).c_str());
}
