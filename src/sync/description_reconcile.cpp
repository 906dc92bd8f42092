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
#include "radio/cap_state.h"
#include "sync/peer_address.h"
#include "config/node_table.h"
#include "sync/wifi_sync.h"
#include "ubus/status_record.h"

int hw_channel_index = -1;

namespace {

// Helpers that carry out steps of cap_whc_des() log under its name.
constexpr char log_owner[] = "cap_whc_des";

constexpr char channel_refer_file[] = "/tmp/log/5g_channel_refer_ip";
constexpr char whitelist_script[] = "/sbin/add_re_to_white_macfilter.sh";

// The description keys the CAP reads, with the type it accepts; a member of
// another type counts as absent. The section digests are read from the
// sections' entries, as strings.
enum des_key {
    K_BIND_STATUS, K_BIND_RECORD, K_COLOR, K_LOCAL, K_CHANNEL, K_HARDWARE, K_SN,
    K_BACKHAULS, K_BACKHAULS_QA, K_IP, K_VERSION, K_TOPO_VERSION, K_MESH_VERSION,
    K_CHAN_2G, K_CHAN_5G, K_CHAN_5G_NBH, K_ONLINES, K_UPLINK_SIGNAL, K_FEATURE, K_CHAN_6G, K_COUNT
};

using msg::type;
constexpr msg::policy_entry des_policy[K_COUNT] = {
    {"bind_status", type::string}, {"bind_record", type::string}, {"color", type::string},
    {"local", type::string},       {"channel", type::string},     {"hardware", type::string},
    {"sn", type::string},          {"backhauls", type::int32},    {"backhauls_qa", type::int32},
    {"ip", type::string},          {"version", type::string},     {"topo_version", type::int32},
    {"mesh_version", type::int32}, {"chan_2g", type::int32},      {"chan_5g", type::int32},
    {"chan_5g_nbh", type::int32},  {"onlines", type::int32},      {"uplink_signal", type::int32},
    {"feature", type::int32},      {"chan_6g", type::int32},
};

// A digest an RE reported; text null when it did not.
struct reported_digest {
    const section_digest_key *key = nullptr;
    const char *text = nullptr;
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
    reported_digest reports[2 * hub_sections_max];
    size_t report_count = 0;
    uint32_t feature = 0;

    const char *reported(const section_digest_key &k) const {
        for (size_t i = 0; i < report_count; ++i)
            if (reports[i].key == &k)
                return reports[i].text;
        return nullptr;
    }
};

const char *text_of(json_object *v) { return v ? json_object_get_string(v) : nullptr; }

int int_of(json_object *v, int missing = 0) { return v ? json_object_get_int(v) : missing; }

// A missing key is logged and left at its default.
int take_int(json_object *v, const char *missing_log) {
    if (!v)
        VN_LOG_AS(LOG_ERR, log_owner, "%s", missing_log);
    return int_of(v);
}

// Every section's digest keys, in the order the CAP has always checked them.
void take_digests(json_object *obj, des_fields *d) {
    for (const section_walk_step &s : hub_sections(section_order::missing)) {
        const msg::policy_entry entry{s.key->key, type::string};
        json_object *v = nullptr;
        msg::parse_policy(&entry, 1, obj, &v);
        if (!v)
            VN_LOG_AS(s.key->missing_level, log_owner, "Parse failed:no %s\n", s.key->key);
        if (d->report_count < std::size(d->reports))
            d->reports[d->report_count++] = {s.key, text_of(v)};
    }
}

// Everything but the IP. The digests, channels and topology version count
// only when both sides are of mesh version 2 or later; an older side sends
// none of them.
void take_fields(json_object *obj, json_object *const *tb, des_fields *d) {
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
    take_digests(obj, d);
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
void welcome_new_re(mqtt_client *client, const des_fields &d, int index) {
    if (d.mesh_version == 0) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "%s is new wifi-son device, sync ota config", d.ip);
        mqtt_publish_wifi_info(client, d.ip);
    }
    const std::string script = sys_path(whitelist_script);
    char *const argv[] = {const_cast<char *>(script.c_str()), const_cast<char *>(d.ip), nullptr};
    exec_and_wait(script.c_str(), argv);
    hub_new_re(new_re_event{client, d.ip, index});
}

void write_channel_reference(const char *ip) {
    const std::string path = sys_path(channel_refer_file);
    if (f_string_write(path.c_str(), ip, strlen(ip)) != 1)
        VN_LOG_AS(LOG_ERR, log_owner, "cannot write %s\n", path.c_str());
}

// A reported digest that is missing never asks for a send.
bool digest_differs(const char *reported, const char *own, size_t n) {
    if (!reported)
        return false;
    return std::string_view(reported).substr(0, n) != std::string_view(own).substr(0, n);
}

// A channel the RE must move to: the CAP's, when both are known and differ.
int channel_target(bool applies, int cap_chan, int re_chan) {
    return applies && cap_chan != 0 && re_chan != 0 && re_chan != cap_chan ? cap_chan : 0;
}

address_throttle reconciled(period_length(std::chrono::seconds(5)));

// Each section in the order of the sends: a compared one whose reported
// digest differs from the CAP's is sent. What the status object shows is
// noted on the way: a section reported and compared, and whether it differed.
void reconcile_sections(mqtt_client *client, const des_fields &d, des_result *r, section_compare *c) {
    for (const section_walk_step &step : hub_sections(section_order::send)) {
        const settings_section &s = *step.section;
        if (!s.compared) {
            c->note(s, false, false);
            continue;
        }
        if (s.before_compare)
            s.before_compare();
        bool reported = false;
        bool differs = false;
        for (const section_digest_key &k : s.keys) {
            if (!k.key)
                continue;
            const char *text = d.reported(k);
            reported = reported || text;
            differs = differs || digest_differs(text, k.digest, s.compare_len);
        }
        c->note(s, reported, differs);
        if (!differs)
            continue;
        if (r->sent_count < std::size(r->sent))
            r->sent[r->sent_count++] = &s;
        if (s.send)
            s.send(client, d.ip);
    }
}

// Sends each section whose digest differs, works out the channels the RE
// must move to, and decides whether the topology must be synced or
// collected again (not while a collection runs).
void reconcile(mqtt_client *client, const des_fields &d, des_result *r, section_compare *c) {
    int cap_5g = cap_channel(cap_band::chan_5g);
    const int cap_5g_nbh = d.has_5gh ? cap_channel(cap_band::chan_5g_nbh) : 0;
    const int cap_6g = d.has_6g ? cap_channel(cap_band::chan_6g) : 0;

    reconcile_sections(client, d, r, c);
    if (cfg.product == 1 && cap_5g == 0 && hw_channel_index >= 0 && hw_channel_index < hw_node_max)
        cap_5g = hws[hw_channel_index].chan_5g;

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
    if (d.topo_version != 0 && mesh_topo.topo_version != 0)
        r->topo = d.topo_version != mesh_topo.topo_version ? des_topo::sync_request : des_topo::none;
    else
        r->topo = des_topo::collect;
    if (r->topo == des_topo::none)
        return;
    const bool only_re_unknown = d.topo_version == 0 && mesh_topo.topo_version != 0;
    hub_description(description_event{client, d.ip, r->index, only_re_unknown, &r->topo});
    if (r->topo == des_topo::collect)
        mesh_topo.topo_state = 1;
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
    take_fields(obj.get(), tb, &d);

    if (refresh_entry(d, payload, r))
        write_channel_reference(d.ip);
    status_re_heard(r->index, r->is_new);
    if (r->is_new)
        welcome_new_re(client, d, r->index);
    // An RE reports every 10 s: more often is no RE of this mesh, and each
    // pass runs firmware commands.
    if (d.digests && reconciled.pass(host)) {
        section_compare c;
        reconcile(client, d, r, &c);
        status_re_compared(r->index, c);
    }
    return 0;
}

bool des_result::was_sent(const char *section) const {
    for (size_t i = 0; i < sent_count; ++i)
        if (strcmp(sent[i]->name, section) == 0)
            return true;
    return false;
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"description", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_des(m.client, m.payload); }},
};

}  // namespace

constexpr feature reconcile_feature{"reconcile", rows, {}, nullptr, nullptr, nullptr};
