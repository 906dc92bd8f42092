#include "topo/topo_answer.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "config/node_table.h"
#include "core/cmd.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/period_scale.h"
#include "core/timers.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/feature_hub.h"
#include "mqtt/publish.h"
#include "sync/description_reconcile.h"
#include "sync/peer_address.h"
#include "topo/announced_mac.h"
#include "topo/neighbor_sync.h"
#include "topo/topo_calc.h"
#include "topo/topo_info.h"
#include "topo/topo_left_out.h"
#include "ubus/reply.h"

namespace {

constexpr int topo_watchdog_ms = 5000;
constexpr int topo_valid_check_ms = 30000;
constexpr size_t topo_text_limit = 8192;
constexpr char re_count_file[] = "/tmp/log/re_count";

ubus_timer topo_sync_data;
ubus_timer topo_valid_data;

enum info_key { I_MAGIC, I_IP, I_TOPO_INFO, I_COUNT };
constexpr msg::policy_entry topo_info_policy[I_COUNT] = {
    {"magic", msg::type::int32}, {"ip", msg::type::string}, {"topo_info", msg::type::string}};

// Payloads of the cycle are JSON objects read with topo_info_policy; false
// for one that is not an object.
bool read_info(const char *payload, msg::json_ptr &obj, json_object *(&tb)[I_COUNT]) {
    // The members in tb are used without references of their own, so the caller has to keep obj
    // alive while it reads them or strings taken from them.
    obj = payload ? msg::parse(payload) : nullptr;
    if (!obj)
        return false;
    msg::parse_policy(topo_info_policy, I_COUNT, obj.get(), tb);
    return true;
}

// Takes over the payload. A null one is reported as not sent, so callers can pass on the result of
// a failed json_object_new_object without a test of their own.
int publish(mqtt_client *client, const std::string &topic, const char *method, msg::json_ptr payload,
            int level) {
    if (!payload)
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr env = mqtt_envelope(method, std::move(payload));
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_level = level;
    return mqtt_publish_envelope(client, topic.c_str(), env.get(), opts);
}

void topo_sync_cb(loop::timer *) { mesh_topo.topo_state = 0; }

void topo_valid_check_cb(loop::timer *t) {
    ubus_timer *rec = VN_CONTAINER_OF(t, ubus_timer, timeout);
    topo_valid_check(rec->client);
    loop::timer_set(t, period_ms(topo_valid_check_ms));
}

// The ip becomes part of the topic and must not be null. The caller lets only valid IPv4 text
// through: "ALL" would turn the topic into the one that addresses every RE.
int mqtt_publish_topo_changed_response(mqtt_client *client, const char *ip) {
    if (!mqtt_is_running(client))
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr env = mqtt_envelope("topo_changed_response", "payload");
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    return mqtt_publish_envelope(client, mqtt_topic_re(ip).c_str(), env.get());
}

int vn_handle_topo_changed(const bus_call &call) {
    int32_t ret = 0;
    if (cfg.is_whc_cap) {
        ret = mqtt_publish_topo_info_request(call.client);
    } else {
        // An answered cycle whose table has not come yet must not count.
        if (topo_run.last_topo_magic != mesh_topo.topo_version)
            mesh_topo.topo_changed = 1;
        mesh_topo.topo_version = 0;
    }
    send_status_reply(call.conn, call.req, "ret", ret);
    return 0;
}

int vn_handle_hop_info(const bus_call &call) {
    int local = -1, max = -1;
    if (!call.conn || !call.req || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
    } else {
        local = topo_run.local_hop;
        max = topo_run.max_hop;
    }
    msg::json_ptr reply(json_object_new_object());
    if (reply && call.conn && call.req) {
        json_object_object_add(reply.get(), "local", json_object_new_int(local));
        json_object_object_add(reply.get(), "max", json_object_new_int(max));
        bus::send_reply(call.conn, call.req, reply.get());
    }
    return 0;
}

constexpr mqtt_method_row rows[] = {
    {"topo_info_request", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_topo_info_request(m.client, m.payload); }},
    {"topo_changed_request", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_topo_changed_request(m.client, m.payload); }},
    {"topo_info_response", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_topo_info_response(m.client, m.payload); }},
    {"mqtt_conn_re", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) {
         json_object *mac = nullptr;
         if (m.payload2 && json_object_object_get_ex(m.payload2, "mac", &mac) && msg::type_of(mac) == msg::type::string)
             announced_mac_note(m.payload, json_object_get_string(mac));
     }},
};

constexpr bus_method_row bus_methods[] = {
    {"topo_changed", nullptr, 0, vn_handle_topo_changed},
    {"hop_info", nullptr, 0, vn_handle_hop_info},
};

void prepare(const feature_context &) {
    if (!cfg.is_whc_cap)
        return;
    timer_make(topo_sync_data, topo_sync_cb);
}

// A description's topology decision, once the CAP's records exist: the
// table to that RE alone, or a collection from all REs, unless the RE's
// version 0 is what the last calculation left it with (a new cycle, run on
// every node, would only leave it out again). The watchdog gives a cycle up
// when an RE never answers.
void on_description(const description_event &e) {
    if (!timer_made(topo_sync_data))
        return;
    if (*e.topo == des_topo::sync_request) {
        mqtt_publish_topo_sync_request(e.client, e.ip);
    } else if (*e.topo == des_topo::collect) {
        if (e.only_re_unknown && topo_left_out_holds(e.index, e.ip)) {
            *e.topo = des_topo::left_out;
            return;
        }
        start_topo_sync_timer();
        mqtt_publish_topo_info_request(e.client);
    }
}

// The slots of silent REs are freed on every CAP, so that made-up senders
// cannot hold the table; the topology follows only with the new scheme.
void start(const feature_context &ctx) {
    if (!cfg.is_whc_cap)
        return;
    ubus_timer *t = timer_make(topo_valid_data, topo_valid_check_cb);
    t->client = ctx.client;
    arm(t, period_ms(topo_valid_check_ms));
}

void stop() {
    timer_drop(topo_sync_data);
    timer_drop(topo_valid_data);
}

}  // namespace

constexpr feature topo_feature{"topo", rows, bus_methods, prepare, start, stop, nullptr, nullptr, on_description};

void start_topo_sync_timer() { arm(timer_made(topo_sync_data), topo_watchdog_ms); }

void cancle_topo_sync_timer() { loop::timer_cancel(&topo_sync_data.timeout); }

int mqtt_publish_topo_info_request(mqtt_client *client) {
    clear_hws_magic_and_hop();
    topo_run.topo_magic = get_random(mesh_topo.topo_version);
    if (!mqtt_is_running(client))
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr payload(json_object_new_object());
    if (payload)
        json_object_object_add(payload.get(), "magic", json_object_new_int(topo_run.topo_magic));
    return publish(client, MQTT_TOPIC_RE_ALL, "topo_info_request", std::move(payload), LOG_NOTICE);
}

void re_handle_topo_info_request(mqtt_client *client, const char *payload) {
    msg::json_ptr obj;
    json_object *tb[I_COUNT] = {};
    if (!read_info(payload, obj, tb)) {
        VN_LOG(LOG_ERR, "topo_info_policy blobmsg_parse error");
        return;
    }
    if (!tb[I_MAGIC]) {
        VN_LOG(LOG_ERR, "Parse failed:no magic");
        return;
    }
    const int magic = json_object_get_int(tb[I_MAGIC]);
    mqtt_publish_topo_info_response(client, magic);
    topo_run.last_topo_magic = magic;
}

int mqtt_publish_topo_info_response(mqtt_client *client, int magic) {
    std::string out(topo_text_limit, '\0');
    if (!get_cmd_result_slow("collect_topo_info.sh 2>/dev/null", out.data(), out.size())) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return MQTT_PUBLISH_NOT_SENT;
    }
    // Cuts the zero padding behind the command's output: 300 characters of text shrink the string
    // from 8192 to 300.
    out.resize(strlen(out.c_str()));
    // Done before the client is checked, so local_topo is refreshed even when the answer cannot be
    // sent; re_handle_topo_sync_request later compares against it.
    if (parse_topo_info(out.c_str(), &local_topo, 1) != 0) {
        VN_LOG(LOG_ERR, "jsonbuf = %s\n", out.c_str());
        return MQTT_PUBLISH_NOT_SENT;
    }
    if (!mqtt_is_running(client))
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr p(json_object_new_object());
    if (p) {
        json_object_object_add(p.get(), "ip", json_object_new_string(cfg.lan_ip));
        json_object_object_add(p.get(), "magic", json_object_new_int(magic));
        json_object_object_add(p.get(), "topo_info", json_object_new_string(out.c_str()));
    }
    return publish(client, mqtt_topic_cap(), "topo_info_response", std::move(p), LOG_DEBUG);
}

int cap_handle_topo_info_response(mqtt_client *client, const char *payload) {
    msg::json_ptr obj;
    json_object *tb[I_COUNT] = {};
    if (!read_info(payload, obj, tb)) {
        VN_LOG(LOG_ERR, "topo_info_policy blobmsg_parse error\n");
        return -1;
    }
    if (!tb[I_IP]) {
        VN_LOG(LOG_ERR, "Parse failed:no ip\n");
        return -1;
    }
    if (!tb[I_MAGIC]) {
        VN_LOG(LOG_ERR, "Parse failed:no magic\n");
        return -1;
    }
    if (!tb[I_TOPO_INFO]) {
        VN_LOG(LOG_ERR, "Parese failed:no topo_info\n");
        return -1;
    }
    const char *ip = json_object_get_string(tb[I_IP]);
    const char *text = json_object_get_string(tb[I_TOPO_INFO]);
    bool all = true, found = false;
    for (hw_node &n : hws) {
        if (!n.used)
            continue;
        if (!found && strcmp(n.ip, ip) == 0) {
            found = true;
            // A refused answer counts as none: the slot keeps what it had.
            topo_info t = n.topo;
            parse_topo_info(text, &t, 0);
            if (announced_mac_allows(ip, t.lan_mac)) {
                n.magic = static_cast<uint32_t>(json_object_get_int(tb[I_MAGIC]));
                n.topo = t;
            }
        }
        if (n.magic != static_cast<uint32_t>(topo_run.topo_magic))
            all = false;
        if (found && !all)
            break;
    }
    hub_topo_answer(topo_answer_event{client, text});
    if (all) {
        VN_LOG(LOG_DEBUG, "ALL RE's topo info complete");
        mesh_topo.topo_state = 2;
        cancle_topo_sync_timer();
        calculate_topo(client);
    }
    return 0;
}

int cap_handle_topo_changed_request(mqtt_client *client, const char *payload) {
    static constexpr msg::policy_entry topo_changed_request_policy[] = {{"ip", msg::type::string}};
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "topo_changed_request_policy blobmsg_parse error\n");
        return -1;
    }
    json_object *tb[1] = {};
    msg::parse_policy(topo_changed_request_policy, 1, obj.get(), tb);
    if (!tb[0]) {
        VN_LOG(LOG_ERR, "Parse failed:no ip\n");
        return -1;
    }
    const char *ip = json_object_get_string(tb[0]);
    in_addr addr{};
    if (inet_pton(AF_INET, ip, &addr) != 1) {
        VN_LOG(LOG_ERR, "inet_pton error, ip=%s\n", ip);
        mqtt_publish_topo_info_request(client);
        return 0;
    }
    // Each request has every RE collect its topology: one a period per RE,
    // as its announcements (the broker holds the address to the sender's).
    static address_throttle requests(std::chrono::seconds(5));
    if (!requests.pass(ntohl(addr.s_addr))) {
        VN_LOG(LOG_DEBUG, "topo_changed_request from %s: asked just now\n", ip);
        return 0;
    }
    mqtt_publish_topo_changed_response(client, ip);
    mqtt_publish_topo_info_request(client);
    return 0;
}

void topo_valid_check(mqtt_client *client) {
    const uint64_t now = static_cast<uint64_t>(timestamp_sec());
    int online = 0;
    bool offline = false;
    for (int i = 0; i < hw_node_max; ++i) {
        hw_node &n = hws[i];
        if (!n.used)
            continue;
        // Unsigned: a last_seen in the future counts as stale too.
        if (now - n.last_seen > period_s(topo_offline_after_s)) {
            n.used = 0;
            if (hw_channel_index == i)
                hw_channel_index = -1;
            VN_LOG(LOG_NOTICE, "Node[%d] %s offline!\n", i, n.ip);
            offline = true;
        } else {
            ++online;
        }
    }
    f_string_int(sys_path(re_count_file).c_str(), online);
    if (offline && cfg.support_new_topo) {
        VN_LOG(LOG_NOTICE, "Offline node is found, to do mqtt_publish_topo_info_request!\n");
        calculate_topo(client);
        mqtt_publish_topo_info_request(client);
    }
}
