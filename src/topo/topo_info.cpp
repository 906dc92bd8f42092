#include "topo/topo_info.h"

#include <cstring>
#include <strings.h>
#include <iterator>
#include <string>

#include "config/config.h"
#include "config/fixed_text.h"
#include "base/log.h"
#include "base/msg.h"

topo_info local_topo;

namespace {

// Where one band group lands in the record.
struct band_slot {
    // The array bounds are part of these pointer types, so resizing a field in topo_info without
    // changing it here stops the build.
    char (topo_info::*bssid)[18];
    char (topo_info::*ssid)[64];
    char (topo_info::*width)[7];
    uint32_t topo_info::*channel;
    char (topo_info::*phymode)[6];
    uint32_t topo_info::*nss;
    uint8_t topo_info::*absent;
    // The MLO slots reuse codes 0 to 3, so the code alone does not tell an MLO link from a plain
    // radio; the slot index does.
    uint8_t band;
};

// The prefix is empty for the plain radios. With mlo_ and 5gh the first member becomes
// &topo_info::mlo_bssid_5gh.
#define VN_BAND_SLOT(pre, suf, flag, code)                                                          \
    band_slot {                                                                                     \
        &topo_info::pre##bssid_##suf, &topo_info::pre##ssid_##suf, &topo_info::pre##width_##suf,     \
            &topo_info::pre##channel_##suf, &topo_info::pre##phymode_##suf, &topo_info::pre##nss_##suf, \
            &topo_info::flag, code                                                                   \
    }

// In table order: 2g, 5g, third radio, 6g, then the MLO links.
const band_slot slots[topo_band_count] = {
    VN_BAND_SLOT(, 2g, no_2g, 0),          VN_BAND_SLOT(, 5g, no_5g, 1),
    VN_BAND_SLOT(, 5gh, no_5gh, 2),        VN_BAND_SLOT(, 6g, no_6g, 3),
    VN_BAND_SLOT(mlo_, 2g, no_mlo_2g, 0),  VN_BAND_SLOT(mlo_, 5g, no_mlo_5g, 1),
    VN_BAND_SLOT(mlo_, 5gh, no_mlo_5gh, 2), VN_BAND_SLOT(mlo_, 6g, no_mlo_6g, 3),
};
// Indexes into slots, so the order must follow that table. The remaining MLO slots are reached by
// adding 1 to 3 to SLOT_MLO_2G.
enum { SLOT_2G, SLOT_5G, SLOT_5GH, SLOT_6G, SLOT_MLO_2G };

// The six keys of a group are its field names with the group's prefix and
// suffix; the channel and nss keys are integers, the others texts.
enum group_key { G_BSSID, G_SSID, G_WIDTH, G_CHANNEL, G_NSS, G_PHYMODE, G_COUNT };
// Listed in the order of group_key, which indexes this array, the policy and the values read.
constexpr const char *group_fields[G_COUNT] = {"bssid", "ssid", "width", "channel", "nss", "phymode"};

// The group's six values, or false when one of them is absent.
bool read_group(json_object *obj, const char *prefix, const char *suffix, json_object **out) {
    // The policy holds only pointers into names, so both arrays must live until parse_policy has
    // returned. Prefix "mlo_" and suffix "5g" give keys such as "mlo_bssid_5g".
    msg::policy_entry policy[G_COUNT];
    std::string names[G_COUNT];
    for (int k = 0; k < G_COUNT; ++k) {
        names[k] = std::string(prefix) + group_fields[k] + "_" + suffix;
        policy[k] = {names[k].c_str(), k == G_CHANNEL || k == G_NSS ? msg::type::int32 : msg::type::string};
    }
    // The callers pass out uninitialised, so the test below relies on every entry being set here.
    msg::parse_policy(policy, G_COUNT, obj, out);
    for (int k = 0; k < G_COUNT; ++k)
        if (!out[k])
            return false;
    return true;
}

// Needs all six values, so it may run only after read_group returned true.
void copy_group(topo_info *rec, const band_slot &s, json_object *const *v) {
    copy_text(rec->*s.bssid, json_object_get_string(v[G_BSSID]));
    copy_text(rec->*s.ssid, json_object_get_string(v[G_SSID]));
    copy_text(rec->*s.width, json_object_get_string(v[G_WIDTH]));
    rec->*s.channel = static_cast<uint32_t>(json_object_get_int(v[G_CHANNEL]));
    copy_text(rec->*s.phymode, json_object_get_string(v[G_PHYMODE]));
    rec->*s.nss = static_cast<uint32_t>(json_object_get_int(v[G_NSS]));
}

// A group that is complete lands in its slot, else only the slot's absent
// flag is set. Returns whether it was complete.
bool take_group(json_object *obj, topo_info *rec, int slot, const char *prefix, const char *suffix) {
    json_object *v[G_COUNT];
    const band_slot &s = slots[slot];
    if (!read_group(obj, prefix, suffix, v)) {
        rec->*s.absent = 1;
        return false;
    }
    rec->*s.absent = 0;
    copy_group(rec, s, v);
    return true;
}

// 2.4 and 5 GHz on an "ac" product's own text are not served.
void take_main_band(json_object *obj, topo_info *rec, int slot, const char *suffix, int local) {
    // Unlike take_group, this can mark a complete group absent. The test needs local to be 1, so
    // an RE's text parsed on the CAP keeps its bands whatever the CAP's own product is.
    json_object *v[G_COUNT];
    const band_slot &s = slots[slot];
    if (!read_group(obj, "", suffix, v)) {
        VN_LOG_AS(LOG_DEBUG, "parse_topo_info", "Topo info don't include %s!\n", suffix);
        rec->*s.absent = 1;
    } else if (local == 1 && cfg.product == 1) {
        VN_LOG_AS(LOG_DEBUG, "parse_topo_info", "AC device, local %s is disabled!\n", suffix);
        rec->*s.absent = 1;
    } else {
        rec->*s.absent = 0;
        copy_group(rec, s, v);
    }
}

// The codes are the indexes link_name uses in the views. An unknown text becomes 4, which parses
// without further link keys but matches no parent in the tree calculation.
uint32_t link_code(const char *t) {
    if (strcmp(t, "wireless") == 0)
        return 1;
    if (strcmp(t, "wired") == 0)
        return 0;
    if (strcmp(t, "CAP") == 0)
        return 2;
    if (strcmp(t, "mixed") == 0)
        return 3;
    return 4;
}

// Indexes both the policy below and tb in parse_topo_info, so a new key needs the same position in
// each.
enum top_key { T_LAN_MAC, T_LINK_TYPE, T_BH_BSSID, T_UPLINK_MAC, T_SNR, T_ETH_RATE, T_ROUTER_NAME,
               T_SUPP_NEW_TOPO, T_AP_MLO, T_COUNT };
constexpr msg::policy_entry topo_info_entry_policy[T_COUNT] = {
    {"lan_mac", msg::type::string},       {"link_type", msg::type::string},
    {"backhaul_ap_bssid_5g", msg::type::string}, {"uplink_mac", msg::type::string},
    {"snr", msg::type::int32},            {"eth_link_rate", msg::type::string},
    {"router_name", msg::type::string},   {"supp_new_topo", msg::type::int32},
    {"ap_mlo", msg::type::string},
};

}  // namespace

int parse_topo_info(const char *text, topo_info *rec, int local) {
    if (!rec) {
        VN_LOG(LOG_ERR, "topo_info_entry_policy blobmsg_parse error\n");
        return -1;
    }
    // A null or unreadable text leaves tb all null and so ends in the missing lan_mac branch. The
    // values in tb belong to obj, which is why everything kept is copied into rec.
    msg::json_ptr obj = text ? msg::parse(text) : nullptr;
    json_object *tb[T_COUNT] = {};
    if (obj)
        msg::parse_policy(topo_info_entry_policy, T_COUNT, obj.get(), tb);
    if (!tb[T_LAN_MAC]) {
        VN_LOG(LOG_ERR, "Parse failed:no lanmac\n");
        return -1;
    }
    copy_text(rec->lan_mac, json_object_get_string(tb[T_LAN_MAC]));

    take_main_band(obj.get(), rec, SLOT_2G, "2g", local);
    take_main_band(obj.get(), rec, SLOT_5G, "5g", local);
    if (!take_group(obj.get(), rec, SLOT_6G, "", "6g"))
        VN_LOG(LOG_DEBUG, "Topo info don't include 6g!\n");
    // The game band, when complete, takes the third radio before the 5 GHz high band.
    if (take_group(obj.get(), rec, SLOT_5GH, "", "game") || take_group(obj.get(), rec, SLOT_5GH, "", "5gh")) {
        // Both calls above write the same slot: a failed "game" try sets the absent flag and a
        // complete "5gh" group then clears it. When "game" is complete, "5gh" is not read.
        rec->has_5gh = 1;
    } else if (rec->no_6g) {
        VN_LOG(LOG_DEBUG, "Topo info don't include 5gh or 6g, dual-band device!\n");
    }
    // Same order as slots 4 to 7; i = 2 reads the mlo_ keys ending in 5gh into slot 6.
    constexpr const char *mlo_suffix[] = {"2g", "5g", "5gh", "6g"};
    for (int i = 0; i < 4; ++i)
        if (!take_group(obj.get(), rec, SLOT_MLO_2G + i, "mlo_", mlo_suffix[i]))
            VN_LOG(LOG_DEBUG, "Topo info don't include mlo_%s!\n", mlo_suffix[i]);

    if (!tb[T_LINK_TYPE]) {
        VN_LOG(LOG_ERR, "Parse failed:no link_type\n");
        return -1;
    }
    rec->link_type = link_code(json_object_get_string(tb[T_LINK_TYPE]));
    if (!tb[T_BH_BSSID]) {
        VN_LOG(LOG_ERR, "Parse failed:no backhaul_ap_bssid_5g\n");
        return -1;
    }
    copy_text(rec->backhaul_ap_bssid_5g, json_object_get_string(tb[T_BH_BSSID]));
    if (!tb[T_UPLINK_MAC]) {
        VN_LOG(LOG_ERR, "Parse failed:no uplink_mac\n");
        return -1;
    }
    copy_text(rec->uplink_mac, json_object_get_string(tb[T_UPLINK_MAC]));
    // What else is required depends on the link: wireless needs snr, wired needs eth_link_rate,
    // and the other codes need neither.
    if (rec->link_type == 1) {
        if (!tb[T_SNR]) {
            VN_LOG(LOG_ERR, "Parse failed:no snr\n");
            return -1;
        }
        rec->snr = static_cast<uint32_t>(json_object_get_int(tb[T_SNR]));
    } else if (rec->link_type == 0) {
        if (!tb[T_ETH_RATE]) {
            VN_LOG(LOG_ERR, "Parse failed:no eth_link_rate\n");
            return -1;
        }
        copy_text(rec->eth_link_rate, json_object_get_string(tb[T_ETH_RATE]));
    }
    if (tb[T_ROUTER_NAME])
        copy_text(rec->router_name, json_object_get_string(tb[T_ROUTER_NAME]));
    // A missing key resets this to 0, whereas router_name and ap_mlo keep their previous value
    // when absent.
    rec->supp_new_topo = tb[T_SUPP_NEW_TOPO] && json_object_get_int(tb[T_SUPP_NEW_TOPO]) != 0 ? 1 : 0;
    if (tb[T_AP_MLO])
        copy_text(rec->ap_mlo, json_object_get_string(tb[T_AP_MLO]));
    return 0;
}

const char *band2str(uint8_t band) {
    constexpr const char *names[] = {"2g", "5g", "5g2", "6g"};
    return band < std::size(names) ? names[band] : nullptr;
}

void clear_hws_magic_and_hop() {
    for (hw_node &n : hws)
        if (n.used) {
            // calculate_topo compares this marker with the current cycle number, so a slot at 0 is
            // no responder while that number is not 0.
            n.magic = 0;
            n.topo.hop = topo_hop_unplaced;
        }
}

// i is not checked and must be 0 to topo_band_count - 1.
topo_bss topo_band_at(const topo_info &rec, int i) {
    const band_slot &s = slots[i];
    return {rec.*s.bssid, rec.*s.ssid, rec.*s.width, rec.*s.phymode, rec.*s.channel, rec.*s.nss,
            rec.*s.absent != 0, s.band};
}

bool topo_mac_equal(const char *a, const char *b) {
    // A MAC text has 17 characters, so the 18th compared is its terminator and a longer text does
    // not match by prefix. Without the empty test, a node with no uplink would match a parent with
    // no BSSID.
    return a && b && *a && *b && strncasecmp(a, b, 18) == 0;
}
