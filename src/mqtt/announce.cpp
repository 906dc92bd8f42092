#include "mqtt/announce.h"

#include "config/config.h"
#include "core/log.h"
#include "core/timers.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"

namespace {

// Connections are told apart by their number (mqtt_connection_number), 0
// for none.
struct announce_record {
    loop::timer timer;
    mqtt_client *client = nullptr;
    unsigned seen = 0;      // the connection of the previous run
    unsigned answered = 0;  // the connection the CAP has answered on
};

timer_ptr<announce_record> announce_data;

// The announcement at connection time has had a whole period to be answered
// before it is repeated.
void announce_cb(loop::timer *t) {
    auto *d = VN_CONTAINER_OF(t, announce_record, timer);
    unsigned now = mqtt_connection_number(d->client);
    if (now != 0 && now == d->seen && now != d->answered) {
        VN_LOG(LOG_INFO, "no file set from the CAP yet, announcing again");
        mqtt_publish_conn_re(d->client);
    }
    d->seen = now;
    loop::timer_set(t, MQTT_ANNOUNCE_RETRY_MS);
}

void start(const feature_context &ctx) {
    if (!cfg.is_whc_re)
        return;
    if (auto *d = recreate(announce_data, announce_cb)) {
        d->client = ctx.client;
        arm(d, MQTT_ANNOUNCE_RETRY_MS);
    }
}

void stop() { announce_data.reset(); }

}  // namespace

constexpr feature mqtt_announce_feature{"mqtt_announce", {}, {}, nullptr, start, stop};

void mqtt_conn_re_answered(mqtt_client *client) {
    if (announce_data)
        announce_data->answered = mqtt_connection_number(client);
}
