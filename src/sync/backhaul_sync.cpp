#include "sync/backhaul_sync.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/credentials.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "mqtt/text.h"
#include "platform/uci.h"
#include "sync/digest.h"
#include "sync/section_text.h"
#include "ubus/status_record.h"

backhaul_sync_record backhaul_sync_state;

namespace {

section_status backhaul_status;

// The REs report it, but the CAP never compares it: the whitelist goes out
// from the push timer of the older meshes and through the relay, never
// because a digest differs.
constexpr settings_section backhaul_section{
    "backhaul",
    {{"backhaul_md5", backhaul_sync_state.backhaul_md5, 4, 2, LOG_ERR, false}, {}},
    false, digest_size,
    init_backhaul_md5, 3,
    nullptr, mqtt_publish_backhaul_whitelist, 0,
    &backhaul_status};

constexpr size_t band_max = 7;
constexpr size_t option_max = 30;
// Eight characters, so that "disabled" travels whole.
constexpr size_t mode_max = 8;
// The joined list and the whole text each fit a 512-byte buffer.
constexpr size_t list_room = 512;
constexpr size_t text_max = 511;
// The longest backhaul text the digests are built over; a longer payload is
// not a whitelist.
constexpr size_t payload_max = 8191;
constexpr uint32_t worker_limit_s = 40;

// misc's option naming the backhaul AP of the running backhaul band.
std::string backhaul_iface_option() {
    // The extra byte holds the terminator. A failed lookup and an empty band both fall back to
    // "5g", giving "backhaul_5g_ap_iface". Even a seven-character band makes 9 + 7 + 9 = 25
    // characters, within option_max.
    char band[band_max + 1] = {};
    if (!orvane_get_bh_band(band, sizeof band) || !band[0])
        strcpy(band, "5g");
    return truncate_to(std::string("backhaul_") + band + "_ap_iface", option_max);
}

constexpr msg::policy_entry access_policy[] = {
    {"policy_2g", msg::type::string},
    {"list_2g", msg::type::string},
    {"policy_5g", msg::type::string},
    {"list_5g", msg::type::string},
};
// Indexes into the parsed values, so the order must match access_policy entry for entry.
enum { POLICY_2G, LIST_2G, POLICY_5G, LIST_5G };

}  // namespace

int mqtt_publish_backhaul_whitelist(mqtt_client *client, const char *ip) {
    backhaul_whitelist w;
    if (!read_backhaul_whitelist(backhaul_iface_option(), mode_max, list_room, &w))
        return 0;
    std::string text = backhaul_text(std::move(w), text_max);
    msg::json_ptr env = mqtt_envelope("backhaul_access", text.c_str());
    return mqtt_publish_re(client, ip, env.get());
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
    std::vector<std::string> args = {"/bin/sh", sys_path("/sbin/vnwhc_backhaul_maclist_reload.sh"),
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
    status_applied(backhaul_section, status);
    if (status == 0)
        return;
    VN_LOG(LOG_ERR, "vnwhc_backhaul_maclist_reload.sh execute failed(ret = %d), rollback md5", status);
    init_backhaul_md5();
}

void mqtt_step_backhaul_md5(mqtt_inbound &m) {
    if (cfg.mesh_version > 1)
        doMd5(m.payload, backhaul_sync_state.backhaul_md5);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"backhaul_access", mqtt_role::re, nullptr, mqtt_step_backhaul_md5,
     [](mqtt_inbound &m) { re_whc_backhaul_access(m.payload); }},
};

}  // namespace

constexpr feature backhaul_sync_feature{"backhaul_sync", rows, {}, nullptr, nullptr, nullptr, &backhaul_section};
