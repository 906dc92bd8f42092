/*
 * Builds the bus object for the node's role and routes the calls that arrive on it. role_object
 * walks the role's list of names, looks each one up in the features and fills the rows and the
 * method table, whose entries all point to serve_call. serve_object then sets which object and
 * client serve_call works with; while no object is set, a call gets STATUS_METHOD_NOT_FOUND.
 */
#include "ubus/object.h"

#include <cstring>

#include "config/config.h"
#include "base/log.h"

namespace {

constexpr char object_name[] = "vn_info_sync_mqtt";

// Each role's methods in the order clients have always seen them.
constexpr const char *cap_order[] = {
    "send_smart", "bind", "send_msg", "update_chutil", "ma_fastloop", "restore", "topo_changed", "smart_changed",
    "ozled_status_changed", "log_level", "set_ch_adj", "topo_dump", "child_list", "child_chutil", "relist",
    "add_node", "re_status", "mesh_v2_status", "hop_info", "sync_config", "sync_wifictl_config", "iptv_reload",
    "mesh_eno", "assoc_notice",
};
constexpr const char *re_order[] = {
    "whc_common_push", "topo_changed", "log_level", "re_status", "hop_info", "iptv_query", "assoc_notice",
};

// The served object and its client: written before the loop thread starts
// or on it, read by the bus handler on the loop thread.
const bus_object *served = nullptr;
mqtt_client *served_client = nullptr;

int serve_call(bus::connection *conn, bus::request *req, const char *method, json_object *msg) {
    if (served && method) {
        for (const bus_method_row *row : served->rows)
            if (strcmp(row->name, method) == 0)
                return row->handler(bus_call{served_client, conn, req, method, msg});
    }
    return bus::STATUS_METHOD_NOT_FOUND;
}

const bus_method_row *find_row(const feature_table &features, const char *name) {
    // Features are searched in table order and the first row wins, so a second row with the same
    // name would not be reached.
    for (const feature *f : features)
        for (const bus_method_row &row : f->bus_methods)
            if (strcmp(row.name, name) == 0)
                return &row;
    return nullptr;
}

}  // namespace

const table_view<const char *> cap_bus_methods{cap_order};
const table_view<const char *> re_bus_methods{re_order};

bool role_object(const feature_table &features, bus_object *out) {
    const bool cap = cfg.is_whc_cap != 0;
    if (!cap && !cfg.is_whc_re)
        return false;
    out->rows.clear();
    out->methods.clear();
    // A node with both role flags set is served as a CAP.
    for (const char *name : cap ? cap_bus_methods : re_bus_methods) {
        const bus_method_row *row = find_row(features, name);
        if (!row) {
            VN_LOG(LOG_ERR, "bus method %s has no handler\n", name);
            continue;
        }
        out->rows.push_back(row);
        out->methods.push_back({row->name, row->policy, row->policy_len, serve_call});
    }
    // def points into the storage of methods, so it is set after the last push_back; growing the
    // vector later would leave it pointing at released memory.
    out->def = {object_name, out->methods.data(), out->methods.size()};
    return true;
}

void serve_object(const bus_object *obj, mqtt_client *client) {
    served = obj;
    served_client = client;
}
