#include "services/relay_events.h"

#include <ctime>
#include <iterator>
#include <string>

#include <json-c/json.h>

#include "config/config.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "mqtt/text.h"
#include "ubus/reply.h"

namespace {

constexpr size_t device_id_max = 39;

// Time limits of the workers, in seconds: the worker pool kills each program
// (and what it started) at its limit.
constexpr uint32_t smart_limit_s = 5;
constexpr uint32_t common_push_limit_s = 5;
constexpr uint32_t log_upload_limit_s = 90;
constexpr uint32_t gw_update_limit_s = 60;
constexpr uint32_t action_limit_s = 20;
constexpr uint32_t restore_limit_s = 5;

constexpr msg::policy_entry msg_string_policy[] = {{"msg", msg::type::string}};
constexpr msg::policy_entry msg_table_policy[] = {{"msg", msg::type::table}};
constexpr msg::policy_entry common_set_policy[] = {
    {"log_upload", msg::type::string}, {"newgw", msg::type::string}, {"action", msg::type::string}};

// The text belongs to o: it is valid only while o lives and until o is changed or turned into text
// again.
const char *json_text(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// Takes the envelope over and frees it on return, whether or not it was published.
int publish_to_all(mqtt_client *client, msg::json_ptr env, int qos) {
    mqtt_publish_opts opts;
    opts.qos = qos;
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts);
}

// "common-log-<device id>-<seconds since the epoch>".
std::string log_upload_key() {
    char id[device_id_max + 1] = "";
    if (!uci_get_option("messaging", "deviceInfo", "DEVICE_ID", id, sizeof id) || !id[0]) {
        VN_LOG(LOG_ERR, " get devid error! \n");
        // The key is built even without an id: at second 1000, id "A1" gives "common-log-A1-1000"
        // and a missing one "common-log--1000".
        id[0] = '\0';
    }
    return "common-log-" + std::string(id) + "-" + std::to_string(long(time(nullptr)));
}

// smart_sync gets the parsed payload because it looks for a member in it; common_push and
// common_set get the payload as text, and restore needs no content.
constexpr mqtt_method_row rows[] = {
    {"smart_sync", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &m) { vn_handle_whc_smart_msg(m.payload_json); }},
    {"common_push", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_common_push(m.payload); }},
    {"common_set", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { vn_handle_whc_client_common_set_api(m.payload); }},
    {"restore", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &) { re_handle_restore(); }},
};

constexpr bus_method_row bus_methods[] = {
    {"send_smart", msg_string_policy, std::size(msg_string_policy), vn_handle_send_smart},
    {"restore", nullptr, 0, vn_handle_restore},
    {"whc_common_push", msg_table_policy, std::size(msg_table_policy), vn_handle_whc_common_push},
};

}  // namespace

constexpr feature relay_events_feature{"relay_events", rows, bus_methods, nullptr, nullptr, nullptr};

int mqtt_publish_smart_sync(mqtt_client *client, const char *method, const char *text) {
    msg::json_ptr payload(json_object_new_object());
    if (!payload || json_object_object_add(payload.get(), "msg", json_object_new_string(text)) != 0)
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr env = mqtt_envelope(method, std::move(payload));
    return env ? publish_to_all(client, std::move(env), 0) : MQTT_PUBLISH_NOT_SENT;
}

// Unlike the smart message, the text is not put under a "msg" member; it becomes the payload
// itself.
int mq_mqtt_publish_common_push(mqtt_client *client, const char *method, const char *text) {
    msg::json_ptr env = mqtt_envelope(method, text);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    std::string topic = mqtt_topic_cap();
    return mqtt_publish_envelope(client, topic.c_str(), env.get());
}

int mqtt_publish_restore(mqtt_client *client) {
    // Checked here and not in the bus handler, so a call on any other node sends nothing and
    // vn_handle_restore reports that as its "ret".
    if (!cfg.is_whc_cap)
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr env = mqtt_envelope("restore", "restore");
    return env ? publish_to_all(client, std::move(env), 1) : MQTT_PUBLISH_NOT_SENT;
}

// A missing "msg" fails the bus call itself, while a bad length is a successful call with "ret"
// -1. The limit counts bytes and is inclusive: 1000 pass, 1001 are refused.
int vn_handle_send_smart(const bus_call &call) {
    json_object *args[std::size(msg_string_policy)];
    msg::parse_policy(msg_string_policy, std::size(msg_string_policy), call.msg, args);
    if (!args[0])
        return bus::STATUS_INVALID_ARGUMENT;
    const char *text = json_object_get_string(args[0]);
    size_t len = json_object_get_string_len(args[0]);
    VN_LOG(LOG_ERR, "get smart_msg = %s .\n", text);
    if (len == 0 || len > SMART_MSG_MAX) {
        VN_LOG(LOG_ERR, "get smart_msg  len= %d, jump .\n", int(len));
        send_status_reply(call.conn, call.req, "ret", -1);
        return 0;
    }
    // Passed on is what counts here; the REs' side is fire-and-forget.
    mqtt_publish_smart_sync(call.client, "smart_sync", text);
    send_status_reply(call.conn, call.req, "ret", 0);
    return 0;
}

int vn_handle_restore(const bus_call &call) {
    VN_LOG(LOG_ERR, " publish restore to re!");
    // Here "ret" is the publish result, so 1 means sent and 0 not sent, whereas send_smart answers
    // 0 for accepted.
    send_status_reply(call.conn, call.req, "ret", mqtt_publish_restore(call.client));
    return 0;
}

int vn_handle_whc_common_push(const bus_call &call) {
    json_object *args[std::size(msg_table_policy)];
    msg::parse_policy(msg_table_policy, std::size(msg_table_policy), call.msg, args);
    if (!args[0])
        return bus::STATUS_INVALID_ARGUMENT;
    // Serialises the whole call, not just the table that was checked: {"msg":{"a":1}} travels with
    // its "msg" wrapper. args[0] only proves that the table is there.
    const char *text = json_text(call.msg);
    VN_LOG(LOG_ERR, " RE whc_common_push date=%s  \n", text);
    // The caller learns from the status alone whether the push left.
    if (mq_mqtt_publish_common_push(call.client, "common_push", text) != MQTT_PUBLISH_SENT)
        return bus::STATUS_UNKNOWN_ERROR;
    return bus::STATUS_OK;
}

void vn_handle_whc_smart_msg(json_object *payload) {
    VN_LOG(LOG_DEBUG, " %s recv method smart_msg !\n", __func__);
    const char *result = "success";
    if (!json_object_is_type(payload, json_type_object)) {
        result = "whc_client_smart_policy blobmsg_parse error";
    } else {
        json_object *args[std::size(msg_string_policy)];
        msg::parse_policy(msg_string_policy, std::size(msg_string_policy), payload, args);
        if (!args[0]) {
            result = "parse param failed";
        } else {
            const char *text = json_object_get_string(args[0]);
            VN_LOG(LOG_DEBUG, " RE get smart msg: %s \n", text);
            if (!worker_start({"thrifttunnel", "2", text}, smart_limit_s))
                result = "worker_get() error\n";
        }
    }
    VN_LOG(LOG_DEBUG, " %s resm: %s !\n", __func__, result);
}

void cap_whc_common_push(const char *text) {
    VN_LOG(LOG_DEBUG, " %s get in %s!\n", __func__, "common_push");
    std::string push = truncate_to(text ? text : "", COMMON_PUSH_MAX);
    VN_LOG(LOG_ERR, "recv common_push from RE %s  \n", push.c_str());
    if (!worker_start({"/bin/sh", sys_path("/sbin/cap_whc_common_push.sh"), push}, common_push_limit_s))
        VN_LOG(LOG_ERR, "tbus worker_get() error\n");
}

void vn_handle_whc_client_common_set_api(const char *text) {
    VN_LOG(LOG_DEBUG, " %s get in %s!\n", __func__, "common_set");
    msg::json_ptr set = msg::parse(text ? text : "");
    if (!set) {
        VN_LOG(LOG_DEBUG, " action:.....................\n");
        return;
    }
    json_object *args[std::size(common_set_policy)];
    msg::parse_policy(common_set_policy, std::size(common_set_policy), set.get(), args);
    if (args[0]) {
        VN_LOG(LOG_DEBUG, " %s get log upload key on cap[nouse]: %s \n", __func__, json_object_get_string(args[0]));
        std::string key = log_upload_key();
        VN_LOG(LOG_DEBUG, " %s get log upload key: %s \n", __func__, key.c_str());
        worker_start({"/usr/bin/lua", sys_path("/usr/sbin/syslog_upload.lua"), key}, log_upload_limit_s);
    } else if (args[1]) {
        const char *gw = json_object_get_string(args[1]);
        VN_LOG(LOG_DEBUG, " %s get new gateway update notify on cap: %s \n", __func__, gw);
        worker_start({"/bin/sh", sys_path("/sbin/vnwhc_gw_update.sh"), gw}, gw_update_limit_s);
    } else if (args[2]) {
        const char *action = json_object_get_string(args[2]);
        VN_LOG(LOG_DEBUG, " get common action msg: %s \n", action);
        worker_start({"/bin/sh", sys_path("/sbin/re_do_action_common_api.sh"), action}, action_limit_s);
    }
}

void re_handle_restore() { worker_start({sys_path("/sbin/re_restore.sh")}, restore_limit_s); }
