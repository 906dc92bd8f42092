#include "services/fast_loop_relay.h"

#include "config/config.h"
#include "base/log.h"
#include "core/timers.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "sync/quire.h"
#include "sync/report_loop.h"
#include "ubus/reply.h"

namespace {

constexpr mqtt_method_row rows[] = {
    {"fastloop", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &) { re_handle_fast_loop(); }},
};

constexpr bus_method_row bus_methods[] = {
    {"ma_fastloop", nullptr, 0, vn_handle_ma_fastloop},
};

}  // namespace

constexpr feature fast_loop_relay_feature{"fast_loop_relay", rows, bus_methods, nullptr, nullptr, nullptr};

int mqtt_publish_fast_loop(mqtt_client *client) {
    if (!cfg.is_whc_cap)
        return MQTT_PUBLISH_NOT_SENT;
    VN_LOG(LOG_DEBUG, " publish fast loop info to re!");
    // The payload repeats the method name and carries no data; the RE's handler ignores it.
    msg::json_ptr env = mqtt_envelope("fastloop", "fastloop");
    return env ? mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get()) : MQTT_PUBLISH_NOT_SENT;
}

int vn_handle_ma_fastloop(const bus_call &call) {
    int ret = 0;
    if (fast_loop_timer *q = timer_made(quire_data); q && call.client) {
        fast_loop_request(q);
        ret = mqtt_publish_fast_loop(call.client);
    }
    // A caller always gets an answer, also when there is nothing to speed up.
    send_status_reply(call.conn, call.req, "ret", ret);
    return 0;
}

void re_handle_fast_loop() {
    if (fast_loop_timer *r = timer_made(re_report_data))
        fast_loop_request(r);
}
