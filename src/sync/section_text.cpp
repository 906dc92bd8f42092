#include "sync/section_text.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "mqtt/text.h"
#include "platform/uci.h"

namespace {

// Room for the joined list including its terminator: about 110 addresses.
// It also bounds the texts, which are never cut (a cut text is no JSON).
constexpr size_t maclist_size = 2048;
constexpr size_t band_max = 63;
constexpr size_t iface_max = 15;
constexpr size_t policy_max = 7;

// The list's values, each followed by ";" and the last ";" removed; a value
// that would no longer fit ends the list.
std::string join_maclist(const uci::option &maclist) {
    std::string list;
    for (const std::string &mac : maclist.values) {
        if (list.size() + mac.size() + 2 > maclist_size)
            break;
        list += mac;
        list += ';';
    }
    if (!list.empty())
        list.pop_back();
    return list;
}

const uci::option *list_option(const uci::section &s, const char *name) {
    const uci::option *o = s.find(name);
    return o && o->is_list ? o : nullptr;
}

// A package of ctx, or nullptr with the reason logged.
const uci::package *load_package(uci::context &ctx, const char *name) {
    const uci::package *pkg = ctx.load(name);
    if (!pkg)
        VN_LOG(LOG_ERR, "Failed to load %s config", name);
    return pkg;
}

bool is_main_radio(const std::string *ifname) { return ifname && (*ifname == "wl0" || *ifname == "wl1"); }

// The first main-radio filter with a list decides; the walk ends at the
// first interface that is not a main radio with an allow/deny filter.
bool access_filter(int *policy, std::string *list) {
    uci::context ctx;
    const uci::package *wireless = load_package(ctx, "wireless");
    if (!wireless)
        return false;
    for (const uci::section &s : wireless->sections) {
        if (s.type != "wifi-iface")
            continue;
        if (!is_main_radio(s.get("ifname")))
            break;
        const std::string *filter = s.get("macfilter");
        if (!filter || (*filter != "allow" && *filter != "deny"))
            break;
        *policy = *filter == "allow" ? 1 : 2;
        if (const uci::option *maclist = list_option(s, "maclist")) {
            *list = join_maclist(*maclist);
            VN_LOG(LOG_DEBUG, "maclist_str: %s", list->c_str());
            break;
        }
    }
    return true;
}

bool access_auth(int *auth) {
    uci::context ctx;
    const uci::package *devicelist = load_package(ctx, "devicelist");
    if (!devicelist)
        return false;
    const uci::section *settings = devicelist->find("settings");
    const std::string *value = settings ? settings->get("auth") : nullptr;
    *auth = value ? atoi(value->c_str()) : 0;
    return true;
}

// The last value of option among misc's "backhauls" sections, cut to max.
std::string backhauls_option(const uci::package &misc, const std::string &option, size_t max) {
    std::string found;
    for (const uci::section &s : misc.sections) {
        if (s.name != "backhauls")
            continue;
        if (const std::string *v = s.get(option))
            found = truncate_to(*v, max);
    }
    return found;
}

bool backhaul_iface(const char *band, std::string *iface) {
    uci::context ctx;
    const uci::package *misc = load_package(ctx, "misc");
    if (!misc)
        return false;
    std::string bh_band = band ? truncate_to(band, band_max) : backhauls_option(*misc, "backhaul", band_max);
    if (bh_band.empty()) {
        VN_LOG(LOG_ERR, "backhaul not set, return");
        return false;
    }
    *iface = backhauls_option(*misc, "backhaul_" + bh_band + "_ap_iface", iface_max);
    return true;
}

bool backhaul_filter(const std::string &iface, std::string *policy, std::string *list) {
    uci::context ctx;
    const uci::package *wireless = load_package(ctx, "wireless");
    if (!wireless)
        return false;
    for (const uci::section &s : wireless->sections) {
        const std::string *ifname = s.get("ifname");
        if (s.type != "wifi-iface" || !ifname || *ifname != iface)
            continue;
        const std::string *filter = s.get("macfilter");
        if (!filter)
            break;
        *policy = truncate_to(*filter, policy_max);
        if (const uci::option *maclist = list_option(s, "maclist")) {
            *list = join_maclist(*maclist);
            break;
        }
    }
    return true;
}

}  // namespace

void append_json_string(std::string *out, std::string_view value) {
    *out += '"';
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            *out += esc;
        } else {
            *out += c;
        }
    }
    *out += '"';
}

bool build_access_text(std::string *out) {
    int policy = 0;
    int auth = 0;
    std::string list;
    if (!access_filter(&policy, &list) || !access_auth(&auth))
        return false;
    std::string text = "{\"policy\":" + std::to_string(policy) + ",\"list\":";
    append_json_string(&text, list);
    if (auth != 0)
        text += ",\"auth\":" + std::to_string(auth);
    text += '}';
    *out = std::move(text);
    return true;
}

bool build_backhaul_text(std::string *out, const char *band) {
    std::string iface;
    std::string policy;
    std::string list;
    if (!backhaul_iface(band, &iface) || !backhaul_filter(iface, &policy, &list))
        return false;
    std::string text = "{\"policy_5g\":";
    append_json_string(&text, policy);
    text += ",\"list_5g\":";
    append_json_string(&text, list);
    text += '}';
    *out = std::move(text);
    return true;
}
