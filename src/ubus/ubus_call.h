// Calls a method of another local daemon's bus object.
#pragma once

#include <json-c/json.h>

#include "platform/bus.h"

// Opens a connection of its own for the call; loop thread only, as every bus
// call (platform/bus.h). The reply callback (optional) runs before this
// returns. 0 on success; -1 when an argument is missing or the bus or the
// object cannot be reached; otherwise the call's bus status.
int ubus_call(const char *object, const char *method, json_object *msg, int timeout_ms,
              bus::reply_fn cb = nullptr, void *priv = nullptr);
