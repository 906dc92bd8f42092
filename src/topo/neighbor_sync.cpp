#include "topo/neighbor_sync.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "config/fixed_text.h"
#include "core/heap.h"
#include "base/log.h"
#include "base/msg.h"
#include "core/timers.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "topo/topo_info.h"
#include "ubus/ubus_call.h"

namespace {

constexpr int neighbor_retry_ms = 120000;
constexpr int roam_timeout_ms = 2000;
constexpr uint8_t band_unknown = 255;

ubus_timer neighbor_data;
ubus_timer roam_call;

// A null v, which a failed json_object_new call returns, counts as a failure here; json-c itself
// would store it as a JSON null. Callers chain these calls with &&, so the first failure ends the
// entry.
bool add(json_object *o, const char *key, json_object *v) {
    return v && json_object_object_add(o, key, v) == 0;
}

// The members of an entry that both the REs and the roaming daemon take,
// in their order.
bool add_bss(json_object *o, const topo_entry &e) {
    // Unsigned fields travel as signed 32-bit numbers: 4294967295 is written as -1, and the cast
    // in read_entries turns it back into 4294967295.
    return add(o, "ssid", json_object_new_string(e.ssid)) && add(o, "bssid", json_object_new_string(e.bssid)) &&
           add(o, "channel", json_object_new_int(static_cast<int32_t>(e.channel))) &&
           add(o, "nss", json_object_new_int(static_cast<int32_t>(e.nss))) &&
           add(o, "chanwidth", json_object_new_string(e.chanwidth)) &&
           add(o, "phymode", json_object_new_string(e.phymode)) &&
           add(o, "hop", json_object_new_int(static_cast<int32_t>(e.hop)));
}

// One entry as the REs receive it.
json_object *sync_entry(const topo_entry &e) {
    msg::json_ptr o(json_object_new_object());
    const bool ok = o && add_bss(o.get(), e) &&
                    add(o.get(), "real_hop", json_object_new_int(static_cast<int32_t>(e.real_hop))) &&
                    add(o.get(), "band", json_object_new_int(e.band));
    // release hands a complete object to the caller; a half-built one stays with the smart pointer
    // and is freed on return.
    return ok ? o.release() : nullptr;
}

// One entry as the roaming daemon takes it: no depth, the band by name.
json_object *roam_entry(const topo_entry &e) {
    msg::json_ptr o(json_object_new_object());
    bool ok = o && add_bss(o.get(), e) && add(o.get(), "ap_mlo", json_object_new_string(e.ap_mlo));
    // A band without a name is no error: the entry then goes out without a "band" member.
    if (ok)
        if (const char *band = band2str(e.band))
            ok = add(o.get(), "band", json_object_new_string(band));
    return ok ? o.release() : nullptr;
}

// The published entries of the table; null when an object cannot be made.
template <class F>
msg::json_ptr entry_array(F &&make) {
    msg::json_ptr arr(json_object_new_array());
    if (!arr)
        return nullptr;
    for (int i = 0; i < mesh_topo.neighbor_count && i < neighbor_table_size; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.no_radio)
            continue;
        json_object *o = make(e);
        if (!o || json_object_array_add(arr.get(), o) != 0) {
            json_object_put(o);
            return nullptr;
        }
    }
    return arr;
}

// The REs' message, written entry by entry: only one entry's tree exists at a
// time, where a tree of the whole table and its text would sit side by side.
// The text is the one json-c writes for the same tree. Empty when an object
// cannot be made.
std::string sync_request_text() {
    constexpr size_t entry_text_estimate = 160;
    std::string text;
    text.reserve(96 + entry_text_estimate * static_cast<size_t>(mesh_topo.neighbor_count));
    text += R"({"method":"topo_sync_request","payload":{"topo_version":)";
    text += std::to_string(mesh_topo.topo_version);
    text += R"(,"neighbor":[)";
    bool first = true;
    for (int i = 0; i < mesh_topo.neighbor_count && i < neighbor_table_size; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.no_radio)
            continue;
        msg::json_ptr o(sync_entry(e));
        if (!o)
            return {};
        if (!first)
            text += ',';
        text += json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
        first = false;
    }
    text += "]}}";
    return text;
}

void sync_neighbor_cb(json_object *reply, void *) {
    static constexpr msg::policy_entry neighbor_policy[] = {{"success", msg::type::int32}};
    json_object *tb[1] = {};
    if (!reply || msg::type_of(reply) != msg::type::table) {
        VN_LOG(LOG_ERR, "neigghbor_policy blobmsg_parse error\n");
    } else {
        msg::parse_policy(neighbor_policy, 1, reply, tb);
        if (!tb[0]) {
            VN_LOG(LOG_ERR, "Parse failed:ret\n");
        } else if (json_object_get_int(tb[0]) != 0) {
            VN_LOG(LOG_ERR, "sync neighbor success");
            topo_run.neighbor_sync_pending = 2;
            cancel_neighbor_sync_timer();
            return;
        }
    }
    VN_LOG(LOG_ERR, "sync neighbor failed");
    topo_run.neighbor_sync_pending = 1;
    start_neighbor_sync_timer();
}

// The first call with a newly taken table: the same steps as the CAP's after a
// calculation.
void call_roaming_daemon(loop::timer *) {
    topo_run.neighbor_sync_pending = 0;
    cancel_neighbor_sync_timer();
    if (sync_neighbor() != 0) {
        topo_run.neighbor_sync_pending = 1;
        start_neighbor_sync_timer();
    }
}

void neighbor_sync_cb(loop::timer *) {
    if (topo_run.neighbor_sync_pending != 1)
        return;
    if (sync_neighbor() != 0)
        arm(timer_made(neighbor_data), neighbor_retry_ms);
}

// The own BSSes an RE looks for in a received table, in the order compared.
struct own_bss {
    // Points into local_topo rather than holding a copy.
    const char *bssid;
    // A radio marked absent does not have to appear in the received table.
    bool absent;
};

enum sync_key { S_TOPO_VERSION, S_NEIGHBOR, S_COUNT };
constexpr msg::policy_entry topo_sync_policy[S_COUNT] = {
    {"topo_version", msg::type::int32}, {"neighbor", msg::type::array}};

// The order matters: read_entries checks E_SSID to E_HOP as one range of required members, and the
// keys after E_HOP are optional. The policy rows below have to keep the same order.
enum entry_key { E_SSID, E_BSSID, E_CHANNEL, E_NSS, E_CHANWIDTH, E_PHYMODE, E_HOP, E_REAL_HOP, E_BAND, E_COUNT };
constexpr msg::policy_entry neighbor_entry_policy[E_COUNT] = {
    {"ssid", msg::type::string},   {"bssid", msg::type::string},     {"channel", msg::type::int32},
    {"nss", msg::type::int32},     {"chanwidth", msg::type::string}, {"phymode", msg::type::string},
    {"hop", msg::type::int32},     {"real_hop", msg::type::int32},   {"band", msg::type::int32},
};

// Reads the elements into the table; the first broken one ends the
// reading, and so does the end of the table.
void read_entries(json_object *list, own_bss (&own)[4], bool (&found)[4]) {
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *el = json_object_array_get_idx(list, i);
        if (!el || msg::type_of(el) != msg::type::table) {
            VN_LOG_AS(LOG_ERR, "re_handle_topo_sync_request", "parse neighbor error");
            return;
        }
        json_object *tb[E_COUNT] = {};
        msg::parse_policy(neighbor_entry_policy, E_COUNT, el, tb);
        for (int k = E_SSID; k <= E_HOP; ++k)
            if (!tb[k]) {
                VN_LOG_AS(LOG_ERR, "re_handle_topo_sync_request", "invalid param");
                return;
            }
        if (mesh_topo.neighbor_count >= neighbor_table_size) {
            VN_LOG_AS(LOG_ERR, "re_handle_topo_sync_request", "topology table full, %zu entries not read\n", n - i);
            return;
        }
        topo_entry &e = mesh_topo.neighbor_table[mesh_topo.neighbor_count];
        e = topo_entry{};
        copy_text(e.bssid, json_object_get_string(tb[E_BSSID]));
        copy_text(e.ssid, json_object_get_string(tb[E_SSID]));
        copy_text(e.chanwidth, json_object_get_string(tb[E_CHANWIDTH]));
        copy_text(e.phymode, json_object_get_string(tb[E_PHYMODE]));
        e.channel = static_cast<uint32_t>(json_object_get_int(tb[E_CHANNEL]));
        e.nss = static_cast<uint32_t>(json_object_get_int(tb[E_NSS]));
        e.hop = static_cast<uint32_t>(json_object_get_int(tb[E_HOP]));
        e.band = tb[E_BAND] ? static_cast<uint8_t>(json_object_get_int(tb[E_BAND]) & 0xff) : band_unknown;
        if (tb[E_REAL_HOP])
            e.real_hop = static_cast<uint32_t>(json_object_get_int(tb[E_REAL_HOP]));
        const int d = json_object_get_int(tb[E_REAL_HOP] ? tb[E_REAL_HOP] : tb[E_HOP]);
        if (d > topo_run.max_hop)
            topo_run.max_hop = d;
        for (int b = 0; b < 4; ++b)
            if (*own[b].bssid && strncmp(e.bssid, own[b].bssid, 18) == 0) {
                found[b] = true;
                topo_run.local_hop = d;
                break;
            }
        ++mesh_topo.neighbor_count;
    }
}

void prepare(const feature_context &) {
    timer_make(roam_call, call_roaming_daemon);
    if (cfg.mesh_version > 1)
        timer_make(neighbor_data, neighbor_sync_cb);
}

void stop() {
    timer_drop(roam_call);
    timer_drop(neighbor_data);
}

constexpr mqtt_method_row rows[] = {
    {"topo_sync_request", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_topo_sync_request(m.payload_json); }},
};

}  // namespace

constexpr feature neighbor_sync_feature{"neighbor_sync", rows, {}, prepare, nullptr, stop};

void start_neighbor_sync_timer() { arm(timer_made(neighbor_data), neighbor_retry_ms); }

void cancel_neighbor_sync_timer() { loop::timer_cancel(&neighbor_data.timeout); }

int mqtt_publish_topo_sync_request(mqtt_client *client, const char *ip) {
    if (!mqtt_is_running(client))
        return MQTT_PUBLISH_NOT_SENT;
    const std::string text = sync_request_text();
    if (text.empty()) {
        VN_LOG(LOG_ERR, "new json_entry obj failed.");
        return MQTT_PUBLISH_NOT_SENT;
    }
    return mqtt_publish_re_text(client, ip, "topo_sync_request", text);
}

void re_handle_topo_sync_request(json_object *payload) {
    if (!payload || msg::type_of(payload) != msg::type::table) {
        VN_LOG(LOG_ERR, "topo_sync_policy blobmsg_parse error\n");
        return;
    }
    json_object *tb[S_COUNT] = {};
    msg::parse_policy(topo_sync_policy, S_COUNT, payload, tb);
    if (!tb[S_TOPO_VERSION]) {
        VN_LOG(LOG_ERR, "Parse failed:no version\n");
        return;
    }
    if (!tb[S_NEIGHBOR]) {
        VN_LOG(LOG_ERR, "Parse failed:no neighbor\n");
        return;
    }
    mesh_topo.neighbor_count = 0;
    topo_run.local_hop = -1;
    topo_run.max_hop = -1;
    own_bss own[4] = {{local_topo.bssid_2g, local_topo.no_2g != 0},
                      {local_topo.bssid_5g, local_topo.no_5g != 0},
                      {local_topo.bssid_5gh, local_topo.no_5gh != 0},
                      {local_topo.bssid_6g, local_topo.no_6g != 0}};
    bool found[4] = {};
    read_entries(tb[S_NEIGHBOR], own, found);

    bool accepted = mesh_topo.topo_changed == 0;
    for (int b = 0; b < 4; ++b)
        accepted = accepted && (own[b].absent || found[b]);
    if (!accepted) {
        VN_LOG(LOG_ERR, "local bssid is not include in neighbor info");
        mesh_topo.topo_version = 0;
        return;
    }
    mesh_topo.topo_version = json_object_get_int(tb[S_TOPO_VERSION]);
    // The call is made from the stored entries on the loop's next turn, once
    // the message and its tree are freed: the two never peak together. Before
    // the loop runs (no record yet) it is made at once.
    if (timer_made(roam_call))
        arm(&roam_call, 0);
    else
        call_roaming_daemon(nullptr);
    VN_LOG(LOG_NOTICE, "local_hop: %d, mesh max_hop: %d\n", topo_run.local_hop, topo_run.max_hop);
}

namespace {

int call_updateneighbor() {
    msg::json_ptr arr = entry_array(roam_entry);
    msg::json_ptr args(json_object_new_object());
    if (!arr || !args || json_object_object_add(args.get(), "neighbor", arr.release()) != 0) {
        VN_LOG(LOG_ERR, "new json object failed");
        return -1;
    }
    return ubus_call("orvane-roam", "updateneighbor", args.get(), roam_timeout_ms, sync_neighbor_cb) == 0 ? 0 : -1;
}

}  // namespace

int sync_neighbor() {
    if (cfg.product == 1) {
        VN_LOG(LOG_NOTICE, "Product is AC return 0 in %s", "sync_neighbor");
        return 0;
    }
    const int rc = call_updateneighbor();
    // Every table passes here last, on both roles: its trees, texts and
    // message blob are freed now.
    heap_give_back();
    return rc;
}
