#include "core/counters.h"

#include <atomic>
#include <cstring>

#include "core/helpers.h"

namespace {

// Every method of the protocol, and one slot for any other name: a name
// taken from a message never grows the table.
constexpr const char *methods[] = {
    "description", "whc_quire", "quire_response", "whc_sync", "access", "backhaul_access", "wifictl_sync",
    "ozled_status", "smartcontroller", "mesh_sys_config", "topo_info_request", "topo_info_response",
    "topo_changed_request", "topo_changed_response", "topo_sync_request", "re_status", "addnode_request",
    "delnode_request", "relist_request", "relist_response", "mesh_v2_status_req", "meshv2_status_reply",
    "mesh_eno_request", "eno_info_response", "cap_neighbor_req", "scan_info_list", "get_re_scan_status",
    "channel_sync", "assoc_notice", "iptv", "bind", "re_log", "smart_sync", "common_push", "common_set",
    "restore", "fastloop", "mqtt_conn_re", "other",
};
constexpr int n_methods = sizeof methods / sizeof methods[0];

std::atomic<uint32_t> in_counts[n_methods];
std::atomic<uint32_t> out_counts[n_methods];
std::atomic<uint32_t> events[counter_kinds];
std::atomic<time_t> last_in{0};

int method_slot(const char *method) {
    for (int i = 0; method && i < n_methods - 1; ++i)
        if (strcmp(methods[i], method) == 0)
            return i;
    return n_methods - 1;
}

}  // namespace

const char *counter_name(counter c) {
    static constexpr const char *names[counter_kinds] = {"refused", "inbound_dropped", "worker_timeouts"};
    return names[static_cast<int>(c)];
}

void counter_add(counter c, uint32_t n) { events[static_cast<int>(c)].fetch_add(n, std::memory_order_relaxed); }

uint32_t counter_value(counter c) { return events[static_cast<int>(c)].load(std::memory_order_relaxed); }

void counter_message_in(const char *method) {
    in_counts[method_slot(method)].fetch_add(1, std::memory_order_relaxed);
    last_in.store(timestamp_sec(), std::memory_order_relaxed);
}

void counter_message_out(const char *method) {
    out_counts[method_slot(method)].fetch_add(1, std::memory_order_relaxed);
}

time_t counter_last_in() { return last_in.load(std::memory_order_relaxed); }

bool counter_method(int i, method_count *out) {
    if (i < 0 || i >= n_methods)
        return false;
    *out = {methods[i], in_counts[i].load(std::memory_order_relaxed), out_counts[i].load(std::memory_order_relaxed)};
    return true;
}

namespace {

std::atomic<bool> connected{false};
std::atomic<time_t> connection_since{0};

}  // namespace

void counter_connection(bool up) {
    connected.store(up, std::memory_order_relaxed);
    connection_since.store(timestamp_sec(), std::memory_order_relaxed);
}

bool counter_connected(time_t *since) {
    if (since)
        *since = connection_since.load(std::memory_order_relaxed);
    return connected.load(std::memory_order_relaxed);
}
