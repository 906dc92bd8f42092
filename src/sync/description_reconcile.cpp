#include "sync/description_reconcile.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/period_scale.h"
#include "mqtt/feature.h"
#include "radio/channel_adjust.h"
#include "radio/channel_sync.h"
#include "sync/access_sync.h"
#include "radio/cap_state.h"
#include "sync/digest.h"
#include "sync/peer_address.h"
#include "config/node_table.h"
#include "sync/ozled_sync.h"
#include "sync/smart_sync.h"
#include "sync/section_snapshot.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"
#include "ubus/status_record.h"

int hw_channel_index = -1;
void (*cap_new_re_hook)(mqtt_client *client) = nullptr;

namespace {

des_topo_steps topo_steps;

// Helpers that carry out steps of cap_whc_des() log under its name.
constexpr char log_owner[] = "cap_whc_des";

constexpr char channel_refer_file[] = "/tmp/log/5g_channel_refer_ip";
constexpr char whitelist_script[] = "/sbin/add_re_to_white_macfilter.sh";

// The description keys the CAP reads, with the type it accepts; a member of
// another type counts as absent.
enum des_key {
    K_BIND_STATUS, K_BIND_RECORD, K_COLOR, K_LOCAL, K_CHANNEL, K_HARDWARE, K_SN,
    K_BACKHAULS, K_BACKHAULS_QA, K_IP, K_VERSION, K_TOPO_VERSION, K_MESH_VERSION,
    K_CHAN_2G, K_CHAN_5G, K_CHAN_5G_NBH, K_WIFI_MD5, K_BACKHAUL_MD5, K_ACCESS_MD5,
    K_SMART_MD5, K_OZLED_MD5, K_OZLED_MD5_TIMER, K_ONLINES, K_UPLINK_SIGNAL,
    K_WIFICTL_MD5, K_FEATURE, K_CHAN_6G, K_COUNT
};

using msg::type;
constexpr msg::policy_entry des_policy[K_COUNT] = {
    {"bind_status", type::string}, {"bind_record", type::string}, {"color", type::string},
    {"local", type::string},       {"channel", type::string},     {"hardware", type::string},
    {"sn", type::string},          {"backhauls", type::int32},    {"backhauls_qa", type::int32},
    {"ip", type::string},          {"version", type::string},     {"topo_version", type::int32},
    {"mesh_version", type::int32}, {"chan_2g", type::int32},      {"chan_5g", type::int32},
    {"chan_5g_nbh", type::int32},  {"wifi_md5", type::string},    {"backhaul_md5", type::string},
    {"access_md5", type::string},  {"smart_md5", type::string},   {"ozled_md5", type::string},
    {"ozled_md5_timer", type::string}, {"onlines", type::int32},  {"uplink_signal", type::int32},
    {"wifictl_md5", type::string}, {"feature", type::int32},      {"chan_6g", type::int32},
};

// What the CAP takes from one description. Texts borrow from the parsed message.
struct des_fields {
    const char *ip = nullptr;
    int8_t backhauls = 0;
    int8_t backhauls_qa = 0;
    int mesh_version = 0;
    bool digests = false;  // both sides run mesh version 2 or later: the rest was taken
    int topo_version = 0;
    int chan_2g = 0;
    int chan_5g = 0;
    int chan_5g_nbh = 0;
    int chan_6g = 0;
    bool has_5gh = true;  // a second 5 GHz band, unless the RE reported neither it nor 6 GHz
    bool has_6g = false;
    const char *wifi_md5 = nullptr;
    const char *backhaul_md5 = nullptr;
    const char *access_md5 = nullptr;
    const char *smart_md5 = nullptr;
    const char *ozled_md5 = nullptr;
    const char *ozled_md5_timer = nullptr;
    const char *wifictl_md5 = nullptr;
    uint32_t feature = 0;
};

const char *text_of(json_object *v) { return v ? json_object_get_string(v) : nullptr; }

int int_of(json_object *v, int missing = 0) { return v ? json_object_get_int(v) : missing; }

// A missing key is logged at the given level and left at its default.
const char *take_text(json_object *v, int level, const char *missing_log) {
    if (!v)
        VN_LOG_AS(level, log_owner, "%s", missing_log);
    return text_of(v);
}

int take_int(json_object *v, const char *missing_log) {
    if (!v)
        VN_LOG_AS(LOG_ERR, log_owner, "%s", missing_log);
    return int_of(v);
}

// Everything but the IP. The digests, channels and topology version count
// only when both sides are of mesh version 2 or later; an older side sends
// none of them.
void take_fields(json_object *const *tb, des_fields *d) {
    d->backhauls = static_cast<int8_t>(int_of(tb[K_BACKHAULS]) & 0xff);
    d->backhauls_qa = static_cast<int8_t>(int_of(tb[K_BACKHAULS_QA]) & 0xff);
    d->mesh_version = take_int(tb[K_MESH_VERSION], "Parse failed:no mesh_version\n");
    if (cfg.mesh_version <= 1 || d->mesh_version <= 1)
        return;
    d->digests = true;
    d->topo_version = take_int(tb[K_TOPO_VERSION], "Parse failed:no topo_version\n");
    d->chan_2g = take_int(tb[K_CHAN_2G], "Parse failed:no chan_2g\n");
    d->chan_5g = take_int(tb[K_CHAN_5G], "Parse failed:no chan_5g\n");
    d->chan_5g_nbh = int_of(tb[K_CHAN_5G_NBH]);
    d->chan_6g = int_of(tb[K_CHAN_6G]);
    d->has_6g = tb[K_CHAN_6G] != nullptr;
    if (!tb[K_CHAN_5G_NBH] && !tb[K_CHAN_6G]) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "Parse failed: no chan_5g_nbh and no chan_6g\n");
        d->has_5gh = false;
    }
    d->wifi_md5 = take_text(tb[K_WIFI_MD5], LOG_ERR, "Parse failed:no wifi_md5\n");
    d->backhaul_md5 = take_text(tb[K_BACKHAUL_MD5], LOG_ERR, "Parse failed:no backhaul_md5\n");
    d->access_md5 = take_text(tb[K_ACCESS_MD5], LOG_ERR, "Parse failed:no access_md5\n");
    d->smart_md5 = take_text(tb[K_SMART_MD5], LOG_ERR, "Parse failed:no smart_md5\n");
    d->ozled_md5 = take_text(tb[K_OZLED_MD5], LOG_DEBUG, "Parse failed:no ozled_md5\n");
    d->ozled_md5_timer = take_text(tb[K_OZLED_MD5_TIMER], LOG_DEBUG, "Parse failed:no ozled_md5_timer\n");
    d->wifictl_md5 = take_text(tb[K_WIFICTL_MD5], LOG_ERR, "Parse failed:no wifictl_md5\n");
    d->feature = static_cast<uint32_t>(int_of(tb[K_FEATURE]));
}

// Fields that a known and a new entry take alike. A backhaul byte of 255
// means "unknown" and keeps what the entry holds.
void store_common(hw_node &n, const des_fields &d, const char *payload, uint64_t now) {
    copy_text(n.description, payload);
    n.topo_version = static_cast<uint32_t>(d.topo_version);
    n.mesh_version = static_cast<uint32_t>(d.mesh_version);
    n.chan_2g = static_cast<uint8_t>(d.chan_2g);
    n.chan_5g = static_cast<uint8_t>(d.chan_5g);
    n.chan_5g_nbh = static_cast<uint8_t>(d.chan_5g_nbh);
    n.chan_6g = static_cast<uint8_t>(d.chan_6g);
    n.last_seen = now;
    n.feature = d.feature;
    n.topo.has_5gh = d.has_5gh ? 1 : 0;
    if (d.backhauls != -1)
        n.topo.backhauls = d.backhauls;
    if (d.backhauls_qa != -1)
        n.topo.backhauls_qa = d.backhauls_qa;
}

bool channels_differ(const hw_node &n, const des_fields &d) {
    return n.chan_2g != static_cast<uint8_t>(d.chan_2g) || n.chan_5g != static_cast<uint8_t>(d.chan_5g) ||
           (d.has_5gh && n.chan_5g_nbh != static_cast<uint8_t>(d.chan_5g_nbh)) ||
           (d.has_6g && n.chan_6g != static_cast<uint8_t>(d.chan_6g));
}

// Refreshes the RE's entry, or takes the first free one for a new RE; a full
// table leaves the RE out. The first RE that reports a 5 GHz channel stands
// in for a CAP without a 5 GHz radio: true when this one just became it.
bool refresh_entry(const des_fields &d, const char *payload, des_result *r) {
    const uint64_t now = static_cast<uint64_t>(timestamp_sec());
    int free_index = -1;
    for (int i = 0; i < hw_node_max && r->index < 0; ++i) {
        if (!hws[i].used) {
            if (free_index < 0)
                free_index = i;
        } else if (strcmp(hws[i].ip, d.ip) == 0) {
            r->index = i;
        }
    }
    if (r->index >= 0) {
        hw_node &n = hws[r->index];
        r->channels_changed = channels_differ(n, d);
        store_common(n, d, payload, now);
    } else if (free_index >= 0) {
        r->index = free_index;
        r->is_new = true;
        hw_node &n = hws[free_index];
        // A slot that changes hands keeps nothing of the RE that held it.
        n = hw_node{};
        copy_text(n.ip, d.ip);
        n.used = 1;
        n.topo.first_entry = 255;
        store_common(n, d, payload, now);
    } else {
        return false;
    }
    if (hw_channel_index != -1 || d.chan_5g == 0)
        return false;
    hw_channel_index = r->index;
    return true;
}

// A new RE goes on the backhaul whitelist and is offered the binding; one
// too old to report a mesh version gets the wireless settings at once, as it
// never asks by digest.
void welcome_new_re(mqtt_client *client, const des_fields &d) {
    if (d.mesh_version == 0) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "%s is new wifi-son device, sync ota config", d.ip);
        mqtt_publish_wifi_info(client, d.ip);
    }
    const std::string script = sys_path(whitelist_script);
    char *const argv[] = {const_cast<char *>(script.c_str()), const_cast<char *>(d.ip), nullptr};
    exec_and_wait(script.c_str(), argv);
    if (cap_new_re_hook)
        cap_new_re_hook(client);
}

void write_channel_reference(const char *ip) {
    const std::string path = sys_path(channel_refer_file);
    if (f_string_write(path.c_str(), ip, strlen(ip)) != 1)
        VN_LOG_AS(LOG_ERR, log_owner, "cannot write %s\n", path.c_str());
}

// A reported digest that is missing never asks for a send.
bool digest_differs(const char *reported, const char (&own)[33], size_t n = sizeof own) {
    if (!reported)
        return false;
    return std::string_view(reported).substr(0, n) != std::string_view(own).substr(0, n);
}

// A channel the RE must move to: the CAP's, when both are known and differ.
int channel_target(bool applies, int cap_chan, int re_chan) {
    return applies && cap_chan != 0 && re_chan != 0 && re_chan != cap_chan ? cap_chan : 0;
}

// What the status object shows of one comparison: a reported digest was
// compared, and its section sent when it differed.
section_compare section_comparison(const des_fields &d, const des_result &r) {
    section_compare c;
    auto note = [&c](sync_section s, const char *reported, bool sent) {
        c.compared[int(s)] = reported != nullptr;
        c.differs[int(s)] = sent;
    };
    note(sync_section::wifi, d.wifi_md5, r.send_wifi);
    note(sync_section::wifictl, d.wifictl_md5, r.send_wifictl);
    note(sync_section::access, d.access_md5, r.send_access);
    note(sync_section::smart, d.smart_md5, r.send_smart);
    note(sync_section::ozled, d.ozled_md5 ? d.ozled_md5 : d.ozled_md5_timer, r.send_ozled);
    return c;
}

address_throttle reconciled(period_length(std::chrono::seconds(5)));

// Sends each section whose digest differs, works out the channels the RE
// must move to, and decides whether the topology must be synced or
// collected again (not while a collection runs).
void reconcile(mqtt_client *client, const des_fields &d, des_result *r) {
    int cap_5g = cap_channel(cap_band::chan_5g);
    const int cap_5g_nbh = d.has_5gh ? cap_channel(cap_band::chan_5g_nbh) : 0;
    const int cap_6g = d.has_6g ? cap_channel(cap_band::chan_6g) : 0;

    r->send_access = digest_differs(d.access_md5, cfg.access_md5, 32);
    if (r->send_access)
        mqtt_publish_access(client, d.ip);
    r->send_smart = digest_differs(d.smart_md5, cfg.smart_md5);
    if (r->send_smart)
        mqtt_publish_smartcontroller_info(client, d.ip);
    r->send_ozled =
        digest_differs(d.ozled_md5, cfg.ozled_md5) || digest_differs(d.ozled_md5_timer, cfg.ozled_md5_timer);
    if (r->send_ozled)
        mqtt_publish_ozled_status(client);

    if (cfg.product == 1) {
        check_if_enable_ap_bh();
        if (cap_5g == 0 && hw_channel_index >= 0 && hw_channel_index < hw_node_max)
            cap_5g = hws[hw_channel_index].chan_5g;
    }

    wifi_snapshot_follow_commits();
    r->send_wifi = digest_differs(d.wifi_md5, cfg.wifi_md5);
    if (r->send_wifi)
        mqtt_publish_wifi_info(client, d.ip);
    r->send_wifictl = digest_differs(d.wifictl_md5, cfg.wifictl_md5);
    if (r->send_wifictl)
        mqtt_publish_wifictl_info(client, d.ip);

    // Unlike the other bands, a 5 GHz channel the RE did not report still
    // gets the CAP's.
    r->chan_sync[0] = cap_5g != 0 && cap_5g != d.chan_5g ? cap_5g : 0;
    r->chan_sync[1] = channel_target(d.has_5gh && cfg.is_tri_band == 1, cap_5g_nbh, d.chan_5g_nbh);
    r->chan_sync[2] = channel_target(d.has_6g && cfg.support_6g, cap_6g, d.chan_6g);
    r->adjust_2g = cfg.ch2g_adj_en != 0;
    for (int kind = CHANNEL_5G; kind <= CHANNEL_6G; ++kind)
        if (r->chan_sync[kind - 1])
            mqtt_publish_channel_sync_request(client, d.ip, kind, r->chan_sync[kind - 1]);
    if (r->adjust_2g)
        channel_adjust_process(client, d.ip, static_cast<uint8_t>(d.chan_2g));

    if (r->channels_changed)
        mesh_topo.topo_version = 0;
    if (mesh_topo.topo_state == 1)
        return;
    if (d.topo_version != 0 && mesh_topo.topo_version != 0) {
        if (d.topo_version != mesh_topo.topo_version) {
            r->topo = des_topo::sync_request;
            if (topo_steps.sync_one)
                topo_steps.sync_one(client, d.ip);
        }
    } else if (d.topo_version == 0 && mesh_topo.topo_version != 0 && topo_steps.left_out &&
               topo_steps.left_out(r->index, d.ip)) {
        // A new cycle, run on every node, would only leave it out again.
        r->topo = des_topo::left_out;
    } else {
        // The watchdog gives the cycle up when an RE never answers.
        r->topo = des_topo::collect;
        if (topo_steps.start_watchdog)
            topo_steps.start_watchdog();
        mesh_topo.topo_state = 1;
        if (topo_steps.collect)
            topo_steps.collect(client);
    }
}

}  // namespace

int cap_whc_des(mqtt_client *client, const char *payload, des_result *result) {
    des_result local;
    des_result *r = result ? result : &local;
    *r = des_result{};

    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "des_policy blobmsg_parse error, msg=%s\n", payload ? payload : "null");
        return -1;
    }
    json_object *tb[K_COUNT] = {};
    msg::parse_policy(des_policy, K_COUNT, obj.get(), tb);

    des_fields d;
    d.ip = text_of(tb[K_IP]);
    if (!d.ip) {
        VN_LOG(LOG_ERR, "Parse failed:no ip\n");
        return -1;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, d.ip, &addr) != 1) {
        VN_LOG(LOG_ERR, "inet_pton error, ip=%s\n", d.ip);
        return -1;
    }
    uint32_t host = 0;
    if (!lan_re_address(d.ip, "description", &host))
        return -1;
    take_fields(tb, &d);

    if (refresh_entry(d, payload, r))
        write_channel_reference(d.ip);
    status_re_heard(r->index, r->is_new);
    if (r->is_new)
        welcome_new_re(client, d);
    // An RE reports every 10 s: more often is no RE of this mesh, and each
    // pass runs firmware commands.
    if (d.digests && reconciled.pass(host)) {
        reconcile(client, d, r);
        status_re_compared(r->index, section_comparison(d, *r));
    }
    return 0;
}

void reconcile_set_topo_steps(const des_topo_steps &steps) { topo_steps = steps; }

int check_if_enable_ap_bh() {
    if (cfg.bhap_enable != 0)
        return 0;
    bool need = false;
    {
        for (const hw_node &n : hws)
            if (n.used && !(n.feature & 1)) {
                need = true;
                break;
            }
    }
    VN_LOG(LOG_DEBUG, "is_need_en_bh = %d\n", need ? 1 : 0);
    if (!need)
        return 0;
    shell_cmd("uci -q set vessun.common.bhap_enable=1; uci commit vessun");
    init_wifi_md5();
    return 0;
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"description", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_des(m.client, m.payload); }},
};

}  // namespace

constexpr feature reconcile_feature{"reconcile", rows, {}, nullptr, nullptr, nullptr};
