#include "mqtt/announce.h"

#include "config/config.h"
#include "base/log.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"

namespace {

void start(const feature_context &ctx) {
    if (!cfg.is_whc_re)
        return;
    mqtt_announce_record *d = timer_make(mqtt_announce_data, mqtt_announce_cb);
    d->client = ctx.client;
    arm(d, MQTT_ANNOUNCE_RETRY_MS);
}

void stop() { timer_drop(mqtt_announce_data); }

}  // namespace

mqtt_announce_record mqtt_announce_data;

constexpr feature mqtt_announce_feature{"mqtt_announce", {}, {}, nullptr, start, stop};

// The announcement at connection time has had a whole period to be answered
// before it is repeated.
void mqtt_announce_cb(loop::timer *t) {
    auto *d = VN_CONTAINER_OF(t, mqtt_announce_record, timer);
    unsigned now = mqtt_connection_number(d->client);
    // With seen 1 and answered 1, the first run on connection 2 only records 2; the next run,
    // still on 2, announces.
    if (now != 0 && now == d->seen && now != d->answered) {
        VN_LOG(LOG_INFO, "no file set from the CAP yet, announcing again");
        mqtt_publish_conn_re(d->client);
    }
    d->seen = now;
    loop::timer_set(t, MQTT_ANNOUNCE_RETRY_MS);
}

void mqtt_conn_re_answered(mqtt_client *client) {
    if (mqtt_announce_record *d = timer_made(mqtt_announce_data))
        d->answered = mqtt_connection_number(client);
}
