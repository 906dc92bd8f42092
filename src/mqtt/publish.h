// The message envelope, the topics and the one way every sender publishes.
#pragma once

#include <cstddef>
#include <string>

#include "base/log.h"
#include "base/msg.h"

struct mqtt_client;

inline constexpr const char MQTT_TOPIC_CAP_ALL[] = "CAP/#";  // the CAP's subscription
inline constexpr const char MQTT_TOPIC_CAP[] = "CAP";        // bare: announcements and log lines
inline constexpr const char MQTT_TOPIC_RE_ALL[] = "RE/ALL";

// RE -> CAP: "CAP/" + lan_gateway (an RE's gateway is the CAP).
std::string mqtt_topic_cap();
// CAP -> one RE: "RE/" + its lan_ip.
std::string mqtt_topic_re(const char *lan_ip);

// {"method": method, "payload": payload}; payload text or JSON value (taken
// over). Null on allocation failure.
msg::json_ptr mqtt_envelope(const char *method, const char *payload);
msg::json_ptr mqtt_envelope(const char *method, msg::json_ptr payload);

// Methods whose payloads carry passwords: the Wi-Fi ones ("whc_sync"), the
// web administration password ("whc_quire", a relayed "webpasswd_update")
// and the CAP's configuration files ("mesh_sys_config"). Their text never
// reaches the log.
bool mqtt_method_carries_secret(const char *method);
inline constexpr char MQTT_SECRET_MASK[] = "********";

struct mqtt_publish_opts {
    int qos = 0;
    int log_level = LOG_DEBUG;        // of the text line; MQTT_PUBLISH_SILENT: none
    const char *log_prefix = "msg: "; // the line is prefix + text
    bool log_failure = true;          // "Unable to send message: %s"
};
// For senders whose own failures must not produce log lines (the log relay).
inline constexpr int MQTT_PUBLISH_SILENT = -1;

// What the senders return.
enum : int { MQTT_PUBLISH_NOT_SENT = 0, MQTT_PUBLISH_SENT = 1 };

// Common steps of every sender: nothing unless the client runs and is
// connected; the envelope as JSON text, logged; published not retained.
// MQTT_PUBLISH_SENT when the library accepted the message,
// MQTT_PUBLISH_NOT_SENT otherwise.
int mqtt_publish_envelope(mqtt_client *client, const char *topic, json_object *envelope,
                          const mqtt_publish_opts &opts = {});
// The same steps for an envelope its sender wrote as text itself; method is
// the envelope's, for the counters.
int mqtt_publish_text(mqtt_client *client, const char *topic, const char *method, const char *text, size_t len,
                      const mqtt_publish_opts &opts = {});

// CAP -> the RE at ip ("RE/<ip>"), or every RE ("RE/ALL") when ip is null:
// the steps and results of mqtt_publish_envelope, and of mqtt_publish_text.
int mqtt_publish_re(mqtt_client *client, const char *ip, json_object *envelope, const mqtt_publish_opts &opts = {});
int mqtt_publish_re_text(mqtt_client *client, const char *ip, const char *method, const std::string &text,
                         const mqtt_publish_opts &opts = {});

// Test seam: when set, every outbound message goes to this hook instead of
// the library (same result convention as mosquitto_publish: 0 = accepted).
using mqtt_publish_hook_fn = int (*)(const char *topic, const char *payload, int len, int qos);
extern mqtt_publish_hook_fn mqtt_publish_hook;

// The single exit of outbound messages: the hook when set, else the library
// client. Returns the library's result code.
int mqtt_publish_raw(mqtt_client *client, const char *topic, const char *payload, int len, int qos);
