#include "mesh/node_add.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mesh/common.h"
#include "mesh/re_status.h"
#include "mesh/relist.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "ubus/reply.h"
#include "ubus/ubus_call.h"

namespace {

constexpr char zero_mac[] = "00:00:00:00:00:00";
constexpr int discovery_timeout_ms = 3000;
constexpr uint32_t meshd_timeout_s = 120;
constexpr uint32_t bh_enable_timeout_s = 30;

constexpr msg::policy_entry addnode_policy[] = {
    {"mac", msg::type::string},
    {"locate", msg::type::string},
    {"obssid", msg::type::string},
};
// Indexes into tb, which follows the order of addnode_policy. The assertion catches a differing
// count but not a changed order, so edit both together.
enum { K_MAC, K_LOCATE, K_OBSSID, K_COUNT };
static_assert(std::size(addnode_policy) == K_COUNT);

const char *text_of(json_object *v) { return v ? json_object_get_string(v) : nullptr; }

// The object takes over the new string. value must not be null, as json-c measures its length;
// callers test optional texts first.
void add_text(json_object *obj, const char *key, const char *value) {
    json_object_object_add(obj, key, json_object_new_string(value));
}

// To the RE at ip, or to every RE when ip is null.
int publish_request(mqtt_client *client, const char *method, const char *text, const char *ip) {
    msg::json_ptr env = mqtt_envelope(method, text);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_level = LOG_NOTICE;
    return mqtt_publish_re(client, ip, env.get(), opts);
}

// The add-node reply value.
int32_t add_node(const bus_call &call) {
    json_object *tb[K_COUNT];
    msg::parse_policy(addnode_policy, K_COUNT, call.msg, tb);
    if (!tb[K_MAC] || !tb[K_LOCATE]) {
        VN_LOG(LOG_ERR, "invalid param");
        return -1;
    }
    const char *mac = text_of(tb[K_MAC]);
    const char *locate = text_of(tb[K_LOCATE]);
    // An empty obssid counts as absent: it skips the format check and goes out as zero_mac.
    const char *obssid = tb[K_OBSSID] && *text_of(tb[K_OBSSID]) ? text_of(tb[K_OBSSID]) : nullptr;
    std::string key;
    // mesh_mac_key serves purely as a format check here and key is scratch. bad ends up as the
    // first refused text, mac before obssid, for the log line.
    const char *bad = !mesh_mac_key(mac, &key) ? mac : obssid && !mesh_mac_key(obssid, &key) ? obssid : nullptr;
    if (bad) {
        VN_LOG(LOG_ERR, "invalid mac format: %s\n", bad);
        return -1;
    }
    // Registration comes before publishing, so a node that the status table refuses is never
    // requested from an RE.
    if (re_status_check_add(mac, obssid, RE_STATUS_INIT) != 0) {
        VN_LOG(LOG_ERR, "too many re node this time, try again for %s!", mac);
        return -1;
    }
    if (const re_status_entry *e = re_status_check_get(mac)) {
        // mesh_status_change gets a copy, so it does not depend on the table entry staying
        // unchanged while it runs.
        const re_status_entry copy = *e;
        mesh_status_change(&copy, "init");
    }
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return 0;
    add_text(payload.get(), "mac", mac);
    // locate must be present but may be empty; it then travels as "default".
    add_text(payload.get(), "locate", *locate ? locate : "default");
    add_text(payload.get(), "obssid", obssid ? obssid : zero_mac);
    char ip[16] = "";
    // Only a result of 1 makes ip usable. Otherwise null is passed on, and the request goes to the
    // topic of all REs.
    const int found = cap_check_cur_node_is_mesh_v2_and_get_ip(mac, ip, sizeof ip);
    VN_LOG(LOG_DEBUG, "[relist_action]mesh2_find=%d", found);
    return mqtt_publish_addnode_request(call.client, json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN),
                                        found == 1 ? ip : nullptr);
}

}  // namespace

int vn_handle_addnode(const bus_call &call) { return mesh_reply_ret(call, add_node); }

int mqtt_publish_addnode_request(mqtt_client *client, const char *text, const char *ip) {
    if (!client || !text)
        return -1;
    return publish_request(client, "addnode_request", text, ip && is_ipv4_text(ip) ? ip : nullptr);
}

int mqtt_publish_delnode_request(mqtt_client *client, const char *mac) {
    if (!client || !mac)
        return -1;
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return MQTT_PUBLISH_NOT_SENT;
    add_text(payload.get(), "mac", mac);
    return publish_request(client, "delnode_request",
                           json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN), nullptr);
}

void re_handle_addnode_request(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "blobmsg_parse error");
        return;
    }
    VN_LOG(LOG_NOTICE, "%s\n", payload);
    json_object *tb[K_COUNT];
    msg::parse_policy(addnode_policy, K_COUNT, obj.get(), tb);
    if (!tb[K_MAC] || !tb[K_LOCATE]) {
        VN_LOG(LOG_ERR, "not find node mac and locate in msg!");
        return;
    }
    const char *mac = text_of(tb[K_MAC]);
    const char *locate = text_of(tb[K_LOCATE]);
    // Optional, so null when the field is missing; the uses below test it, unlike mac and locate,
    // which were checked above.
    const char *obssid = text_of(tb[K_OBSSID]);
    // Done before the branch below, so it applies to either way of joining.
    if (cfg.product == 2)
        check_and_enable_bh();
    if (re_check_cur_node_is_mesh_v2(mac) == 1) {
        // Each text is an argument of its own. With locate "default" the command is meshd -m 1 -a
        // MAC -l default; an empty locate leaves out -l and its value together. The vector owns
        // copies, so nothing here points into the parsed message.
        std::vector<std::string> args = {sys_path("/usr/sbin/meshd"), "-m", "1", "-a", mac};
        if (*locate)
            args.insert(args.end(), {"-l", locate});
        if (!worker_start(args, meshd_timeout_s))
            VN_LOG(LOG_ERR, "worker_get() error\n");
        return;
    }
    msg::json_ptr call(json_object_new_object());
    if (!call)
        return;
    add_text(call.get(), "mac", mac);
    add_text(call.get(), "locate", locate);
    if (obssid)
        add_text(call.get(), "obssid", obssid);
    // A failure is logged and goes no further: this handler sends nothing back to the CAP.
    if (ubus_call("orvane-discovery", "add_node", call.get(), discovery_timeout_ms) != 0)
        VN_LOG(LOG_ERR, "ubus call orvane-discovery %s %s %s %s failed!\n", "add_node", mac, locate,
               obssid ? obssid : "null");
}

int re_handle_delnode_request(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "error format: %s\n", payload ? payload : "null");
        return -1;
    }
    json_object *v = nullptr;
    // The type test matters because json_object_get_string would also turn a number or a table
    // into text, which would then go to the daemon as a mac.
    if (!json_object_object_get_ex(obj.get(), "mac", &v) || !json_object_is_type(v, json_type_string)) {
        VN_LOG(LOG_ERR, "error format, no mac found, msg = %s\n", payload);
        return -1;
    }
    // Points into obj, so it is valid while obj lives.
    const char *mac = json_object_get_string(v);
    if (mesh_discovery_del_node(mac) != 0) {
        VN_LOG(LOG_ERR, "ubus call orvane-discovery %s %s failed!\n", "del_node", mac);
        return -1;
    }
    return 0;
}

// Returns 1 when the scan file lists mac with a version below 4. A missing file, an unlisted mac
// or a null one gives 0, which sends the add request to the discovery daemon.
int re_check_cur_node_is_mesh_v2(const char *mac) {
    if (!mac) {
        VN_LOG(LOG_ERR, "mac is null\n");
        return 0;
    }
    FILE *f = fopen(sys_path(ACTIVE_SCAN_FILE).c_str(), "re");
    if (!f)
        return 0;
    int found = 0;
    char line[1400];
    // Stops at the first match. A line longer than 1399 characters arrives in several pieces, each
    // parsed as a line.
    while (!found && fgets(line, sizeof line, f)) {
        relist_entry e;
        relist_parse_scan_line(line, &e);
        VN_LOG(LOG_NOTICE, "mac=%s, lismac=%s, version=%d\n", mac, e.mac, e.mesh_ver);
        // 18 characters cover a 17-character address and its end, so the whole text must match,
        // letter case included. Version 3 matches, version 4 does not.
        if (strncmp(e.mac, mac, 18) == 0 && e.mesh_ver < 4) {
            VN_LOG(LOG_NOTICE, "find mesh2.0 device\n");
            found = 1;
        }
    }
    fclose(f);
    return found;
}

void check_and_enable_bh() {
    // Starts empty, so atoi gives 0 if nothing is written to it, and the command is started.
    char value[64] = "";
    // An option that is not set reads as 0, as the uci tool prints nothing.
    uci_get_option("vessun", "common", "bhap_enable", value, sizeof value);
    if (atoi(value) != 0)
        return;
    // Without a callback task_complete frees the slot, and the command's exit status is not looked
    // at.
    if (!worker_start({sys_path("/usr/sbin/mesh_bh_enable")}, bh_enable_timeout_s))
        VN_LOG(LOG_ERR, "worker_get() error\n");
}

namespace {

// The delete handler's result is dropped by its row, so a failed deletion shows only in the RE's
// log.
constexpr mqtt_method_row rows[] = {
    {"addnode_request", mqtt_role::re, mqtt_gate_mesh_v4, nullptr,
     [](mqtt_inbound &m) { re_handle_addnode_request(m.payload); }},
    {"delnode_request", mqtt_role::re, mqtt_gate_mesh_v4, nullptr,
     [](mqtt_inbound &m) { re_handle_delnode_request(m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"add_node", addnode_policy, std::size(addnode_policy), vn_handle_addnode},
};

}  // namespace

constexpr feature node_add_feature{"node_add", rows, bus_methods, nullptr, nullptr, nullptr};
