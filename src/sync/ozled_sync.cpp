#include "sync/ozled_sync.h"

#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "config/fixed_text.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/publish.h"
#include "platform/uci.h"
#include "sync/digest.h"
#include "ubus/status_record.h"
#include "core/worker.h"
#include "ubus/reply.h"

ozled_sync_record ozled_sync_state;

namespace {

// Helpers that carry out steps of re_handle_ozled_status_request() log under its name.
constexpr char log_owner[] = "re_handle_ozled_status_request";

section_status ozled_status;

// The tags are no digest of the settings: an RE that holds others than the
// CAP's is sent the settings, once, to all REs, with a new pair of tags.
constexpr settings_section ozled_section{
    "ozled",
    {{"ozled_md5", ozled_sync_state.ozled_md5, 6, 5, LOG_DEBUG, true},
     {"ozled_md5_timer", ozled_sync_state.ozled_md5_timer, 7, 6, LOG_DEBUG, true}},
    true, digest_size,
    nullptr, 0,
    nullptr, [](mqtt_client *client, const char *) { return mqtt_publish_ozled_status(client); }, 3,
    &ozled_status};

// One LED option and its longest accepted value. The CAP cuts a longer value to max_chars when
// reading, while an RE leaves a longer one out.
struct led_key {
    const char *name;
    size_t max_chars;
};

// The LED settings in message order; a CAP without an LED timer sends only
// the first led_keys_no_timer of them.
constexpr led_key led_keys[] = {
    {"action", 15},     {"R_value", 3},          {"G_value", 3},
    {"B_value", 3},     {"H_value", 15},         {"S_value", 15},
    {"L_value", 15},    {"status", 3},           {"event_button", 7},
    {"XLED_TIMER", 15}, {"XLED_TIMER_OPEN", 15}, {"XLED_TIMER_CLOSE", 15},
};
constexpr size_t led_key_count = std::size(led_keys);
constexpr size_t led_keys_no_timer = 9;

// Must list the same names in the same order as led_keys: write_led_settings() takes entry i of
// the parsed values for led_keys[i], so a swapped pair would store one setting under the other's
// name.
constexpr msg::policy_entry led_policy[] = {
    {"action", msg::type::string},     {"R_value", msg::type::string},
    {"G_value", msg::type::string},    {"B_value", msg::type::string},
    {"H_value", msg::type::string},    {"S_value", msg::type::string},
    {"L_value", msg::type::string},    {"status", msg::type::string},
    {"event_button", msg::type::string}, {"XLED_TIMER", msg::type::string},
    {"XLED_TIMER_OPEN", msg::type::string}, {"XLED_TIMER_CLOSE", msg::type::string},
};
// Catches a key added to only one of the tables, but not a difference in order.
static_assert(std::size(led_policy) == led_key_count);

// Tags drawn by ozled_tag_renew() have 31 digits, so comparing 32 characters takes in the closing
// NUL, and a tag that merely begins with the same 31 digits counts as different.
constexpr size_t tag_chars = 32;

// Every section of type ozled in file order; a later section's value wins.
bool read_led_settings(std::string (&values)[led_key_count]) {
    uci::context ctx;
    const uci::package *pkg = ctx.load("ozled");
    if (!pkg) {
        VN_LOG(LOG_ERR, "Failed to load ozled config");
        return false;
    }
    for (const uci::section &s : pkg->sections) {
        if (s.type != "ozled")
            continue;
        for (size_t i = 0; i < led_key_count; ++i) {
            // An option absent from this section keeps the value of an earlier one; one absent
            // from every section stays empty. A status of "1234" would be read as "123".
            if (const std::string *v = s.get(led_keys[i].name))
                values[i] = v->substr(0, led_keys[i].max_chars);
        }
    }
    return true;
}

msg::json_ptr led_envelope(const std::string (&values)[led_key_count]) {
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return nullptr;
    for (size_t i = 0; i < led_key_count; ++i)
        json_object_object_add(payload.get(), led_keys[i].name, json_object_new_string(values[i].c_str()));
    msg::json_ptr env = mqtt_envelope("ozled_status", std::move(payload));
    if (!env)
        return nullptr;
    json_object_object_add(env.get(), "md5sum", json_object_new_string(ozled_sync_state.ozled_md5));
    json_object_object_add(env.get(), "md5sum_timer",
                           json_object_new_string(ozled_sync_state.ozled_md5_timer));
    return env;
}

// An absent tag leaves the field as it was.
void keep_tag(char (&field)[33], const char *tag) {
    if (tag)
        copy_text(field, tag);
}

// An absent tag never matches, so a message without one is applied each time it arrives.
bool same_tag(const char *tag, const char (&own)[33]) {
    return tag && strncmp(tag, own, tag_chars) == 0;
}

// A value as the CAP reads it from its own options: within the option's
// length, one line of text.
bool led_value_form(const led_key &key, const char *value, size_t len) {
    // The strlen comparison refuses a JSON string with a NUL inside, which would otherwise be
    // stored cut short.
    if (len > key.max_chars || strlen(value) != len)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7f)
            return false;
    return true;
}

// Writes the first n settings in order into ozled.settings; false at the
// first one that is missing (those before it stay). A write that fails is
// logged and passed over: the tags are still taken, since refusing them
// would have the controller draw new tags for every node again and again.
bool write_led_settings(const char *payload, size_t n) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG_AS(LOG_ERR, log_owner, "blobmsg_parse error");
        return false;
    }
    json_object *values[led_key_count];
    msg::parse_policy(led_policy, led_key_count, obj.get(), values);
    for (size_t i = 0; i < n; ++i) {
        // Only a missing key makes the result false. The caller then keeps its old tags and does
        // not start the script, so the same message is tried again when it comes back.
        if (!values[i]) {
            VN_LOG_AS(LOG_ERR, log_owner, "ozled cfg parse param failed\n");
            return false;
        }
        const char *value = json_object_get_string(values[i]);
        if (!led_value_form(led_keys[i], value, size_t(json_object_get_string_len(values[i])))) {
            VN_LOG_AS(LOG_ERR, log_owner, "ozled %s value is not of its form, left out\n", led_keys[i].name);
            // The option keeps its stored value and the remaining ones are still written: an
            // R_value of "1234" exceeds its 3 characters and is skipped, yet the message counts as
            // applied.
            continue;
        }
        if (uci_set_ozled_value(led_keys[i].name, value) != 0)
            VN_LOG_AS(LOG_ERR, log_owner, "ozled cfg write of %s failed\n", led_keys[i].name);
    }
    return true;
}

// Helpers that carry out steps of config_get_xled_md5() log under its name.
constexpr char load_log_owner[] = "config_get_xled_md5";

// Stores a tag, or "FAKE_MD5SUM" when there is none; whether it was there.
bool take_md5(const uci::section *s, const char *option, char (&field)[33]) {
    const std::string *v = s ? s->get(option) : nullptr;
    copy_text(field, v ? *v : "FAKE_MD5SUM");
    return v != nullptr;
}

void take_ozled(const uci::section *s) {
    if (take_md5(s, "ozled_md5", ozled_sync_state.ozled_md5))
        VN_LOG_AS(LOG_DEBUG, load_log_owner, "config_get get ozled_md5:%s\n", ozled_sync_state.ozled_md5);
    else
        VN_LOG_AS(LOG_DEBUG, load_log_owner, "config_get failed, set ozled_md5 to FAKE_MD5SUM\n");
    if (take_md5(s, "ozled_md5_timer", ozled_sync_state.ozled_md5_timer))
        VN_LOG_AS(LOG_DEBUG, load_log_owner, "config_get get ozled_md5_timer:%s\n", ozled_sync_state.ozled_md5_timer);
    else
        VN_LOG_AS(LOG_DEBUG, load_log_owner, "config_get failed, set ozled_md5_timer to FAKE_MD5SUM\n");
}

}  // namespace

int config_get_xled_md5() {
    uci::context ctx;
    const uci::package *pkg = ctx.load("ozled");
    if (!pkg) {
        VN_LOG(LOG_ERR, "uci load %s: %s\n", "ozled", ctx.error().c_str());
        VN_LOG(LOG_ERR, "Failed to load ozled config\n");
        return -1;
    }
    bool found = false;
    for (const uci::section &s : pkg->sections) {
        if (s.name != "settings")
            continue;
        take_ozled(&s);
        found = true;
    }
    if (!found)
        take_ozled(nullptr);
    return 0;
}

int mqtt_publish_ozled_status(mqtt_client *client) {
    if (!cfg.is_whc_cap) {
        VN_LOG(LOG_ERR, " publish /etc/config/ozled, ignore in NON-CAP mode!");
        return OZLED_PUBLISH_NOT_REFUSED;
    }
    std::string values[led_key_count];
    if (!read_led_settings(values))
        return OZLED_PUBLISH_NOT_REFUSED;
    if (!mqtt_is_running(client))
        return OZLED_PUBLISH_NOT_REFUSED;
    // Drawn only after the settings were read and the client was found running, so that those
    // early returns leave the stored tags unchanged.
    ozled_tag_renew();
    msg::json_ptr env = led_envelope(values);
    if (!env)
        return OZLED_PUBLISH_NOT_REFUSED;
    const char *text = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
    VN_LOG(LOG_DEBUG, "pJsonbuf len: %d %s", text ? int(strlen(text)) : 0, text ? text : "");
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts) == MQTT_PUBLISH_SENT ? OZLED_PUBLISH_NOT_REFUSED
                                                                              : OZLED_PUBLISH_REFUSED;
}

void re_handle_ozled_status_request(const char *payload, const char *tag, const char *timer_tag) {
    if (access(sys_path("/etc/config/ozled").c_str(), F_OK) != 0)
        return;
    if (timer_tag) {
        if (same_tag(tag, ozled_sync_state.ozled_md5) && same_tag(timer_tag, ozled_sync_state.ozled_md5_timer))
            return;
        if (!write_led_settings(payload, led_key_count))
            return;
        keep_tag(ozled_sync_state.ozled_md5, tag);
        keep_tag(ozled_sync_state.ozled_md5_timer, timer_tag);
        uci_set_ozled_value("ozled_md5", ozled_sync_state.ozled_md5);
        uci_set_ozled_value("ozled_md5_timer", ozled_sync_state.ozled_md5_timer);
    } else {
        if (same_tag(tag, ozled_sync_state.ozled_md5))
            return;
        if (!write_led_settings(payload, led_keys_no_timer))
            return;
        keep_tag(ozled_sync_state.ozled_md5, tag);
    }
    if (!worker_start({sys_path("/sbin/ozled_ctrl.lua"), "apply"}, 5))
        VN_LOG(LOG_ERR, "worker_get() error\n");
}

int vn_handle_ozled_status_changed(const bus_call &call) {
    // The enum runs opposite to the reply: REFUSED is 0 and becomes -1, NOT_REFUSED is -1 and
    // becomes 0. A node that is not the CAP sends nothing and also replies 0.
    send_status_reply(call.conn, call.req, "ret", mqtt_publish_ozled_status(call.client) == OZLED_PUBLISH_REFUSED ? -1 : 0);
    return 0;
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"ozled_status", mqtt_role::re, nullptr, mqtt_step_led_tags,
     [](mqtt_inbound &m) { re_handle_ozled_status_request(m.payload, m.md5sum, m.md5sum_timer); }},
};

constexpr bus_method_row bus_methods[] = {
    {"ozled_status_changed", nullptr, 0, vn_handle_ozled_status_changed},
};

// The tags are read at start, whatever the mesh version: the CAP sends them
// with the settings, an RE compares them with what it is sent.
void prepare(const feature_context &) {
    if (config_get_xled_md5() != 0)
        VN_LOG(LOG_ERR, "get xled md5sum error\n");
}

}  // namespace

constexpr feature ozled_sync_feature{"ozled_sync", rows, bus_methods, prepare, nullptr, nullptr, &ozled_section};
