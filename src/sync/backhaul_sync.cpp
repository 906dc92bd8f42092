#include "sync/backhaul_sync.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/msg.h"
#include "core/paths.h"
#include "core/worker.h"
#include "mqtt/credentials.h"
#include "mqtt/dispatch.h"
#include "mqtt/publish.h"
#include "mqtt/text.h"
#include "platform/uci.h"
#include "sync/digest.h"
#include "sync/section_text.h"

namespace {

constexpr size_t band_max = 7;
constexpr size_t option_max = 30;
constexpr size_t ifname_max = 15;
// Eight characters, so that "disabled" travels whole.
constexpr size_t mode_max = 8;
// The joined list and the whole text each fit a 512-byte buffer.
constexpr size_t list_max = 511;
constexpr size_t text_max = 511;
// The longest backhaul text the digests are built over; a longer payload is
// not a whitelist.
constexpr size_t payload_max = 8191;
constexpr uint32_t worker_limit_s = 50;

// The backhaul AP interface named by the running backhaul band ("" when
// none is set); nullopt when misc cannot be loaded.
std::optional<std::string> backhaul_ap_iface() {
    char band[band_max + 1] = {};
    if (!orvane_get_bh_band(band, sizeof band) || !band[0])
        strcpy(band, "5g");
    std::string option = truncate_to(std::string("backhaul_") + band + "_ap_iface", option_max);
    uci::context ctx;
    const uci::package *misc = ctx.load("misc");
    if (!misc) {
        VN_LOG(LOG_ERR, "Failed to load misc config");
        return std::nullopt;
    }
    std::string iface;
    for (const uci::section &s : misc->sections) {
        if (s.name != "backhauls")
            continue;
        if (const std::string *v = s.get(option))
            iface = truncate_to(*v, ifname_max);
    }
    return iface;
}

struct whitelist {
    std::string mode;
    std::vector<std::string> macs;
};

// The filter of the first wireless section on iface that carries one. false
// when the wireless package cannot be loaded.
bool read_whitelist(const std::string &iface, whitelist *out) {
    uci::context ctx;
    const uci::package *wireless = ctx.load("wireless");
    if (!wireless) {
        VN_LOG(LOG_ERR, "Failed to load wireless config");
        return false;
    }
    for (const uci::section &s : wireless->sections) {
        const std::string *ifname = s.get("ifname");
        if (s.type != "wifi-iface" || !ifname || *ifname != iface)
            continue;
        const std::string *filter = s.get("macfilter");
        if (!filter)
            break;
        out->mode = truncate_to(*filter, mode_max);
        const uci::option *list = s.find("maclist");
        if (!list || !list->is_list)
            continue;
        size_t joined = 0;  // each value with its ";"
        for (const std::string &mac : list->values) {
            if (joined + mac.size() + 1 > list_max)
                break;
            joined += mac.size() + 1;
            out->macs.push_back(mac);
        }
        break;
    }
    return true;
}

std::string joined(const std::vector<std::string> &macs) {
    std::string s;
    for (const std::string &mac : macs)
        s += mac + ";";
    if (!s.empty())
        s.pop_back();
    return s;
}

// {"policy_5g":MODE,"list_5g":LIST}; addresses that would not fit the
// text are left out from the end of the list, so that it stays whole JSON.
std::string backhaul_text(whitelist w) {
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

constexpr msg::policy_entry access_policy[] = {
    {"policy_2g", msg::type::string},
    {"list_2g", msg::type::string},
    {"policy_5g", msg::type::string},
    {"list_5g", msg::type::string},
};
enum { POLICY_2G, LIST_2G, POLICY_5G, LIST_5G };

}  // namespace

int mqtt_publish_backhaul_whitelist(mqtt_client *client, const char *ip) {
    std::optional<std::string> iface = backhaul_ap_iface();
    whitelist w;
    if (!iface || !read_whitelist(*iface, &w))
        return 0;
    std::string text = backhaul_text(std::move(w));
    msg::json_ptr env = mqtt_envelope("backhaul_access", text.c_str());
    std::string topic = ip ? mqtt_topic_re(ip) : std::string(MQTT_TOPIC_RE_ALL);
    return mqtt_publish_envelope(client, topic.c_str(), env.get());
}

int re_whc_backhaul_access(const char *payload) {
    if (payload && strlen(payload) > payload_max) {
        VN_LOG(LOG_ERR, "%s payload too long (%zu), ignored\n", __func__, strlen(payload));
        return 0;
    }
    msg::json_ptr table = msg::parse(payload ? payload : "");
    json_object *v[std::size(access_policy)] = {};
    msg::parse_policy(access_policy, std::size(access_policy), table.get(), v);
    if (!v[POLICY_5G] || !v[LIST_5G]) {
        VN_LOG(LOG_ERR, "%s out\n", __func__);
        return 0;
    }
    std::vector<std::string> args = {sys_path("/usr/bin/timeout"), "-t", "40", "-s", "9", "/bin/sh",
                                     sys_path("/sbin/vnwhc_backhaul_maclist_reload.sh"),
                                     json_object_get_string(v[LIST_5G]), json_object_get_string(v[POLICY_5G])};
    bool has_2g = v[POLICY_2G] && v[LIST_2G];
    if (has_2g) {
        VN_LOG(LOG_DEBUG, "re_whc_backhaul_access 2g backhaul type:%s maclist:%s\n",
               json_object_get_string(v[POLICY_2G]), json_object_get_string(v[LIST_2G]));
        args.push_back(json_object_get_string(v[LIST_2G]));
        args.push_back(json_object_get_string(v[POLICY_2G]));
    }
    VN_LOG(LOG_DEBUG, "re_whc_backhaul_access 5g backhaul type:%s maclist:%s\n",
           json_object_get_string(v[POLICY_5G]), json_object_get_string(v[LIST_5G]));
    if (!worker_start(args, worker_limit_s, backhaul_maclist_task_complete))
        VN_LOG(LOG_ERR, "tbus worker_get() error\n");
    return 0;
}

void backhaul_maclist_task_complete(loop::process *p, int status) {
    task_complete(p, status);
    if (status == 0)
        return;
    VN_LOG(LOG_ERR, "vnwhc_backhaul_maclist_reload.sh execute failed(ret = %d), rollback md5", status);
    init_backhaul_md5();
}

void mqtt_step_backhaul_md5(mqtt_inbound &m) {
    if (cfg.mesh_version > 1)
        doMd5(m.payload, cfg.backhaul_md5);
}
