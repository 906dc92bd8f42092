// Calls a method of another local daemon's bus object.
#pragma once

#include <json-c/json.h>

#include "platform/bus.h"

// Made through the shared connection when one is set, else through a
// connection of its own for the call; loop thread only, as every bus call
// (platform/bus.h). The reply callback (optional) runs before this
// returns. 0 on success; -1 when an argument is missing or the bus or the
// object cannot be reached; otherwise the call's bus status.
int ubus_call(const char *object, const char *method, json_object *msg, int timeout_ms,
              bus::reply_fn cb = nullptr, void *priv = nullptr);

// The node's own connection, served by the loop, for the calls to share: a
// connection of each call's own costs a receive buffer of 64 KiB while it
// lasts. nullptr while there is none (not yet, or the bus is lost).
void ubus_call_share(bus::connection *conn);
