#include "sync/quire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/fixed_text.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/helpers.h"
#include "core/line_file.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/period_scale.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "platform/uci.h"
#include "config/node_table.h"
#include "sync/report_loop.h"

namespace {

// Helpers that carry out steps of vn_handle_whc_quire() log under its name.
constexpr char log_owner[] = "vn_handle_whc_quire";

constexpr char quire_method[] = "whc_quire";
constexpr char response_method[] = "quire_response";
// What the log shows in place of a password.
constexpr char password_mask[] = "*********";
// The answers reach the collection file meanwhile; the push script reads them.
constexpr auto answer_wait = std::chrono::milliseconds(5000);
// An answer is a few hundred bytes; the file (in RAM) holds one per RE of
// the query with room to spare, whatever a member sends.
constexpr size_t answer_max = 4096;
constexpr size_t collection_max = 2 * hw_node_max * answer_max;
// The CAP's fields for what the query carries.
constexpr size_t devid_field = 50;
constexpr size_t password_field = 100;

// The node's encryption mode; 0 when the tool cannot be run.
int encrypt_mode() {
    char buf[12] = "";
    const std::string cmd = sys_path("/usr/sbin/check_encrypt_mode.lua") + " 2>>/dev/null";
    if (!get_cmd_result(cmd.c_str(), buf, sizeof buf))
        return 0;
    return atoi(buf);
}

bool add_text(json_object *obj, const char *key, const char *value) {
    json_object *v = json_object_new_string(value);
    if (!v)
        return false;
    if (json_object_object_add(obj, key, v) != 0) {
        json_object_put(v);
        return false;
    }
    return true;
}

// The query's payload; pw256 is only carried in encryption mode 1.
msg::json_ptr quire_payload(const char *devid, const char *pw, const char *pw256) {
    msg::json_ptr obj(json_object_new_object());
    if (!obj || !add_text(obj.get(), "cap_devid", devid) || !add_text(obj.get(), "webpasswd", pw) ||
        (pw256 && !add_text(obj.get(), "webpasswd256", pw256)))
        return nullptr;
    return obj;
}

// One UCI change of a package, committed at once, with a context of its own.
// Values may be passwords: failures name the option, never the value.
class uci_change {
public:
    explicit uci_change(const char *pkg) : pkg_(pkg) {}
    bool set(const char *sec, const char *opt, const char *value) {
        if (ctx_.set(pkg_, sec, opt, value) == 0)
            return true;
        VN_LOG(LOG_ERR, " uci set %s.%s.%s failed: %s\n", pkg_, sec, opt, ctx_.error().c_str());
        return false;
    }
    bool del_section(const char *sec) {
        if (ctx_.del(pkg_, sec) == 0)
            return true;
        VN_LOG(LOG_ERR, " uci delete %s.%s failed: %s\n", pkg_, sec, ctx_.error().c_str());
        return false;
    }
    bool commit() {
        if (ctx_.commit(pkg_) == 0)
            return true;
        VN_LOG(LOG_ERR, " uci commit %s failed: %s\n", pkg_, ctx_.error().c_str());
        return false;
    }

private:
    const char *pkg_;
    uci::context ctx_;
};

// A text as long as the CAP's field for it holds (with the terminator), of
// one line; any other is logged (by key, never by value) and counts as none.
const char *text_of(json_object *v, const char *key, size_t field) {
    if (!v)
        return nullptr;
    const char *s = json_object_get_string(v);
    size_t len = size_t(json_object_get_string_len(v));
    bool one_line = strlen(s) == len && std::none_of(s, s + len, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (len < field && one_line)
        return s;
    VN_LOG_AS(LOG_ERR, log_owner, " %s is not of its form, not stored\n", key);
    return nullptr;
}

// An empty password counts as none: a CAP that cannot read its own password
// sends "", which must not wipe the password of every RE.
const char *password_of(json_object *v, const char *key) {
    const char *s = text_of(v, key, password_field);
    return s && *s ? s : nullptr;
}

void store_devid(const char *devid) {
    if (!devid) {
        VN_LOG_AS(LOG_DEBUG, log_owner, " no devid from cap find \n");
        return;
    }
    // Every query carries it: only a new one is written (flash wear).
    char current[128] = "";
    if (uci_get_option("bind", "info", "remoteID", current, sizeof current) && strcmp(current, devid) == 0)
        return;
    uci_change bind("bind");
    if (bind.set("info", "remoteID", devid) && bind.commit())
        VN_LOG_AS(LOG_DEBUG, log_owner, " save devid from cap %s \n", devid);
}

void store_webpasswd(const char *pw, const char *pw256, int mode) {
    if (!pw && !pw256) {
        VN_LOG_AS(LOG_DEBUG, log_owner, " no web passwd from cap find \n");
        return;
    }
    char current[password_field] = "";
    uci_get_option("account", "common", "admin", current, sizeof current);
    uci_change account("account");
    // The package is committed only when it was changed here.
    bool changed = false;
    if (pw256 && mode == 1) {
        if (strcmp(pw256, current) != 0) {
            changed = true;
            if (account.set("common", "admin", pw256))
                VN_LOG_AS(LOG_DEBUG, log_owner, " set account.common.admin from cap\n");
            if (pw && account.set("legacy", "admin", pw))
                VN_LOG_AS(LOG_DEBUG, log_owner, " set account.legacy.admin from cap\n");
        }
    } else if (pw && strcmp(pw, current) != 0) {
        changed = true;
        if (account.set("common", "admin", pw))
            VN_LOG_AS(LOG_DEBUG, log_owner, " set account.common.admin from cap\n");
        // A node outside mode 1 keeps no second form of the password.
        if (account.del_section("legacy"))
            VN_LOG_AS(LOG_DEBUG, log_owner, " delete account.legacy\n");
    }
    explicit_bzero(current, sizeof current);
    if (changed)
        account.commit();
}

// Backhaul of a node before mesh version 2: "whcal getmetric" exits with the
// metric; its low four bits are the backhaul, the next four the second one.
bool metric_backhauls(char *bh, char *bh_qa) {
    char out[64] = "";
    if (!get_cmd_result("whcal getmetric; echo $?", out, sizeof out))
        return false;
    const char *last = strrchr(out, '\n');
    long n = strtol(last ? last + 1 : out, nullptr, 10);
    bh[0] = static_cast<char>('0' + (n & 0xf));
    bh_qa[0] = static_cast<char>('0' + ((n >> 4) & 0xf));
    bh[1] = bh_qa[1] = '\0';
    return true;
}

bool add_command_text(json_object *obj, const char *key, const char *cmd, size_t limit) {
    std::string buf(limit + 1, '\0');
    if (!get_cmd_result(cmd, buf.data(), buf.size()))
        return true;
    return add_text(obj, key, buf.c_str());
}

// The RE's answer; nullptr when the object cannot be made.
msg::json_ptr quire_answer() {
    msg::json_ptr obj(json_object_new_object());
    if (!obj)
        return nullptr;
    json_object *o = obj.get();
    bool ok = add_command_text(o, "wanmac", "echo -n $(getmac wan 2>/dev/null)", 17);
    if (cfg.mesh_version < 2) {
        char bh[2], bh_qa[2];
        if (metric_backhauls(bh, bh_qa))
            ok = ok && add_text(o, "backhauls", bh) && add_text(o, "backhauls_qa", bh_qa);
    } else {
        ok = ok && add_command_text(o, "backhauls", "topomon_action.sh current_status backhauls", 3) &&
             add_command_text(o, "backhauls_qa", "topomon_action.sh current_status backhauls_qa", 3);
    }
    char locale[256] = "", devid[40] = "", initted[8] = "";
    if (uci_get_option("vessun", "common", "ROUTER_LOCALE", locale, sizeof locale))
        ok = ok && add_text(o, "locale", locale);
    if (uci_get_option("messaging", "deviceInfo", "DEVICE_ID", devid, sizeof devid))
        ok = ok && add_text(o, "devid", devid);
    uci_get_option("vessun", "common", "INITTED", initted, sizeof initted);
    const char *is_initted = strcmp(initted, "YES") == 0 ? "1" : "0";
    VN_LOG(LOG_DEBUG, " devid = %s, locale = %s, initted = %s\n", devid, locale, is_initted);
    ok = ok && add_text(o, "initted", is_initted) && add_text(o, "return", "success") &&
         add_text(o, "ip", cfg.lan_ip);
    if (!ok)
        return nullptr;
    return obj;
}

// Appends one answer as one line (a line break in it becomes a blank, JSON
// whitespace, so that no answer adds lines of its own); the file is created
// owner-only.
void append_answer(const char *text) {
    const size_t len = strlen(text);
    if (len > answer_max) {
        VN_LOG(LOG_ERR, "answer of %zu bytes not collected, the limit is %zu\n", len, answer_max);
        return;
    }
    const std::string path = sys_path(QUIRE_FILE);
    switch (append_line(path, text, 0600, collection_max, when_full::refuse)) {
    case append_result::ok:
        break;
    case append_result::open_failed:
        VN_LOG(LOG_ERR, "open file fail\n");
        break;
    case append_result::full:
        VN_LOG(LOG_ERR, "%s is full, answer not collected\n", path.c_str());
        break;
    case append_result::write_failed:
        VN_LOG(LOG_ERR, "write %s failed: %s\n", path.c_str(), strerror(errno));
        break;
    }
}

void start_push(loop::timer *) {
    if (!start_status_push())
        VN_LOG_AS(LOG_ERR, "quire_loop_cb", "quire_loop_cb() call worker_get() error\n");
}

// One shot per query: the push starts once the answers had time to arrive.
loop::timer push_timer{start_push, {}};

}  // namespace

void quire_loop_cb(loop::timer *) {
    if (!cfg.is_whc_cap && !cfg.is_whc_re)
        return;
    fast_loop_timer *q = timer_made(quire_data);
    if (!q || !q->client)
        return;
    int next_ms = fast_loop_advance(q);
    mqtt_publish_quire_request(q->client);
    loop::timer_set(&q->timeout, next_ms);
    loop::timer_set(&push_timer, int(pause_length(period_length(answer_wait)).count()));
}

void quire_fast_loop_cb(loop::timer *) {
    if (fast_loop_timer *q = timer_made(quire_data))
        fast_loop_leave(q);
}

int quire_loop_init(mqtt_client *client) {
    if (!cfg.is_whc_cap)
        return 0;
    fast_loop_timer *q = timer_make(quire_data, quire_loop_cb, quire_fast_loop_cb);
    q->client = client;
    arm(q, period_ms(FAST_LOOP_PERIOD_MS));
    return 0;
}

fast_loop_timer quire_data;

int mqtt_publish_quire_request(mqtt_client *client) {
    if (!mqtt_is_running(client))
        return 0;
    unlink(sys_path(QUIRE_FILE).c_str());
    char devid[devid_field] = "";
    uci_get_option("messaging", "deviceInfo", "DEVICE_ID", devid, sizeof devid);
    VN_LOG(LOG_DEBUG, " get devid = %s ", devid);
    int mode = encrypt_mode();
    char pw[password_field] = "", pw256[password_field] = "";
    uci_get_option("account", mode == 1 ? "legacy" : "common", "admin", pw, sizeof pw);
    if (mode == 1)
        uci_get_option("account", "common", "admin", pw256, sizeof pw256);
    const char *with_256 = mode == 1 ? pw256 : nullptr;
    msg::json_ptr env = mqtt_envelope(quire_method, quire_payload(devid, pw, with_256));
    // The log gets the same message with the passwords masked.
    msg::json_ptr shown =
        mqtt_envelope(quire_method, quire_payload(devid, password_mask, with_256 ? password_mask : nullptr));
    explicit_bzero(pw, sizeof pw);
    explicit_bzero(pw256, sizeof pw256);
    if (!env || !shown)
        return 0;
    VN_LOG(LOG_DEBUG, "msg: %s", json_object_to_json_string_ext(shown.get(), JSON_C_TO_STRING_PLAIN));
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts);
}

void vn_handle_whc_quire(mqtt_client *client, const char *payload) {
    static constexpr msg::policy_entry policy[] = {
        {"cap_devid", msg::type::string}, {"webpasswd", msg::type::string}, {"webpasswd256", msg::type::string}};
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    VN_LOG(LOG_DEBUG, " get whc_quire from cap\n");
    if (!obj) {
        VN_LOG(LOG_ERR, " fail, parse error");
        mqtt_publish_quire_response(client, response_method, nullptr);
        return;
    }
    json_object *tb[3] = {};
    msg::parse_policy(policy, 3, obj.get(), tb);
    store_devid(text_of(tb[0], "cap_devid", devid_field));
    int mode = encrypt_mode();
    store_webpasswd(password_of(tb[1], "webpasswd"), password_of(tb[2], "webpasswd256"), mode);
    msg::json_ptr answer = quire_answer();
    if (!answer) {
        VN_LOG(LOG_ERR, " json_object_new_object failed.");
        mqtt_publish_quire_response(client, response_method, nullptr);
        return;
    }
    const char *text = json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN);
    VN_LOG(LOG_DEBUG, "jsonbuf len:%s", text);
    mqtt_publish_quire_response(client, response_method, text);
}

int mqtt_publish_quire_response(mqtt_client *client, const char *method, const char *payload) {
    if (!mqtt_is_running(client) || !method)
        return 0;
    msg::json_ptr env;
    if (payload) {
        env = mqtt_envelope(method, payload);
    } else {
        env.reset(json_object_new_object());
        if (env && !add_text(env.get(), "method", method))
            env.reset();
    }
    if (!env)
        return 0;
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get());
}

void cap_whc_quire_response(const char *payload) {
    VN_LOG(LOG_DEBUG, " %s get in %s!\n", __func__, payload ? payload : "null");
    // An answer without payload only says that the RE is alive.
    if (!payload)
        return;
    append_answer(payload);
    msg::json_ptr obj = msg::parse(payload);
    if (!obj)
        return;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj.get(), "ip", &v) || !json_object_is_type(v, json_type_string))
        return;
    char ip[64];
    copy_text(ip, json_object_get_string(v));
    if (!*ip)
        return;
    json_object *bh = nullptr, *bh_qa = nullptr;
    if (json_object_object_get_ex(obj.get(), "backhauls", &v) && json_object_is_type(v, json_type_string))
        bh = v;
    if (json_object_object_get_ex(obj.get(), "backhauls_qa", &v) && json_object_is_type(v, json_type_string))
        bh_qa = v;
    const int index = hw_node_index_by_ip(ip);
    if (index < 0)
        return;
    VN_LOG(LOG_DEBUG, "find entry: ip = %s, index = %d\n", ip, index);
    topo_info &topo = hws[index].topo;
    if (bh)
        topo.backhauls = static_cast<int8_t>(atoi(json_object_get_string(bh)));
    if (bh_qa)
        topo.backhauls_qa = static_cast<int8_t>(atoi(json_object_get_string(bh_qa)));
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"whc_quire", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &m) { vn_handle_whc_quire(m.client, m.payload); }},
    {"quire_response", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &m) { cap_whc_quire_response(m.payload); }},
};

void start(const feature_context &ctx) { quire_loop_init(ctx.client); }

void stop() {
    loop::timer_cancel(&push_timer);
    timer_drop(quire_data);
}

}  // namespace

constexpr feature quire_feature{"quire", rows, {}, nullptr, start, stop};
