// Connection parameters of the broker connection: identity, address, credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>

// A field without a value (std::nullopt) is "not set"; the empty text is a value.
struct mqtt_conn_data {
    std::optional<std::string> client_id;
    std::optional<std::string> user_name;
    std::optional<std::string> secret;
    std::optional<std::string> host;
    int port = 0;
};
using mqtt_conn_data_ptr = std::unique_ptr<mqtt_conn_data>;

// Authentication modes of mqtt_conn_data_is_ready.
enum : int { MQTT_AUTH_NONE = 0, MQTT_AUTH_SECRET = 1, MQTT_AUTH_USER_SECRET = 2 };

// A record with every field unset and port 0.
mqtt_conn_data_ptr mqtt_conn_data_init();
// dst becomes a copy of src (no effect when either is null).
void mqtt_conn_data_clone(mqtt_conn_data *dst, const mqtt_conn_data *src);
// Frees the record and resets the pointer; no effect for null.
void mqtt_conn_data_clear(mqtt_conn_data_ptr *data);
bool mqtt_conn_data_is_ready(const mqtt_conn_data *data, int auth_mode);
// 0 when path names a readable file, -1 otherwise (also for null).
int mqtt_check_file_exist(const char *path);

// Builds the parameters from the node configuration (client id, broker host and
// port) and the backhaul settings (credentials). Runs "uci get
// vessun.common.CAP_IP" on an RE and stores the answer in cfg.cap_ip. May
// wait about 90 s when the backhaul MAC cannot be read (at start, before the
// loop runs).
mqtt_conn_data_ptr load_mqtt_conn_data();
// The same for the loop, after a lost connection: the MAC is read once, and
// the result is null when the credentials cannot be derived now (the
// connection then keeps the ones it has).
mqtt_conn_data_ptr reload_mqtt_conn_data();
