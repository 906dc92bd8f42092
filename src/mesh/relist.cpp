#include "mesh/relist.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mesh/common.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "radio/scan_status.h"
#include "ubus/reply.h"

// The first num elements of list are valid. "update" merely sets num to 0 and leaves the old
// contents, so a slot has to be cleared before it is filled again.
relist_table g_relist{0, relist_max, {}};

namespace {

constexpr char zero_mac[] = "00:00:00:00:00:00";
constexpr int discovery_timeout_ms = 3000;
constexpr uint32_t scan_timeout_s = 10;
// An answer carries at most as many candidates as the CAP can keep.
constexpr size_t answer_max = relist_max;

// The client the active scan's completion answers through.
mqtt_client *g_relist_client = nullptr;
// A worker that cannot run reports its end before worker_start returns: that
// scan never started, so no start and no end are reported for it.
bool scan_starting = false;
bool scan_start_failed = false;

constexpr msg::policy_entry action_policy[] = {{"action", msg::type::string}};
constexpr msg::policy_entry request_policy[] = {{"ip", msg::type::string}, {"scan", msg::type::int32}};

json_object *member(json_object *obj, const char *key, json_type type) {
    json_object *v = nullptr;
    // The result is borrowed from obj and must not be released. json-c also returns false when obj
    // is null or no object, so a stray array element counts as one without members.
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type))
        return nullptr;
    return v;
}

const char *text_member(json_object *obj, const char *key) {
    json_object *v = member(obj, key, json_type_string);
    return v ? json_object_get_string(v) : nullptr;
}

// value must not be null, since json-c takes its length. The new string belongs to obj afterwards.
void add_text(json_object *obj, const char *key, const char *value) {
    json_object_object_add(obj, key, json_object_new_string(value));
}

void add_int(json_object *obj, const char *key, int value) {
    json_object_object_add(obj, key, json_object_new_int(value));
}

msg::json_ptr ask_discovery(const char *method) { return mesh_ask("orvane-discovery", method, discovery_timeout_ms); }

// {"ipaddr": own address, "relist": items} as text, published.
int publish_answer(mqtt_client *client, msg::json_ptr items) {
    msg::json_ptr answer(json_object_new_object());
    if (!answer)
        return MQTT_PUBLISH_NOT_SENT;
    add_text(answer.get(), "ipaddr", cfg.lan_ip);
    // json_object_object_add takes over the reference, so the smart pointer has to give it up;
    // otherwise the array would be freed twice.
    json_object_object_add(answer.get(), "relist", items.release());
    return mqtt_publish_relist_response(client, json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN));
}

// The items of the discovery list the CAP can use.
msg::json_ptr discovery_items(json_object *list) {
    msg::json_ptr items(json_object_new_array());
    json_object *relist = member(list, "relist", json_type_array);
    for (size_t i = 0; items && relist && i < json_object_array_length(relist); ++i) {
        json_object *item = json_object_array_get_idx(relist, i);
        const char *mac = text_member(item, "mac"), *ssid = text_member(item, "ssid");
        const char *model = text_member(item, "model"), *obssid = text_member(item, "obssid");
        json_object *rssi = member(item, "rssi", json_type_int), *ver = member(item, "mesh_ver", json_type_int);
        // These four fields are required; obssid and mesh_ver may be missing. A missing version is
        // sent as 0, stored as 0 by the CAP and shown as 4 by "dump".
        if (!mac || !rssi || !ssid || !model)
            continue;
        // Tested after the field check, so that unusable items do not take up places in the
        // answer.
        if (json_object_array_length(items.get()) == answer_max) {
            VN_LOG_AS(LOG_NOTICE, "re_handle_relist_request", "[relist_action] only %d candidates are sent\n",
                      int(answer_max));
            break;
        }
        json_object *o = json_object_new_object();
        add_text(o, "mac", mac);
        add_int(o, "rssi", json_object_get_int(rssi));
        add_text(o, "ssid", ssid);
        add_text(o, "model", model);
        if (obssid)
            add_text(o, "obssid", obssid);
        add_int(o, "mesh_ver", ver ? json_object_get_int(ver) : 0);
        json_object_array_add(items.get(), o);
    }
    return items;
}

void start_active_scan(mqtt_client *client) {
    // Removes the result of an earlier scan. If the new one writes nothing, the completion finds
    // no file and sends no old candidates.
    unlink(sys_path(ACTIVE_SCAN_FILE).c_str());
    g_relist_client = client;
    // Set only while worker_start runs. When the completion callback sees it, it was called from
    // inside that function, so it records the failed start and reports nothing.
    scan_starting = true;
    scan_start_failed = false;
    const bool claimed =
        worker_start({sys_path("/usr/sbin/mesh_connect.sh"), "meshd_scan"}, scan_timeout_s, work_scan_relist_complete);
    scan_starting = false;
    if (!claimed) {
        VN_LOG_AS(LOG_ERR, "re_handle_relist_request", "worker_get() error\n");
        return;
    }
    // Sent after worker_start has returned without a failed start, so the CAP gets the 1 before
    // the 0 that the completion sends.
    if (!scan_start_failed)
        mqtt_publish_set_re_scan_status(client, 1, RE_SCAN_RELIST);
}

// The SSID identifies a candidate, not its MAC: a node heard by several REs becomes one entry. The
// comparison is exact, including case.
relist_entry *find_by_ssid(const char *ssid) {
    for (int i = 0; i < g_relist.num; ++i)
        if (strcmp(g_relist.list[i].ssid, ssid) == 0)
            return &g_relist.list[i];
    return nullptr;
}

msg::json_ptr dump_list() {
    msg::json_ptr reply(json_object_new_object());
    json_object *list = json_object_new_array();
    if (!reply || !list) {
        // reply releases itself, but list is still a raw pointer here and must be released by
        // hand. json_object_put accepts null.
        json_object_put(list);
        return nullptr;
    }
    for (int i = 0; i < g_relist.num; ++i) {
        const relist_entry &e = g_relist.list[i];
        json_object *o = json_object_new_object();
        add_text(o, "mac", e.mac);
        add_text(o, "ssid", e.ssid);
        add_text(o, "model", e.model);
        add_text(o, "obssid", e.obssid);
        add_int(o, "rssi", e.rssi);
        // 0 stands for a version that was not reported; readers of the dump get 4 instead.
        add_int(o, "mesh_ver", e.mesh_ver ? e.mesh_ver : 4);
        // Left out unless an RE has sent a usable address of its own along with this candidate.
        if (*e.ip)
            add_text(o, "ip", e.ip);
        json_object_array_add(list, o);
    }
    json_object_object_add(reply.get(), "list", list);
    return reply;
}

int32_t any_re_scanning() {
    for (const hw_node &n : hws)
        if (n.used && n.scan_status == 1)
            return 1;
    return 0;
}

void reply_with(const bus_call &call, msg::json_ptr reply) {
    // When the reply could not be built, nothing is sent from here.
    if (reply)
        bus::send_reply(call.conn, call.req, reply.get());
}

void reply_field(const bus_call &call, const char *field, int32_t value) {
    msg::json_ptr reply(json_object_new_object());
    if (reply)
        add_int(reply.get(), field, value);
    reply_with(call, std::move(reply));
}

}  // namespace

void relist_parse_scan_line(const char *line, relist_entry *e) {
    memset(e, 0, sizeof *e);
    if (!line)
        return;
    sscanf(line, "mac=%17[^,], ssid=%32[^,], model=%15[^,], channel=%*d, rssi=%d, obssid=%17[^,], version=%d", e->mac,
           e->ssid, e->model, &e->rssi, e->obssid, &e->mesh_ver);
    if (!*e->obssid)
        sscanf(line, "%*[^v]version=%d", &e->mesh_ver);
}

int vn_handle_relist(const bus_call &call) {
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        send_status_reply(call.conn, call.req, "ret", -1);
        return 0;
    }
    json_object *action = nullptr;
    msg::parse_policy(action_policy, 1, call.msg, &action);
    const char *a = action ? json_object_get_string(action) : nullptr;
    if (!a) {
        VN_LOG(LOG_ERR, "format error");
        send_status_reply(call.conn, call.req, "ret", -1);
    } else if (strcmp(a, "update") == 0) {
        // Emptied before the request goes out, so that the answers fill a fresh list. A "dump"
        // straight afterwards can be empty or incomplete, because the answers come in one by one.
        g_relist.num = 0;
        send_status_reply(call.conn, call.req, "ret", mqtt_publish_relist_request(call.client));
    } else if (strcmp(a, "dump") == 0) {
        reply_with(call, dump_list());
    } else if (strcmp(a, "scan_status") == 0) {
        reply_field(call, "scan_status", any_re_scanning());
    } else {
        send_status_reply(call.conn, call.req, "ret", -1);
    }
    return 0;
}

int mqtt_publish_relist_request(mqtt_client *client) {
    msg::json_ptr payload(json_object_new_object());
    if (!payload) {
        VN_LOG(LOG_ERR, "[relist_action]new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    add_text(payload.get(), "ip", cfg.lan_ip);
    msg::json_ptr env;
    // The payload takes one of two forms: an object with "scan" set to 1, or the JSON as a text
    // without "scan", which asks for no active scan.
    if (cfg.product == 1) {
        add_int(payload.get(), "scan", 1);
        env = mqtt_envelope("relist_request", std::move(payload));
    } else {
        env = mqtt_envelope("relist_request", json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN));
    }
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_prefix = "[relist_action] msg: ";
    // Reduces the publish result to 1 for sent and 0 for anything else; this value becomes "ret"
    // in the bus reply to "update".
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts) == MQTT_PUBLISH_SENT ? 1 : 0;
}

int cap_handle_relist_response(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_NOTICE, "json_tokener_parse failed\n");
        return -1;
    }
    const char *ipaddr = text_member(obj.get(), "ipaddr");
    // The address becomes a topic later on: only a real IPv4 address is kept.
    if (ipaddr && !is_ipv4_text(ipaddr))
        ipaddr = nullptr;
    // An answer without a "relist" array is not an error: the loop does not run and the result is
    // 0.
    json_object *relist = member(obj.get(), "relist", json_type_array);
    for (size_t i = 0; relist && i < json_object_array_length(relist); ++i) {
        json_object *item = json_object_array_get_idx(relist, i);
        const char *mac = text_member(item, "mac"), *ssid = text_member(item, "ssid");
        const char *model = text_member(item, "model"), *obssid = text_member(item, "obssid");
        json_object *rssi = member(item, "rssi", json_type_int), *ver = member(item, "mesh_ver", json_type_int);
        std::string key;
        // An rssi of 0 and an empty SSID make an item unusable, the latter because the SSID is the
        // key for merging. The MAC is only checked here; it is stored as it was sent.
        if (!mac || !mesh_mac_key(mac, &key) || !rssi || json_object_get_int(rssi) == 0 || !ssid || !*ssid || !model)
            continue;
        const int32_t mesh_ver = ver ? json_object_get_int(ver) : 0;
        if (relist_entry *e = find_by_ssid(ssid)) {
            // The strongest signal is kept, so -70 followed by -50 leaves -50. The model is filled
            // in once, while version and address come from the latest answer.
            e->rssi = std::max(e->rssi, json_object_get_int(rssi));
            if (!*e->model && *model)
                copy_text(e->model, model);
            e->mesh_ver = mesh_ver;
            if (ipaddr)
                copy_text(e->ip, ipaddr);
            continue;
        }
        // What was taken over so far stays in the table. The rest of this answer is not looked at,
        // not even items whose SSID is already known.
        if (g_relist.num == g_relist.max_num)
            return -1;
        relist_entry &e = g_relist.list[g_relist.num];
        // The slot may still hold a candidate from before the last "update"; without the reset its
        // ip would survive when this answer has no usable address.
        e = relist_entry{};
        copy_text(e.mac, mac);
        e.rssi = json_object_get_int(rssi);
        copy_text(e.ssid, ssid);
        copy_text(e.model, model);
        // A missing second MAC becomes the all-zero address, which the status table in
        // re_status.cpp treats as not set.
        copy_text(e.obssid, obssid && *obssid ? obssid : zero_mac);
        e.mesh_ver = mesh_ver;
        if (ipaddr)
            copy_text(e.ip, ipaddr);
        // Counted last, when the entry is complete.
        ++g_relist.num;
    }
    return 0;
}

int cap_check_cur_node_is_mesh_v2_and_get_ip(const char *mac, char *ip, size_t size) {
    if (!mac || !ip || size == 0)
        return 0;
    for (int i = 0; i < g_relist.num; ++i) {
        const relist_entry &e = g_relist.list[i];
        VN_LOG(LOG_DEBUG, "g_relist.list[%d].mac=%s version=%d ip=%s\n", i, e.mac, e.mesh_ver, e.ip);
        // 18 characters cover a 17-character MAC and its end, so this is an exact comparison: mac
        // must be spelled as the RE sent it, including case. A version of 0 is unknown and does
        // not count as older.
        if (strncmp(e.mac, mac, 18) == 0 && e.mesh_ver >= 1 && e.mesh_ver <= 3) {
            // 15 is the length of the longest dotted IPv4 address, 255.255.255.255. The smaller of
            // that and size - 1 leaves room for the end of the text. The result can be 1 with an
            // empty ip when no usable address came with the candidate.
            const size_t n = std::min(strlen(e.ip), std::min<size_t>(15, size - 1));
            memcpy(ip, e.ip, n);
            ip[n] = '\0';
            return 1;
        }
    }
    return 0;
}

void re_handle_relist_request(mqtt_client *client, const char *payload) {
    int active_scan = 0;
    if (payload) {
        msg::json_ptr obj = msg::parse(payload);
        if (!obj) {
            VN_LOG(LOG_ERR, "blobmsg_parse failed\n");
            return;
        }
        json_object *tb[2];
        msg::parse_policy(request_policy, 2, obj.get(), tb);
        // Without a payload, or without "scan" in it, active_scan is 0 and the request is answered
        // from the discovery daemon alone.
        active_scan = tb[1] ? json_object_get_int(tb[1]) : 0;
    }
    msg::json_ptr list = ask_discovery("relist");
    // Without an answer from the daemon the request ends here, and no active scan is started
    // either.
    if (!list) {
        VN_LOG(LOG_ERR, "json_tokener_parse failed: %s\n", "no answer from orvane-discovery relist");
        return;
    }
    msg::json_ptr items = discovery_items(list.get());
    // An empty list is not sent, so the CAP cannot tell an RE without candidates from one that did
    // not answer.
    if (items && json_object_array_length(items.get()) > 0)
        publish_answer(client, std::move(items));
    VN_LOG(LOG_DEBUG, "[relist_action] active_scan=%d\n", active_scan);
    if (!active_scan)
        return;
    // The scan has to be both requested and useful: it is skipped when the daemon's status lists
    // no node of an older version.
    const int need = check_relist_include_mesh2();
    VN_LOG(LOG_DEBUG, "[relist_action] need_active_scan=%d\n", need);
    if (need)
        start_active_scan(client);
}

int check_relist_include_mesh2() {
    msg::json_ptr status = ask_discovery("status");
    if (!status) {
        VN_LOG(LOG_ERR, "json_tokener_parse failed: %s\n", "no answer from orvane-discovery status");
        return 0;
    }
    json_object *relist = member(status.get(), "relist", json_type_array);
    for (size_t i = 0; relist && i < json_object_array_length(relist); ++i) {
        json_object *ver = member(json_object_array_get_idx(relist, i), "mesh_ver", json_type_int);
        // A node without a version is passed over, but one that reports 0 counts as older.
        if (ver && json_object_get_int(ver) < 4)
            return 1;
    }
    return 0;
}

void work_scan_relist_complete(loop::process *p, int status) {
    // Called on each path, also for a start that failed. The exit status is not evaluated further
    // here; what gets sent depends on the scan file.
    task_complete(p, status);
    if (scan_starting) {
        scan_start_failed = true;
        return;
    }
    // stop clears the client, so a scan that ends after it reports nothing.
    if (!g_relist_client)
        return;
    // The candidates go out before the end of the scan is reported, so that a CAP which sees the 0
    // has already been sent the results.
    re_update_relist_by_scan(g_relist_client);
    mqtt_publish_set_re_scan_status(g_relist_client, 0, RE_SCAN_RELIST);
}

int re_update_relist_by_scan(mqtt_client *client) {
    FILE *f = fopen(sys_path(ACTIVE_SCAN_FILE).c_str(), "re");
    if (!f)
        return -1;
    msg::json_ptr items(json_object_new_array());
    char line[1400];
    // fgets delivers a line longer than the buffer in pieces. A piece that does not begin with
    // "mac=" parses to an empty mac and is skipped below.
    while (items && fgets(line, sizeof line, f)) {
        relist_entry e;
        relist_parse_scan_line(line, &e);
        VN_LOG(LOG_DEBUG, "[relist_action] mac=%s rssi=%d ssid=%s model=%s obssid=%s version=%d\n", e.mac, e.rssi,
               e.ssid, e.model, e.obssid, e.mesh_ver);
        // A line that names no node would only be dropped by the CAP.
        if (!*e.mac)
            continue;
        // Checked once a further valid candidate is at hand, so the message appears only when
        // something is really left out.
        if (json_object_array_length(items.get()) == answer_max) {
            VN_LOG(LOG_NOTICE, "[relist_action] only %d scanned candidates are sent\n", int(answer_max));
            break;
        }
        json_object *o = json_object_new_object();
        add_text(o, "mac", e.mac);
        add_int(o, "rssi", e.rssi);
        add_text(o, "ssid", e.ssid);
        add_text(o, "model", e.model);
        add_text(o, "obssid", *e.obssid ? e.obssid : zero_mac);
        add_int(o, "mesh_ver", e.mesh_ver);
        json_object_array_add(items.get(), o);
    }
    fclose(f);
    // A scan that found nothing sends no answer. The result is 0 whenever the file could be
    // opened, whether or not the answer was sent.
    if (items && json_object_array_length(items.get()) > 0)
        publish_answer(client, std::move(items));
    return 0;
}

int mqtt_publish_relist_response(mqtt_client *client, const char *text) {
    if (!client || !text)
        return -1;
    msg::json_ptr env = mqtt_envelope("relist_response", text);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get());
}

namespace {

// The payload is passed on only when cfg.product is 2. Other REs get null, which leads to the
// answer from the discovery daemon without an active scan.
constexpr mqtt_method_row rows[] = {
    {"relist_request", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_relist_request(m.client, cfg.product == 2 ? m.payload : nullptr); }},
    {"relist_response", mqtt_role::cap, mqtt_gate_mesh_v4, nullptr,
     [](mqtt_inbound &m) { cap_handle_relist_response(m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"relist", action_policy, std::size(action_policy), vn_handle_relist},
};

// The table is left as it is; clearing the client is enough to silence a scan that is still
// running.
void stop() { g_relist_client = nullptr; }

}  // namespace

// There is no prepare or start step: the table is ready from the beginning, and a scan starts on
// request.
constexpr feature relist_feature{"relist", rows, bus_methods, nullptr, nullptr, stop};
