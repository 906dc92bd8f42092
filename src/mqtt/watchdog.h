// RE connection watchdog (RE whose product is 2): when the broker stays out of
// reach for a minute the firmware re-initialises the mesh link.
#pragma once

#include <cstdint>

#include "core/timers.h"
#include "platform/loop.h"

struct feature;
struct mqtt_client;

inline constexpr int MQTT_CONNECT_CHECK_MS = 10000;  // first run and period

// The feature's start step makes it (timer_make) with timer.cb
// mqtt_connect_check_cb and the client the daemon publishes through, and
// arms the timer for MQTT_CONNECT_CHECK_MS; its stop step drops it.
struct mqtt_connect_check_record {
    loop::timer timer;
    uint32_t protocol_fail = 0;
    uint32_t connect_fail = 0;
    mqtt_client *client = nullptr;
};

// Counts failed checks by kind, runs the re-initialisation after six in a
// row, and re-arms itself. Runs on the event-loop thread.
void mqtt_connect_check_cb(loop::timer *t);

// The watchdog's record, made while the watchdog runs.
extern mqtt_connect_check_record mqtt_connect_check_data;

// Starts the watchdog on an RE whose product is 2.
extern const feature mqtt_watchdog_feature;
