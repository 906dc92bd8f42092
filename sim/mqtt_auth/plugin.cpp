// Broker credential check, a mosquitto 2 plugin on the basic-auth event: a
// client gets in only with a node's user name and the secret derived from its
// random part and the mesh backhaul key. Everything else is refused and
// logged by the broker; the secret and the key never are.
//
// Option: plugin_opt_bh_key_file  file whose first line is the backhaul key
// (kept in a file so that the broker configuration holds no key in clear).
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sim/mqtt_auth/credentials.h"

namespace {

constexpr char key_file_option[] = "bh_key_file";
constexpr size_t key_file_max = 4096;
constexpr size_t logged_name_max = 96;

struct plugin_state {
    mosquitto_plugin_id_t *id = nullptr;
    std::string key;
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

int on_basic_auth(int, void *event_data, void *userdata) {
    auto *ev = static_cast<mosquitto_evt_basic_auth *>(event_data);
    const auto *st = static_cast<const plugin_state *>(userdata);
    const char *why;
    try {
        why = refusal(*st, ev->username, ev->password);
    } catch (...) {
        why = "internal error";
    }
    if (!why)
        return MOSQ_ERR_SUCCESS;
    const char *id = mosquitto_client_id(ev->client);
    const char *address = mosquitto_client_address(ev->client);
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "mqtt_auth: refused client %s from %s, user '%s': %s",
                         printable(id ? id : "").c_str(), address ? address : "?",
                         printable(ev->username ? ev->username : "").c_str(), why);
    return MOSQ_ERR_AUTH;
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
        const char *key_file = nullptr;
        for (int i = 0; i < option_count; ++i)
            if (options[i].key && strcmp(options[i].key, key_file_option) == 0)
                key_file = options[i].value;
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
        int rc = mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth,
                                             nullptr, st.get());
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        *userdata = st.release();
        return MOSQ_ERR_SUCCESS;
    } catch (...) {
        return MOSQ_ERR_NOMEM;
    }
}

int mosquitto_plugin_cleanup(void *userdata, struct mosquitto_opt *, int) {
    std::unique_ptr<plugin_state> st(static_cast<plugin_state *>(userdata));
    if (st)
        mosquitto_callback_unregister(st->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
    return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
