#include "mqtt/conn_data.h"

#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "core/cmd.h"
#include "base/log.h"
#include "mqtt/credentials.h"
#include "mqtt/settings.h"
#include "mqtt/text.h"

namespace {

constexpr size_t client_id_size = 32;
constexpr const char secret_mask[] = "********";

// An RE learns the CAP's address from UCI; an empty or all-zero answer means
// it is not known yet.
std::string re_broker_host() {
    memset(cfg.cap_ip, 0, sizeof cfg.cap_ip);
    get_cmd_result("uci get vessun.common.CAP_IP", cfg.cap_ip, sizeof cfg.cap_ip);
    size_t len = strlen(cfg.cap_ip);
    // An empty answer gives len 0, and strncmp over zero characters returns 0, so this one test
    // covers both the empty answer and 0.0.0.0.
    if (strncmp(cfg.cap_ip, "0.0.0.0", len) == 0) {
        VN_LOG(LOG_ERR, "CAP_IP is not set, using the controller name %s", MQTT_CAP_HOST_NAME);
        return MQTT_CAP_HOST_NAME;
    }
    return cfg.cap_ip;
}

const char *or_null(const std::optional<std::string> &s) { return s ? s->c_str() : "(null)"; }

}  // namespace

mqtt_conn_data_ptr mqtt_conn_data_init() { return std::make_unique<mqtt_conn_data>(); }

void mqtt_conn_data_clone(mqtt_conn_data *dst, const mqtt_conn_data *src) {
    if (!dst || !src)
        return;
    *dst = *src;
}

void mqtt_conn_data_clear(mqtt_conn_data_ptr *data) {
    if (data)
        data->reset();
}

bool mqtt_conn_data_is_ready(const mqtt_conn_data *data, int auth_mode) {
    if (!data || !data->host || data->port < 1)
        return false;
    // Unset is what fails here, not empty: a secret of "" passes has_value(). An unknown mode is
    // never ready.
    switch (auth_mode) {
    case MQTT_AUTH_NONE:
        return true;
    case MQTT_AUTH_SECRET:
        return data->secret.has_value();
    case MQTT_AUTH_USER_SECRET:
        return data->user_name.has_value() && data->secret.has_value();
    default:
        return false;
    }
}

int mqtt_check_file_exist(const char *path) {
    if (!path || access(path, R_OK) != 0)
        return -1;
    return 0;
}

namespace {

mqtt_conn_data_ptr load(mac_wait wait) {
    mqtt_conn_data_ptr data = mqtt_conn_data_init();
    std::string user_name, secret;
    if (mq_gen_user_name_secret(&user_name, &secret, wait) == 0) {
        data->user_name = std::move(user_name);
        data->secret = std::move(secret);
    } else if (wait == mac_wait::once) {
        return nullptr;
    } else {
        data->user_name = "";
        data->secret = "";
        VN_LOG(LOG_ERR, "======NOTE: set NULL username/passwd.===========");
    }
    std::string cid = std::string(cfg.is_whc_cap ? "vn_cap_" : "vn_re_") + cfg.lan_ip;
    data->client_id = truncate_to(cid, client_id_size - 1);
    // The broker runs on the CAP itself.
    data->host = cfg.is_whc_cap ? std::string(cfg.lan_ip) : re_broker_host();
    data->port = MQTT_BROKER_PORT;
    VN_LOG(LOG_DEBUG, "MQTT connection data: cid:%s, user_name:%s, secret:%s, host:%s, port:%d",
           or_null(data->client_id), or_null(data->user_name), secret_mask, or_null(data->host),
           data->port);
    return data;
}

}  // namespace

mqtt_conn_data_ptr load_mqtt_conn_data() { return load(mac_wait::retry); }

mqtt_conn_data_ptr reload_mqtt_conn_data() { return load(mac_wait::once); }
