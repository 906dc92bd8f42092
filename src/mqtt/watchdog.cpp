#include "mqtt/watchdog.h"

#include <string>

#include <mosquitto.h>

#include "core/cmd.h"
#include "base/log.h"
#include "base/paths.h"
#include "config/config.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"

namespace {

constexpr uint32_t fail_limit = 6;

void reinit_mesh(const char *arg) {
    std::string tool = sys_path("/usr/sbin/cab_meshd_reinit");
    // The trailing & keeps the shell from waiting for the tool, as the caller is a timer callback
    // on the event loop.
    std::string cmd = "[ -x " + tool + " ] && " + tool + (arg ? std::string(" ") + arg : std::string()) + " &";
    shell_cmd(cmd.c_str());
}

void start(const feature_context &ctx) {
    if (!cfg.is_whc_re || cfg.product != 2)
        return;
    mqtt_connect_check_record *check = timer_make(mqtt_connect_check_data, mqtt_connect_check_cb);
    check->client = ctx.client;
    arm(check, MQTT_CONNECT_CHECK_MS);
}

void stop() { timer_drop(mqtt_connect_check_data); }

}  // namespace

mqtt_connect_check_record mqtt_connect_check_data;

constexpr feature mqtt_watchdog_feature{"mqtt_watchdog", {}, {}, nullptr, start, stop};

void mqtt_connect_check_cb(loop::timer *t) {
    auto *d = VN_CONTAINER_OF(t, mqtt_connect_check_record, timer);
    int rc = 0;
    if (mqtt_is_run_status(d->client, &rc)) {
        d->protocol_fail = 0;
        d->connect_fail = 0;
    } else {
        if (rc == MOSQ_ERR_PROTOCOL)
            ++d->protocol_fail;
        else
            ++d->connect_fail;
        VN_LOG(LOG_NOTICE, "mqtt not conn, rc(%d) connect_fail(%d) protocol_fail(%d)\n", rc,
               static_cast<int>(d->connect_fail), static_cast<int>(d->protocol_fail));
        // With one kind of failure, the sixth check comes about 60 s after start. Either kind
        // leaves the other's count alone, so five of each trigger nothing.
        if (d->protocol_fail >= fail_limit) {
            d->protocol_fail = 0;
            reinit_mesh(nullptr);
        } else if (d->connect_fail >= fail_limit) {
            d->connect_fail = 0;
            reinit_mesh("check_ip");
        }
    }
    // A loop timer fires once per arming; without this the checks would end.
    loop::timer_set(t, MQTT_CONNECT_CHECK_MS);
}
