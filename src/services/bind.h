// Device binding: the CAP is bound to the owner's account on request and then
// has the firmware bind every RE that its description shows unbound or under
// another record; an RE runs its own binding script on the "bind" message,
// and while it waits unbound it may report itself at a fast rate.
#pragma once

#include <cstdint>

#include "core/timers.h"
#include "mqtt/feature.h"

struct mqtt_client;

// Bus method "bind" (CAP): bound under a new record; replies {"status",
// "record"}, or {"ret": 1} when the binding cannot be stored.
int vn_handle_bind_client(const bus_call &call);

enum : int { BIND_PASS_DONE = 0, BIND_PASS_CUT_SHORT = -1 };
// CAP: "bind_remote" for every RE not bound under the CAP's record, at most
// one at a time per RE; an RE whose description is unusable is skipped.
// BIND_PASS_CUT_SHORT when the workers ran out (the next pass starts with the
// RE that got none), else BIND_PASS_DONE.
int cap_all_remote_client_bind();
// CAP: makes bind_data anew, the pass every 10 s. Other roles: nothing. 0.
int autobind_loop_init(mqtt_client *client);
extern ubus_timer bind_data;

// RE, the "bind" message: runs "bind_me" with the binding it carries; the
// fast descriptions end with the script.
void vn_handle_whc_client_bind(const char *payload);

// The RE's fast descriptions: one every 1.5 s, 80 in all.
struct bind_loop_timer {
    loop::timer timeout;
    mqtt_client *client;
    uint32_t countdown;
};
// Made while the fast descriptions run.
extern bind_loop_timer bind_loop_data;
// RE started with -b: the description built, the binding settings read
// again, and the fast descriptions started when the RE is not bound.
void bind_loop_start(mqtt_client *client);
// Ends the fast descriptions, when they run.
void bind_loop_stop();

// Option -b.
void bind_loop_enable();
bool bind_loop_is_enable();

extern const feature bind_feature;
