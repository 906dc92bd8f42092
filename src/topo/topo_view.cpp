// The CAP's views of the mesh for local programs: the tree of REs
// ("topo_dump") and the flat list of REs ("child_list").
#include <cstring>
#include <string>

#include "config/topo_table.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "base/log.h"
#include "base/msg.h"
#include "mqtt/feature.h"
#include "topo/topo_info.h"
#include "ubus/ubus_call.h"

namespace {

constexpr int trafficd_timeout_ms = 3000;

// What the views show of an RE's stored description; made only when the
// description parses.
struct node_summary {
    // Tells a description that parsed but lacks keys from one that did not parse; in the second
    // case the callers leave these fields out of the reply.
    bool made = false;
    int color = 0;
    char local[32] = "";
    char channel[32] = "";
    char version[20] = "";
    char hardware[32] = "";
    int uplink_signal = 0;
    int onlines = 0;
    int wifiaccess = 0;
    int supportWifi = 1;
};

// The strings belong to the parsed object d, which is freed on return, so they are copied into
// fixed arrays.
node_summary summarize(const hw_node &n) {
    node_summary s;
    msg::json_ptr d = msg::parse(n.description);
    if (!d)
        return s;
    s.made = true;
    auto member = [&d](const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(d.get(), key, &v) ? v : nullptr;
    };
    // Only a JSON integer counts; a number sent as a string gives the default.
    auto integer = [&member](const char *key, int absent) {
        json_object *v = member(key);
        return v && json_object_is_type(v, json_type_int) ? json_object_get_int(v) : absent;
    };
    // Other JSON types are taken in their text form; a missing key or a JSON null gives the empty
    // text.
    auto text = [&member](const char *key) {
        json_object *v = member(key);
        return v ? json_object_get_string(v) : "";
    };
    s.color = integer("color", 0);
    copy_text(s.local, text("local"));
    copy_text(s.channel, text("channel"));
    copy_text(s.version, text("version"));
    copy_text(s.hardware, text("hardware"));
    s.uplink_signal = integer("uplink_signal", 0);
    s.onlines = integer("onlines", 0);
    s.wifiaccess = integer("wifiaccess", 0);
    s.supportWifi = integer("supportWifi", 1);
    return s;
}

// The object takes over the new value, so nothing is left to free. The overload follows the
// argument type, and small integers are promoted to int.
void put(json_object *o, const char *key, const char *v) { json_object_object_add(o, key, json_object_new_string(v)); }
void put(json_object *o, const char *key, int v) { json_object_object_add(o, key, json_object_new_int(v)); }

// Bits 1 to 3 of an RE's feature word.
void put_feature_bits(json_object *o, uint32_t feature) {
    // Example: a feature word of 10 (binary 1010) gives guest 1, scanForCap 0 and eno_sp 1.
    put(o, "guest", (feature >> 1) & 1 ? 1 : 0);
    put(o, "scanForCap", (feature >> 2) & 1 ? 1 : 0);
    put(o, "eno_sp", (feature >> 3) & 1 ? 1 : 0);
}

// The order must follow the codes of link_code in the parser; its code 4 falls to "unknown".
const char *link_name(uint32_t code) {
    constexpr const char *names[] = {"wired", "wireless", "cap", "mixed"};
    return code < 4 ? names[code] : "unknown";
}

// Below -70 is 0, -70 to -51 is 1, and -50 or more is 2.
int signal_level(int dbm) { return dbm < -70 ? 0 : dbm < -50 ? 1 : 2; }

// A node of an older scheme is described by the traffic daemon.
void copy_string_member(json_object *reply, const char *key, json_object *dst) {
    json_object *v = nullptr;
    if (json_object_object_get_ex(reply, key, &v) && json_object_is_type(v, json_type_string))
        put(dst, key, json_object_get_string(v));
}

// priv is the node object that describe_node is filling. Without a reply it keeps just the fields
// set before the call.
void trafficd_reply(json_object *reply, void *priv) {
    if (!reply)
        return;
    json_object *dst = static_cast<json_object *>(priv);
    copy_string_member(reply, "router_name", dst);
    copy_string_member(reply, "verson", dst);
    copy_string_member(reply, "description", dst);
}

void describe_node(json_object *t, const hw_node &n) {
    const topo_info &r = n.topo;
    // supp_new_topo is 0 when the RE's text lacked the key, so such a node is looked up at the
    // daemon by its LAN MAC instead of from its stored record.
    if (!r.supp_new_topo) {
        msg::json_ptr args(json_object_new_object());
        if (args) {
            put(args.get(), "hw", r.lan_mac);
            ubus_call("trafficd", "hw", args.get(), trafficd_timeout_ms, trafficd_reply, t);
        }
        return;
    }
    put(t, "router_name", r.router_name);
    const node_summary s = summarize(n);
    if (s.made) {
        put(t, "onlines", s.onlines);
        put(t, "signal", signal_level(s.uplink_signal));
        put(t, "verson", s.version);
        put(t, "wifiaccess", s.wifiaccess);
        put(t, "supportWifi", s.supportWifi);
    }
    msg::json_ptr d(json_object_new_object());
    if (!d)
        return;
    // The address, the radio names and the feature bits come from the slot itself, so they are
    // shown even when the stored description did not parse.
    put(d.get(), "ip", n.ip);
    if (s.made) {
        put(d.get(), "hardware", s.hardware);
        put(d.get(), "channel", s.channel);
        put(d.get(), "locale", s.local);
        put(d.get(), "color", s.color);
    }
    put(d.get(), "ssid", r.ssid_2g);
    put(d.get(), "bssid1", r.bssid_2g);
    put(d.get(), "bssid2", r.bssid_5g);
    put_feature_bits(d.get(), n.feature);
    // "description" carries JSON as a string, not a nested object. The text belongs to d, so put
    // must copy it before d is freed at the end of this function.
    put(t, "description", json_object_to_json_string_ext(d.get(), JSON_C_TO_STRING_PLAIN));
}

// The tree below one RE head. n counts the REs still to emit; emitted keeps
// a malformed table from showing a node twice.
struct dump_walk {
    int n = mesh_topo.neighbor_node_count;
    bool emitted[neighbor_table_size] = {};

    json_object *node(int i, int depth) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        emitted[i] = true;
        --n;
        if (e.node_index < 0 || e.node_index >= hw_node_max || !hws[e.node_index].used)
            return nullptr;
        const hw_node &hn = hws[e.node_index];
        json_object *t = json_object_new_object();
        if (!t)
            return nullptr;
        put(t, "hw", hn.topo.lan_mac);
        put(t, "link_type", link_name(hn.topo.link_type));
        put(t, "is_ap", 1);
        put(t, "assoc", 1);
        describe_node(t, hn);
        if (e.child_count && depth < hw_node_max) {
            json_object *children = json_object_new_array();
            if (!children)
                return t;
            int found = 0;
            for (int j = i + e.child_offset; j < mesh_topo.neighbor_count && n > 0 && found < e.child_count; ++j) {
                if (j <= i || emitted[j] || mesh_topo.neighbor_table[j].node_mark != topo_node_mark)
                    continue;
                ++found;
                if (json_object *c = node(j, depth + 1))
                    json_object_array_add(children, c);
            }
            json_object_object_add(t, "child", children);
        }
        return t;
    }
};

int vn_handle_topo_dump(const bus_call &call) {
    msg::json_ptr reply(json_object_new_object());
    if (!reply)
        return 0;
    dump_walk w;
    for (int i = 0; i < mesh_topo.neighbor_count && i < neighbor_table_size && w.n > 0; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.node_mark != topo_node_mark || w.emitted[i])
            continue;
        if (json_object *t = w.node(i, 1)) {
            const int slot = e.node_index;
            json_object_object_add(reply.get(), hws[slot].topo.lan_mac, t);
        }
    }
    bus::send_reply(call.conn, call.req, reply.get());
    return 0;
}

int vn_handle_child_list(const bus_call &call) {
    msg::json_ptr reply(json_object_new_object());
    json_object *list = json_object_new_array();
    if (!reply || !list) {
        // list is a raw pointer until it joins the reply, so it must be released by hand on this
        // path; json-c accepts null here.
        json_object_put(list);
        return 0;
    }
    topo_walk_res([list](int slot, int) {
        const hw_node &n = hws[slot];
        const topo_info &r = n.topo;
        json_object *t = json_object_new_object();
        if (!t)
            return;
        put(t, "ip", n.ip);
        put(t, "upnode", r.upnode);
        put(t, "bssid_5G", r.bssid_5g);
        put(t, "bssid_24G", r.bssid_2g);
        // The cast keeps the low eight bits, so 258 would be shown as 2.
        put(t, "backhauls", static_cast<uint8_t>(r.backhauls));
        put(t, "backhaulsQa", static_cast<uint8_t>(r.backhauls_qa));
        put(t, "lan_mac", r.lan_mac);
        put(t, "routerName", r.router_name);
        put(t, "status", "online");
        const node_summary s = summarize(n);
        if (s.made) {
            put(t, "channel", s.channel);
            put(t, "locale", s.local);
            put(t, "verson", s.version);
            put(t, "hardware", s.hardware);
            put(t, "wifiaccess", s.wifiaccess);
            put(t, "supportWifi", s.supportWifi);
        }
        put_feature_bits(t, n.feature);
        json_object_array_add(list, t);
    });
    // From here the reply owns the list and frees it with itself.
    json_object_object_add(reply.get(), "childMeshInfos", list);
    bus::send_reply(call.conn, call.req, reply.get());
    return 0;
}

constexpr bus_method_row bus_methods[] = {
    {"topo_dump", nullptr, 0, vn_handle_topo_dump},
    {"child_list", nullptr, 0, vn_handle_child_list},
};

}  // namespace

// A constexpr object has internal linkage by default; this earlier extern declaration makes the
// feature visible to other source files.
extern const feature topo_view_feature;
constexpr feature topo_view_feature{"topo_view", {}, bus_methods, nullptr, nullptr, nullptr};
