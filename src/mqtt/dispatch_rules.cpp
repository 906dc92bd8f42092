/*
 * Reads single members of a message's envelope, or fields of cfg, to decide whether a row runs and
 * to fill the extra fields its handler uses. In the steps, absent members and values of the wrong
 * type become null or 0.
 */
#include "mqtt/dispatch_rules.h"

#include <cstring>

#include <json-c/json.h>

#include "config/config.h"

namespace {

json_object *member(const mqtt_inbound &m, const char *key) {
    json_object *v = nullptr;
    if (!m.envelope || !json_object_object_get_ex(m.envelope, key, &v))
        return nullptr;
    return v;
}

const char *text_member(const mqtt_inbound &m, const char *key) {
    json_object *v = member(m, key);
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

}  // namespace

bool mqtt_gate_mesh_v4(const mqtt_inbound &) { return cfg.mesh_version > 3; }

bool mqtt_gate_product_ap(const mqtt_inbound &) { return cfg.product == 2; }

// A "files" member that is JSON null reads as a null pointer, so it is refused like an absent one.
bool mqtt_gate_has_files(const mqtt_inbound &m) { return member(m, "files") != nullptr; }

bool mqtt_gate_foreign_sender(const mqtt_inbound &m) {
    const char *sender = text_member(m, "sender_ip");
    return sender && strcmp(sender, cfg.lan_ip) != 0;
}

void mqtt_step_md5sum(mqtt_inbound &m) { m.md5sum = text_member(m, "md5sum"); }

void mqtt_step_led_tags(mqtt_inbound &m) {
    m.md5sum = text_member(m, "md5sum");
    m.md5sum_timer = text_member(m, "md5sum_timer");
}

void mqtt_step_timestamp(mqtt_inbound &m) {
    json_object *v = member(m, "timestamp");
    // A timestamp sent as text, such as "12", gives 0 as well.
    m.timestamp = json_object_is_type(v, json_type_int) ? json_object_get_uint64(v) : 0;
}

