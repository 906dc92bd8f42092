#include "sync/description.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/period_scale.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/feature_hub.h"
#include "mqtt/publish.h"
#include "platform/uci.h"
#include "sync/description_values.h"
#include "sync/section_text.h"

namespace {

constexpr int des_period_ms = 10000;
constexpr int des_link_check_ms = 1000;
constexpr size_t description_max = sizeof des_state.description - 1;

// Strict JSON: what the CAP's parser takes as a number.
bool is_json_integer(std::string_view s) {
    // The sign is taken off first and a leading zero may only stand alone: "0" and "-12" pass,
    // while "", "-", "007" and "+5" fail.
    if (!s.empty() && s[0] == '-')
        s.remove_prefix(1);
    if (s.empty() || (s[0] == '0' && s.size() > 1))
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The description as one JSON object, keys in the order added. It never
// passes description_max: when the whole would, the identity texts (shown by
// the CAP, never acted on) are left out first; a key that still does not
// fit is left out; the closing "ip" key always has room.
class description_text {
public:
    explicit description_text(const char *ip) : ip_(ip) {}

    void number(const char *key, std::string_view value) {
        // The value enters the object unquoted, so one stray text would make the whole object
        // unparsable and the CAP would reject the entire description, not just this key.
        if (!is_json_integer(value)) {
            VN_LOG(LOG_DEBUG, "description: %s '%.*s' is not a number, left out\n", key, int(value.size()),
                   value.data());
            return;
        }
        add(key, std::string(value), false);
    }
    void number(const char *key, long value) { add(key, std::to_string(value), false); }
    void text(const char *key, std::string_view value, bool identity = false) {
        std::string quoted;
        append_json_string(&quoted, value);
        add(key, quoted, identity);
    }

    std::string close() const {
        std::string last;
        append_json_string(&last, "ip");
        last += ':';
        append_json_string(&last, ip_);
        size_t whole = 1 + last.size() + 1;
        for (const member &m : members_)
            whole += m.text.size() + 1;
        const bool drop_identity = whole > description_max;
        if (drop_identity)
            VN_LOG(LOG_ERR, "description too long (%d), identity texts left out\n", int(whole));
        std::string out = "{";
        for (const member &m : members_) {
            if (drop_identity && m.identity)
                continue;
            // Room for the "ip" pair and the closing brace is held back here. Keys added earlier
            // win the space, so the order of calls in config_alive() is a priority; a later,
            // shorter member may still fit after a skipped one.
            if (out.size() + m.text.size() + 1 + last.size() + 1 > description_max) {
                VN_LOG(LOG_ERR, "description full, \"%s\" left out\n", m.key);
                continue;
            }
            out += m.text;
            out += ',';
        }
        return out + last + '}';
    }

private:
    struct member {
        // Only the pointer is kept, and close() still logs it, so the key must outlive this
        // object; the callers here pass string literals.
        const char *key;
        std::string text;  // "key":value
        bool identity;
    };
    void add(const char *key, const std::string &value, bool identity) {
        std::string text;
        append_json_string(&text, key);
        text += ':';
        text += value;
        members_.push_back({key, std::move(text), identity});
    }

    std::string ip_;
    std::vector<member> members_;
};

// At most limit characters of a command's output; false when it cannot be started.
bool command_output(const std::string &cmd, size_t limit, std::string *out) {
    // One byte more than limit leaves room for the terminator that c_str() relies on below.
    std::string buf(limit + 1, '\0');
    if (!get_cmd_output(cmd.c_str(), buf.data(), buf.size()))
        return false;
    out->assign(buf.c_str());
    return true;
}

void number_cmd(description_text *d, const char *key, const std::string &cmd, size_t limit) {
    std::string out;
    if (command_output(cmd, limit, &out))
        d->number(key, out);
}

void number_if(description_text *d, const char *key, const std::optional<std::string> &value) {
    if (value)
        d->number(key, *value);
}

void identity_if(description_text *d, const char *key, const std::optional<std::string> &value) {
    if (value)
        d->text(key, *value, true);
}

// Read at start (description_identity_read); the daemon's lifetime long.
std::optional<description_fixed> fixed;

std::string channel_cmd(const char *what) { return sys_path("/sbin/vnwhc_channel.sh") + " " + what; }

// The CAP tests bit 0: a used entry without it makes check_if_enable_ap_bh() turn on the AP
// backhaul. Product 2 with only wifi_eno set gives 1 | 8 = 9.
long feature_bits() {
    long bits = 0;
    if (cfg.product == 2)
        bits |= 1;
    if (cfg.mesh_guest)
        bits |= 2;
    if (cfg.support_scan_for_cap)
        bits |= 4;
    if (cfg.wifi_eno)
        bits |= 8;
    return bits;
}

void mesh_keys(description_text *d) {
    if (mesh_topo.topo_changed) {
        mesh_topo.topo_version = 0;
        mesh_topo.topo_changed = 0;
    }
    d->number("topo_version", mesh_topo.topo_version);
    number_cmd(d, "chan_2g", channel_cmd("get_chan_2g"), 4);
    number_cmd(d, "chan_5g", channel_cmd("get_chan_5g"), 4);
    if (cfg.is_tri_band == 1) {
        if (cfg.support_6g)
            number_cmd(d, "chan_6g", channel_cmd("get_chan_6g"), 4);
        else
            number_cmd(d, "chan_5g_nbh", channel_cmd("get_chan_5g_nbh"), 4);
    }
    for (const section_walk_step &s : hub_sections(section_order::description)) {
        const section_digest_key &k = *s.key;
        if (!k.only_when_set || k.digest[0])
            d->text(k.key, k.digest);
    }
}

// The description is what makes the CAP send an RE the settings it missed.
// While the broker link is down none can go out: the timer then only looks
// every second, so that the first one on the new connection leaves at once
// instead of up to a period later.
void des_loop_cb(loop::timer *t) {
    mqtt_client *client = VN_CONTAINER_OF(t, ubus_timer, timeout)->client;
    if (cfg.is_whc_re) {
        if (client && mqtt_connection_number(client) == 0) {
            loop::timer_set(t, des_link_check_ms);
            return;
        }
        config_alive();
        mqtt_publish_des(client);
    }
    loop::timer_set(t, period_ms(des_period_ms));
}

}  // namespace

void description_identity_read() {
    if (cfg.is_whc_re)
        fixed = description_fixed_read();
}

void config_alive() {
    if (!cfg.is_whc_re)
        return;
    if (!fixed)
        description_identity_read();
    description_text d(cfg.lan_ip);
    {
        uci::context ctx;
        const uci::package *bind = ctx.load("bind");
        // "uci get" prints nothing for a missing option: no number.
        d.number("bind_status", uci_printed(bind, "info", "status", 1).value_or(""));
        d.number("bind_record", uci_printed(bind, "info", "record", 1).value_or(""));
    }
    number_if(&d, "color", fixed->color);
    {
        uci::context ctx;
        d.text("local", uci_printed(ctx.load("vessun"), "common", "ROUTER_LOCALE", 49).value_or(""), true);
    }
    identity_if(&d, "channel", fixed->channel);
    identity_if(&d, "hardware", fixed->hardware);
    identity_if(&d, "version", fixed->version);
    identity_if(&d, "sn", fixed->sn);
    d.number("backhauls", file_printed(sys_path("/tmp/run/topomon/backhauls"), 7));
    d.number("backhauls_qa", file_printed(sys_path("/tmp/run/topomon/backhauls_qa"), 7));
    d.number("mesh_version", cfg.mesh_version);
    if (cfg.mesh_version > 1)
        mesh_keys(&d);
    int signal = 0;
    if (get_uplink_signal(&signal) == UPLINK_SIGNAL_READ)
        d.number("uplink_signal", signal);
    std::string onlines;
    if (command_output(sys_path("/sbin/online_clients.sh"), 3, &onlines))
        d.number("onlines", onlines.empty() ? "0" : onlines);
    d.number("wifiaccess", fixed->wifiaccess);
    d.number("supportWifi", fixed->support_wifi);
    d.number("feature", feature_bits());
    copy_text(des_state.description, d.close());
    VN_LOG(LOG_DEBUG, "get re description:%s\n", des_state.description);
}

int get_uplink_signal(int *out) {
    std::string rssi;
    if (!command_output("topomon_action.sh get_bh_rssi", 9, &rssi) || rssi.empty())
        return UPLINK_SIGNAL_NONE;
    // With a null out the caller learns only whether a reading exists.
    if (out)
        *out = atoi(rssi.c_str());
    return UPLINK_SIGNAL_READ;
}

int mqtt_publish_des(mqtt_client *client) {
    msg::json_ptr env = mqtt_envelope("description", des_state.description);
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get());
}

int des_loop_init(mqtt_client *client) {
    if (!cfg.is_whc_re)
        return 0;
    ubus_timer *t = timer_make(des_data, des_loop_cb);
    t->client = client;
    arm(t, period_ms(des_period_ms));
    return 0;
}

ubus_timer des_data;
description_state des_state;

namespace {

void start(const feature_context &ctx) {
    description_identity_read();
    des_loop_init(ctx.client);
}

void stop() { timer_drop(des_data); }

}  // namespace

// A constexpr object would be local to its source file, but the extern declaration in the header
// gives it external linkage.
constexpr feature description_feature{"description", {}, {}, nullptr, start, stop};
