// Broker credential and access check, a mosquitto 2 plugin. Basic-auth
// event: a client gets in only with a node's user name and the secret
// derived from its random part and the mesh backhaul key, and with a client
// id it may use (access.h). ACL-check event: what each node may read and
// write (access.h), a will included (the broker checks it as a publish when
// it would send it: the plugin interface shows no will at connect), and each
// RE's budget of relayed log lines. Refusals
// are logged by the broker; the secret and the key never are.
//
// Options: plugin_opt_bh_key_file  file whose first line is the backhaul key
//          (kept in a file so that the broker configuration holds no key in
//          clear);
//          plugin_opt_cap_address  the CAP's address, the broker's listener
//          address, from which only the CAP's own daemon connects.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "sim/mqtt_auth/access.h"
#include "sim/mqtt_auth/credentials.h"

namespace {

constexpr char key_file_option[] = "bh_key_file";
constexpr char cap_address_option[] = "cap_address";
constexpr size_t key_file_max = 4096;
constexpr size_t logged_name_max = 96;
// A hostile client must not fill the broker's log: refusals past this many
// in one second are only counted, and the count is logged with the next one
// or, when none comes, by the broker's tick once the second is over.
constexpr unsigned refusals_logged_per_second = 20;

struct plugin_state {
    mosquitto_plugin_id_t *id = nullptr;
    std::string key;
    std::unique_ptr<mqtt_auth::access_rules> rules;
    // The broker calls plugins from its one network thread; the guard keeps
    // the tables sound should a build call them from more.
    std::mutex ids_lock;
    mqtt_auth::client_id_table ids;
    mqtt_auth::relay_budgets relays;
    time_t log_second = 0;
    unsigned logged = 0, unlogged = 0;
};

// The key is the file's first line, without its line ending.
bool read_key(const std::string &path, std::string *key) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::string text(key_file_max + 1, '\0');
    f.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    if (text.size() > key_file_max)
        return false;
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        return false;
    *key = text;
    return true;
}

// A user name is outside input: printable ASCII only, cut, in the log.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; *p && out.size() < logged_name_max; ++p)
        out += (*p >= ' ' && *p < 0x7f) ? *p : '?';
    return out;
}

const char *refusal(const plugin_state &st, const char *user, const char *secret) {
    std::string random;
    if (!user || !*user)
        return "no user name";
    if (!mqtt_auth::user_name_random(user, &random))
        return "malformed user name";
    if (!secret || !*secret)
        return "no secret";
    if (!mqtt_auth::secret_equal(mqtt_auth::expected_secret(random, st.key), secret))
        return "wrong secret";
    return nullptr;
}

std::string text_or_empty(const char *s) { return s ? s : ""; }

// False when this refusal is to be only counted.
bool log_budget(plugin_state *st, unsigned *unlogged) {
    time_t now = time(nullptr);
    if (now != st->log_second) {
        st->log_second = now;
        st->logged = 0;
    }
    if (st->logged >= refusals_logged_per_second) {
        ++st->unlogged;
        return false;
    }
    ++st->logged;
    *unlogged = st->unlogged;
    st->unlogged = 0;
    return true;
}

// what: the refused thing, described by the caller (its texts made printable).
template <class describe_fn>
void log_refusal(plugin_state *st, mosquitto *client, describe_fn what, const char *why) {
    unsigned unlogged = 0;
    if (!log_budget(st, &unlogged))
        return;
    try {
        const std::string more = unlogged ? " (and " + std::to_string(unlogged) + " refusals not logged)" : "";
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "mqtt_auth: refused client %s from %s, %s: %s%s",
                             printable(text_or_empty(mosquitto_client_id(client)).c_str()).c_str(),
                             text_or_empty(mosquitto_client_address(client)).c_str(), what().c_str(), why,
                             more.c_str());
    } catch (...) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "mqtt_auth: refused a client: %s", why);
    }
}

const char *id_refusal(plugin_state *st, mosquitto *client, const char *user) {
    const std::string id = text_or_empty(mosquitto_client_id(client));
    const std::string address = text_or_empty(mosquitto_client_address(client));
    if (mqtt_auth::client_id_names_address(id))
        return st->rules->client_id_refusal(address, id);
    std::lock_guard<std::mutex> lk(st->ids_lock);
    return st->ids.take(id, user, client);
}

int on_basic_auth(int, void *event_data, void *userdata) {
    auto *ev = static_cast<mosquitto_evt_basic_auth *>(event_data);
    auto *st = static_cast<plugin_state *>(userdata);
    const char *why;
    try {
        why = refusal(*st, ev->username, ev->password);
        if (!why)
            why = id_refusal(st, ev->client, ev->username);
    } catch (...) {
        why = "internal error";
    }
    if (!why)
        return MOSQ_ERR_SUCCESS;
    log_refusal(st, ev->client, [ev] { return "user '" + printable(ev->username ? ev->username : "") + "'"; }, why);
    return MOSQ_ERR_AUTH;
}

// One line per ended burst of a client's relayed log lines over its budget.
void log_relay_burst(const void *client, uint64_t n) {
    auto *c = static_cast<mosquitto *>(const_cast<void *>(client));
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "mqtt_auth: client %s from %s: %llu relayed log lines over %u a second dropped",
                         printable(text_or_empty(mosquitto_client_id(c)).c_str()).c_str(),
                         text_or_empty(mosquitto_client_address(c)).c_str(), static_cast<unsigned long long>(n),
                         mqtt_auth::relay_budgets::lines_per_second);
}

int on_tick(int, void *event_data, void *userdata) {
    auto *ev = static_cast<mosquitto_evt_tick *>(event_data);
    auto *st = static_cast<plugin_state *>(userdata);
    if (st->unlogged && ev->now_s != st->log_second) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "mqtt_auth: %u refusals not logged", st->unlogged);
        st->unlogged = 0;
    }
    try {
        std::lock_guard<std::mutex> lk(st->ids_lock);
        st->relays.ended(log_relay_burst);
    } catch (...) {
    }
    return MOSQ_ERR_SUCCESS;
}

int on_disconnect(int, void *event_data, void *userdata) {
    auto *ev = static_cast<mosquitto_evt_disconnect *>(event_data);
    auto *st = static_cast<plugin_state *>(userdata);
    try {
        std::lock_guard<std::mutex> lk(st->ids_lock);
        st->ids.release(text_or_empty(mosquitto_client_id(ev->client)), ev->client);
        st->relays.release(ev->client, log_relay_burst);
    } catch (...) {
    }
    return MOSQ_ERR_SUCCESS;
}

mqtt_auth::access_kind kind_of(int access) {
    switch (access) {
    case MOSQ_ACL_SUBSCRIBE:
        return mqtt_auth::access_kind::subscribe;
    case MOSQ_ACL_UNSUBSCRIBE:
        return mqtt_auth::access_kind::unsubscribe;
    case MOSQ_ACL_WRITE:
        return mqtt_auth::access_kind::write;
    default:
        return mqtt_auth::access_kind::read;
    }
}

const char *access_name(mqtt_auth::access_kind kind) {
    switch (kind) {
    case mqtt_auth::access_kind::subscribe:
        return "subscribe";
    case mqtt_auth::access_kind::unsubscribe:
        return "unsubscribe";
    case mqtt_auth::access_kind::write:
        return "publish";
    case mqtt_auth::access_kind::read:
        break;
    }
    return "read";
}

int on_acl_check(int, void *event_data, void *userdata) {
    auto *ev = static_cast<mosquitto_evt_acl_check *>(event_data);
    auto *st = static_cast<plugin_state *>(userdata);
    mqtt_auth::access_request req{kind_of(ev->access), {}};
    const char *why;
    try {
        req.topic = text_or_empty(ev->topic);
        req.retain = ev->retain;
        req.payload = static_cast<const char *>(ev->payload);
        req.payload_len = ev->payloadlen;
        why = st->rules->refusal(text_or_empty(mosquitto_client_address(ev->client)), req);
        if (!why && req.method == "re_log") {
            std::lock_guard<std::mutex> lk(st->ids_lock);
            // Counted, and logged once per burst by the tick.
            if (!st->relays.take(ev->client))
                return MOSQ_ERR_ACL_DENIED;
        }
    } catch (...) {
        why = "internal error";
    }
    if (!why)
        return MOSQ_ERR_SUCCESS;
    // Reads are checked for every message on the way out; the subscription
    // that would lead to them is refused and logged already.
    if (req.kind != mqtt_auth::access_kind::read)
        log_refusal(st, ev->client,
                    [&req] { return std::string(access_name(req.kind)) + " '" + printable(req.topic.c_str()) + "'"; },
                    why);
    return MOSQ_ERR_ACL_DENIED;
}

struct event_row {
    int event;
    MOSQ_FUNC_generic_callback callback;
};

constexpr event_row events[] = {
    {MOSQ_EVT_BASIC_AUTH, on_basic_auth},
    {MOSQ_EVT_ACL_CHECK, on_acl_check},
    {MOSQ_EVT_DISCONNECT, on_disconnect},
    {MOSQ_EVT_TICK, on_tick},
};

const char *option(struct mosquitto_opt *options, int option_count, const char *key) {
    for (int i = 0; i < option_count; ++i)
        if (options[i].key && strcmp(options[i].key, key) == 0)
            return options[i].value;
    return nullptr;
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions) {
    for (int i = 0; i < supported_version_count; ++i)
        if (supported_versions[i] == 5)
            return 5;
    return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **userdata,
                          struct mosquitto_opt *options, int option_count) {
    try {
        auto st = std::make_unique<plugin_state>();
        st->id = identifier;
        const char *key_file = option(options, option_count, key_file_option);
        const char *cap_address = option(options, option_count, cap_address_option);
        if (!cap_address || !*cap_address) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "mqtt_auth: option plugin_opt_%s is missing",
                                 cap_address_option);
            return MOSQ_ERR_INVAL;
        }
        st->rules = std::make_unique<mqtt_auth::access_rules>(cap_address);
        if (!key_file || !*key_file) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "mqtt_auth: option plugin_opt_%s is missing",
                                 key_file_option);
            return MOSQ_ERR_INVAL;
        }
        if (!read_key(key_file, &st->key)) {
            mosquitto_log_printf(MOSQ_LOG_ERR,
                                 "mqtt_auth: cannot read a backhaul key from %s (missing, "
                                 "empty, unreadable or over %zu bytes)",
                                 key_file, key_file_max);
            return MOSQ_ERR_INVAL;
        }
        for (size_t i = 0; i < std::size(events); ++i) {
            int rc = mosquitto_callback_register(identifier, events[i].event, events[i].callback, nullptr, st.get());
            if (rc != MOSQ_ERR_SUCCESS) {
                while (i-- > 0)
                    mosquitto_callback_unregister(identifier, events[i].event, events[i].callback, nullptr);
                return rc;
            }
        }
        *userdata = st.release();
        return MOSQ_ERR_SUCCESS;
    } catch (...) {
        return MOSQ_ERR_NOMEM;
    }
}

int mosquitto_plugin_cleanup(void *userdata, struct mosquitto_opt *, int) {
    std::unique_ptr<plugin_state> st(static_cast<plugin_state *>(userdata));
    if (st)
        for (const event_row &e : events)
            mosquitto_callback_unregister(st->id, e.event, e.callback, nullptr);
    return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
