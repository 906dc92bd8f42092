#include "sync/access_sync.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "platform/uci.h"
#include "sync/digest.h"
#include "sync/section_text.h"
#include "ubus/status_record.h"

access_sync_record access_sync_state;

namespace {

section_status access_status;

// Compared on 32 characters, the length of a whole digest.
constexpr settings_section access_section{
    "access",
    {{"access_md5", access_sync_state.access_md5, 3, 3, LOG_ERR, false}, {}},
    true, 32,
    init_access_md5, 2,
    nullptr, mqtt_publish_access, 1,
    &access_status};

// Helpers that carry out steps of checkMacList() log under its name.
constexpr char log_owner[] = "checkMacList";

constexpr uint32_t reload_limit_s = 40;
constexpr size_t access_text_max = 8191;
// Shorter than one MAC address ("xx:xx:xx:xx:xx:xx"): no list at all.
constexpr size_t min_list_len = 17;

enum { POLICY, LIST, LEVEL, AUTH };
constexpr msg::policy_entry access_policy[] = {
    {"policy", msg::type::int32},
    {"list", msg::type::string},
    {"level", msg::type::int32},
    {"auth", msg::type::int32},
};

bool same_name(const char *cfg_name, const std::string &ifname) { return cfg_name[0] && ifname == cfg_name; }

bool is_fh_ap_ifname(const std::string &ifname) {
    for (const char *name : {cfg.ifname_2G, cfg.ifname_5G, cfg.ifname_5GH, cfg.wifi5_bk_2G, cfg.wifi5_bk_5G,
                             cfg.ifname_mlo_2G, cfg.ifname_mlo_5G})
        if (same_name(name, ifname))
            return true;
    return false;
}

bool is_guest_ifname(const std::string &ifname) {
    return cfg.mesh_guest && (same_name(cfg.ifname_guest_2G, ifname) || same_name(cfg.ifname_guest_5G, ifname));
}

// An access-point interface that carries the list, and what it must carry.
struct target {
    std::string section, ifname, mode;
    bool guest;
};

// The considered interfaces of wireless, in file order; sections of other
// types, interfaces and modes (a backhaul client has mode "sta") are skipped.
std::vector<target> considered(const uci::package &wireless) {
    std::vector<target> out;
    for (const uci::section &s : wireless.sections) {
        if (s.type != "wifi-iface")
            continue;
        const std::string *ifname = s.get("ifname");
        const std::string *mode = s.get("mode");
        if (!ifname || !mode) {
            VN_LOG(LOG_DEBUG, "skip iface %s: no ifname or mode\n", s.name.c_str());
            continue;
        }
        // A name configured for both uses counts as guest: the guest
        // network never runs an allow list.
        bool guest = is_guest_ifname(*ifname);
        if ((!guest && !is_fh_ap_ifname(*ifname)) || mode->compare(0, 2, "ap") != 0) {
            VN_LOG(LOG_DEBUG, "skip iface %s: ifname %s mode %s\n", s.name.c_str(), ifname->c_str(), mode->c_str());
            continue;
        }
        out.push_back({s.name, *ifname, *mode, guest});
    }
    return out;
}

const char *wanted_filter(int policy, bool guest) {
    if (policy == 2)
        return "deny";
    if (policy == 1 && !guest)
        return "allow";
    return "disabled";
}

// "xx:xx:xx:xx:xx:xx" in hex digits of either case: the form of a maclist
// item, which the driver's scripts read.
bool mac_form(std::string_view s) {
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (i % 3 == 2 ? s[i] != ':' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// The MACs an interface carries under policy: none on a guest interface
// with an allow policy or for a list without one full address; empty items
// (a trailing ";") are no address, and an item of another form is left out.
std::vector<std::string> wanted_list(int policy, const char *list, bool guest) {
    std::vector<std::string> items;
    if ((guest && policy == 1) || strlen(list) < min_list_len)
        return items;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t end = std::min(rest.find(';'), rest.size());
        std::string_view item = rest.substr(0, end);
        if (mac_form(item))
            items.emplace_back(item);
        else if (end > 0)
            VN_LOG(LOG_WARNING, "maclist item %.*s is no MAC address, left out\n",
                   int(std::min<size_t>(item.size(), 64)), item.data());
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return items;
}

// What the considered interfaces held before a rewrite, to be put back when
// the reload fails: the RE then reports its old lists, and the CAP's next
// send rewrites and reloads again.
struct saved_iface {
    std::string section;
    std::optional<std::string> filter;
    std::vector<std::string> macs;
};

// Taken before the first of the rewrites whose reloads still run: the last
// lists that reloaded.
std::vector<saved_iface> before_reload;
int reloads_running = 0;

std::vector<saved_iface> saved_lists(const uci::package &wireless) {
    std::vector<saved_iface> out;
    for (const target &t : considered(wireless)) {
        const uci::section *s = wireless.find(t.section);
        saved_iface saved;
        saved.section = t.section;
        if (const std::string *f = s->get("macfilter"))
            saved.filter = *f;
        if (const uci::option *o = s->find("maclist"))
            saved.macs = o->values;
        out.push_back(std::move(saved));
    }
    return out;
}

void restore_lists(const std::vector<saved_iface> &saved) {
    uci::context ctx;
    if (!ctx.load("wireless")) {
        VN_LOG(LOG_ERR, "restore maclist: Failed to load wireless config: %s\n", ctx.error().c_str());
        return;
    }
    for (const saved_iface &i : saved) {
        if (i.filter)
            ctx.set("wireless", i.section, "macfilter", *i.filter);
        else
            ctx.del("wireless", i.section, "macfilter");
        ctx.del("wireless", i.section, "maclist");
        for (const std::string &mac : i.macs)
            ctx.add_list("wireless", i.section, "maclist", mac);
    }
    if (ctx.commit("wireless") != 0)
        VN_LOG(LOG_ERR, "restore maclist: commit wireless: %s\n", ctx.error().c_str());
}

bool list_differs(const uci::option *current, std::vector<std::string> wanted) {
    if (!current) {
        VN_LOG_AS(LOG_DEBUG, log_owner, " option maclist is null \n");
        if (wanted.empty())
            return false;
        VN_LOG_AS(LOG_DEBUG, log_owner, " got new maclist! \n");
        return true;
    }
    std::vector<std::string> have = current->values;
    for (const std::string &mac : have)
        VN_LOG_AS(LOG_DEBUG, log_owner, "   cur maclist foreach %s \n", mac.c_str());
    VN_LOG_AS(LOG_DEBUG, log_owner, "   cur maclist cnt %d \n", int(have.size()));
    // Each received address takes one current value: the same addresses in
    // another order agree, a repeated address does not stand in for another.
    for (const std::string &mac : wanted) {
        VN_LOG_AS(LOG_DEBUG, log_owner, "get one of macList:%s\n", mac.c_str());
        auto it = std::find(have.begin(), have.end(), mac);
        if (it == have.end()) {
            VN_LOG_AS(LOG_DEBUG, log_owner, " %s not find in cfg! \n", mac.c_str());
            return true;
        }
        have.erase(it);
    }
    if (!have.empty()) {
        VN_LOG_AS(LOG_DEBUG, log_owner, " maclist cnt change, %d -> %d! \n", int(current->values.size()),
                  int(wanted.size()));
        return true;
    }
    return false;
}

int uci_set_devicelist(const char *option, int value) {
    return uci_set_option("uci_set_devicelist", "devicelist", "settings", option, std::to_string(value));
}

// The lists as they were before, and their digest again, so that the CAP
// sends its list once more.
void rollback_access_md5() {
    restore_lists(before_reload);
    init_access_md5();
}

void take_lists_before_rewrite() {
    if (reloads_running > 0)
        return;
    uci::context ctx;
    const uci::package *wireless = ctx.load("wireless");
    before_reload = wireless ? saved_lists(*wireless) : std::vector<saved_iface>{};
}

}  // namespace

int mqtt_publish_access(mqtt_client *client, const char *ip) {
    std::string text;
    // Older meshes know no authorisation switch.
    if (!build_access_text(&text, cfg.mesh_version > 1))
        return 0;
    if (!mqtt_is_running(client))
        return 0;
    msg::json_ptr envelope = mqtt_envelope("access", text.c_str());
    const char *json = envelope ? json_object_to_json_string_ext(envelope.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
    if (!json)
        return 0;
    VN_LOG(LOG_DEBUG, "jsonbuf len: %d", int(strlen(json)));
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_re(client, ip, envelope.get(), opts);
}

int re_whc_access(const char *payload) {
    // The CAP's access text is at most 8191 bytes: a longer one is no list
    // of the mesh, and would cost the RE its memory and flash.
    if (payload && strlen(payload) > access_text_max) {
        VN_LOG(LOG_ERR, "%s payload too long (%zu), ignored\n", __func__, strlen(payload));
        init_access_md5();
        return 0;
    }
    msg::json_ptr table = msg::parse(payload ? payload : "");
    json_object *v[std::size(access_policy)] = {};
    msg::parse_policy(access_policy, std::size(access_policy), table.get(), v);
    if (!v[POLICY] || !v[LIST]) {
        VN_LOG(LOG_ERR, "notice_tbus_device_maclist func:%s out\n", __func__);
        return 0;
    }
    int policy = json_object_get_int(v[POLICY]);
    const char *list = json_object_get_string(v[LIST]);
    VN_LOG(LOG_DEBUG, "notice_tbus_device_maclist type:%d maclist:%s\n", policy, list);
    if (v[LEVEL]) {
        int level = json_object_get_int(v[LEVEL]);
        VN_LOG(LOG_DEBUG, "vn_handle_macList_desc level:%d \n", level);
        if (uci_set_devicelist_level(level) != 0)
            VN_LOG(LOG_ERR, " uci_set_devicelist_level() error\n");
    }
    if (v[AUTH]) {
        int auth = json_object_get_int(v[AUTH]);
        VN_LOG(LOG_DEBUG, "vn_handle_macList_desc auth:%d \n", auth);
        if (uci_set_devicelist_auth(auth) != 0)
            VN_LOG(LOG_ERR, " uci_set_devicelist_auth() error\n");
    }
    if (!checkMacList(policy, list))
        return 0;
    VN_LOG(LOG_ERR, " maclist %s change! \n", "DO");
    take_lists_before_rewrite();
    delMacList();
    setMacList(policy, list);
    if (!worker_start({"/bin/sh", sys_path("/sbin/vnwhc_maclist_reload.sh")}, reload_limit_s, whc_access_task_complete)) {
        VN_LOG(LOG_ERR, "tbus worker_get() error\n");
        rollback_access_md5();
        return 0;
    }
    ++reloads_running;
    return 0;
}

bool checkMacList(int policy, const char *list) {
    if (!list)
        return false;
    uci::context ctx;
    const uci::package *wireless = ctx.load("wireless");
    if (!wireless) {
        VN_LOG(LOG_ERR, "checkMacList: Failed to load wireless config: %s\n", ctx.error().c_str());
        return false;
    }
    for (const target &t : considered(*wireless)) {
        const uci::section *s = wireless->find(t.section);
        const std::string *filter = s->get("macfilter");
        const char *current = filter ? filter->c_str() : "disabled";
        const char *wanted = wanted_filter(policy, t.guest);
        if (strcmp(current, wanted) != 0) {
            VN_LOG(LOG_DEBUG, "option macfliter %s -> %s ,changed! \n", current, wanted);
            return true;
        }
        VN_LOG(LOG_DEBUG, "option macfliter %s NOT change! \n", current);
        if (list_differs(s->find("maclist"), wanted_list(policy, list, t.guest)))
            return true;
    }
    VN_LOG(LOG_DEBUG, " maclist %s change! \n", "NOT");
    return false;
}

void delMacList() {
    VN_LOG(LOG_DEBUG, "del_maclist_info\n");
    uci::context ctx;
    const uci::package *wireless = ctx.load("wireless");
    if (!wireless) {
        VN_LOG(LOG_ERR, "delMacList: Failed to load wireless config: %s\n", ctx.error().c_str());
        return;
    }
    // Collected first: the changes below rewrite the loaded package.
    std::vector<std::string> filters, lists;
    for (const target &t : considered(*wireless)) {
        const uci::section *s = wireless->find(t.section);
        if (s->find("macfilter"))
            filters.push_back(t.section);
        if (s->find("maclist"))
            lists.push_back(t.section);
    }
    for (const std::string &name : filters) {
        VN_LOG(LOG_DEBUG, "%s macfilter -> disabled\n", name.c_str());
        ctx.set("wireless", name, "macfilter", "disabled");
    }
    for (const std::string &name : lists) {
        VN_LOG(LOG_DEBUG, "%s maclist deleted\n", name.c_str());
        ctx.del("wireless", name, "maclist");
    }
    if (ctx.commit("wireless") != 0)
        VN_LOG(LOG_ERR, "delMacList: commit wireless: %s\n", ctx.error().c_str());
}

void setMacList(int policy, const char *list) {
    if (!list)
        return;
    uci::context ctx;
    const uci::package *wireless = ctx.load("wireless");
    if (!wireless) {
        VN_LOG(LOG_ERR, "setMacList: Failed to load wireless config: %s\n", ctx.error().c_str());
        return;
    }
    // Collected first: the changes below rewrite the loaded package.
    for (const target &t : considered(*wireless)) {
        VN_LOG(LOG_DEBUG, "get option of wireless iface mode:%s ifname:%s name:%s,will set list\n", t.mode.c_str(),
               t.ifname.c_str(), t.section.c_str());
        ctx.set("wireless", t.section, "macfilter", wanted_filter(policy, t.guest));
        for (const std::string &mac : wanted_list(policy, list, t.guest)) {
            VN_LOG(LOG_DEBUG, "get one of macList:%s\n", mac.c_str());
            ctx.add_list("wireless", t.section, "maclist", mac);
        }
    }
    if (ctx.commit("wireless") != 0)
        VN_LOG(LOG_ERR, "setMacList: commit wireless: %s\n", ctx.error().c_str());
}

int uci_set_devicelist_level(int value) {
    VN_LOG(LOG_DEBUG, " ==== set devicelist level:%d\n", value);
    return uci_set_devicelist("level", value);
}

int uci_set_devicelist_auth(int value) {
    VN_LOG(LOG_DEBUG, " ==== set devicelist auth:%d \n", value);
    return uci_set_devicelist("auth", value);
}

void whc_access_task_complete(loop::process *p, int status) {
    task_complete(p, status);
    status_applied(access_section, status);
    if (reloads_running > 0)
        --reloads_running;
    if (status != 0) {
        VN_LOG(LOG_ERR, "vnwhc_maclist_reload.sh execute failed(ret = %d), rollback md5", status);
        rollback_access_md5();
    }
    if (reloads_running == 0)
        before_reload.clear();
}

void mqtt_step_access_md5(mqtt_inbound &m) {
    if (cfg.mesh_version > 1)
        doMd5(m.payload, access_sync_state.access_md5);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"access", mqtt_role::re, nullptr, mqtt_step_access_md5, [](mqtt_inbound &m) { re_whc_access(m.payload); }},
};

}  // namespace

constexpr feature access_sync_feature{"access_sync", rows, {}, nullptr, nullptr, nullptr, &access_section};
