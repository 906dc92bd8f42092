#include "sync/section_text.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log.h"
#include "mqtt/text.h"
#include "platform/uci.h"

namespace {

// Room for a digest's joined list including its terminator: about 110
// addresses. It also bounds the texts, which are never cut (a cut text is no
// JSON).
constexpr size_t maclist_size = 2048;
constexpr size_t band_max = 63;
constexpr size_t iface_max = 15;
constexpr size_t digest_mode_max = 7;
constexpr size_t digest_text_max = 8191;

// The list's values that fit in room bytes once each is followed by ";" and
// the last ";" is replaced by the terminator; a value that would no longer
// fit ends the list.
std::vector<std::string> fitting_macs(const uci::option &maclist, size_t room) {
    std::vector<std::string> macs;
    size_t used = 0;
    for (const std::string &mac : maclist.values) {
        if (used + mac.size() + 2 > room)
            break;
        used += mac.size() + 1;
        macs.push_back(mac);
    }
    return macs;
}

std::string joined(const std::vector<std::string> &macs) {
    std::string list;
    for (const std::string &mac : macs) {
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
            *list = joined(fitting_macs(*maclist, maclist_size));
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

}  // namespace

bool read_backhaul_whitelist(const std::string &iface_option, size_t mode_max, size_t list_room,
                             backhaul_whitelist *out) {
    uci::context ctx;
    const uci::package *misc = load_package(ctx, "misc");
    if (!misc)
        return false;
    const std::string iface = backhauls_option(*misc, iface_option, iface_max);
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
        out->mode = truncate_to(*filter, mode_max);
        if (const uci::option *maclist = list_option(s, "maclist")) {
            out->macs = fitting_macs(*maclist, list_room);
            break;
        }
    }
    return true;
}

std::string backhaul_text(backhaul_whitelist w, size_t text_max) {
    for (;;) {
        std::string text = "{\"policy_5g\":";
        append_json_string(&text, w.mode);
        text += ",\"list_5g\":";
        append_json_string(&text, joined(w.macs));
        text += '}';
        if (text.size() <= text_max || w.macs.empty())
            return text;
        w.macs.pop_back();
    }
}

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

bool build_access_text(std::string *out, bool with_auth) {
    int policy = 0;
    int auth = 0;
    std::string list;
    if (!access_filter(&policy, &list) || (with_auth && !access_auth(&auth)))
        return false;
    std::string text = "{\"policy\":" + std::to_string(policy) + ",\"list\":";
    append_json_string(&text, list);
    if (auth != 0)
        text += ",\"auth\":" + std::to_string(auth);
    text += '}';
    *out = std::move(text);
    return true;
}

bool build_backhaul_text(std::string *out) {
    std::string band;
    {
        uci::context ctx;
        const uci::package *misc = load_package(ctx, "misc");
        if (!misc)
            return false;
        band = backhauls_option(*misc, "backhaul", band_max);
    }
    if (band.empty()) {
        VN_LOG(LOG_ERR, "backhaul not set, return");
        return false;
    }
    // The firmware names this option "backhual_..."; the sender looks up
    // "backhaul_..." (the controller reports this digest but never compares it).
    backhaul_whitelist w;
    if (!read_backhaul_whitelist("backhual_" + band + "_ap_iface", digest_mode_max, maclist_size, &w))
        return false;
    *out = backhaul_text(std::move(w), digest_text_max);
    return true;
}
