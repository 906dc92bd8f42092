#include "topo/topo_left_out.h"

#include <cstring>
#include <set>
#include <string>

#include "config/fixed_text.h"
#include "core/helpers.h"
#include "base/log.h"

namespace {

struct held_slot {
    bool held = false;
    char ip[16] = {};
    uint64_t since = 0;
};

held_slot held[hw_node_max];
std::string logged_set;       // the left-out set as last logged
std::set<std::string> logged_no_slot;  // addresses told they have no slot

const char *reason_text(topo_left_reason r) {
    return r == topo_left_reason::table_full ? "table full" : "no placed parent";
}

}  // namespace

void topo_left_out_after_calc(const topo_left_reason (&why)[hw_node_max], const bool (&answered)[hw_node_max]) {
    const uint64_t now = static_cast<uint64_t>(timestamp_sec());
    std::string set;
    for (int s = 0; s < hw_node_max; ++s) {
        held_slot &h = held[s];
        h = held_slot{};
        if (!answered[s] || why[s] == topo_left_reason::placed)
            continue;
        h.held = true;
        copy_text(h.ip, hws[s].ip);
        h.since = now;
        set += std::string(set.empty() ? "" : ", ") + hws[s].ip + " " + hws[s].topo.lan_mac + " (" +
               reason_text(why[s]) + ")";
    }
    if (set != logged_set && !set.empty())
        VN_LOG_AS(LOG_ERR, "calculate_topo", "left out of the topology until it changes: %s\n", set.c_str());
    logged_set = set;
}

bool topo_left_out_holds(int index, const char *ip) {
    if (index < 0) {
        // As many addresses as a node table holds, then the log starts over.
        if (ip && logged_no_slot.size() >= hw_node_max)
            logged_no_slot.clear();
        if (ip && logged_no_slot.insert(ip).second) {
            VN_LOG_AS(LOG_ERR, "cap_whc_des", "%s has no slot in the node table, left out of the topology\n", ip);
        }
        return true;
    }
    if (index >= hw_node_max || !ip)
        return false;
    const held_slot &h = held[index];
    const uint64_t now = static_cast<uint64_t>(timestamp_sec());
    return h.held && strcmp(h.ip, ip) == 0 && now - h.since < topo_left_out_recheck_s;
}
