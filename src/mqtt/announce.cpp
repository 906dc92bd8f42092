#include "mqtt/announce.h"

#include "config/config.h"
#include "base/log.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"

namespace {

mqtt_announce_record announce;

void start(const feature_context &ctx) {
    if (cfg.is_whc_re)
        mqtt_announce_start(ctx.client);
}

}  // namespace

void mqtt_announce_start(mqtt_client *client) {
    loop::timer_cancel(&announce.timer);
    announce = mqtt_announce_record{};
    announce.timer.cb = mqtt_announce_cb;
    announce.client = client;
    loop::timer_set(&announce.timer, MQTT_ANNOUNCE_RETRY_MS);
}

void mqtt_announce_stop() {
    loop::timer_cancel(&announce.timer);
    announce.client = nullptr;
}

mqtt_announce_record &mqtt_announce_state() { return announce; }

constexpr feature mqtt_announce_feature{"mqtt_announce", {}, {}, nullptr, start, mqtt_announce_stop};

// The announcement at connection time has had a whole period to be answered
// before it is repeated.
void mqtt_announce_cb(loop::timer *t) {
    auto *d = VN_CONTAINER_OF(t, mqtt_announce_record, timer);
    unsigned now = mqtt_connection_number(d->client);
    if (now != 0 && now == d->seen && now != d->answered) {
        VN_LOG(LOG_INFO, "no file set from the CAP yet, announcing again");
        mqtt_publish_conn_re(d->client);
    }
    d->seen = now;
    loop::timer_set(t, MQTT_ANNOUNCE_RETRY_MS);
}

void mqtt_conn_re_answered(mqtt_client *client) {
    if (announce.client)
        announce.answered = mqtt_connection_number(client);
}
