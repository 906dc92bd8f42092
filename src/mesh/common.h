// What the membership features share: MAC texts that name files (only a
// real MAC address gets a file name), addresses that become topics, calls of
// other local daemons and the usual bus reply.
#pragma once

#include <cstdint>
#include <string>

#include "base/msg.h"

struct bus_call;

// 12 hexadecimal digits, or six pairs of them joined by colons, in any case.
// The 12 digits in upper case without colons in *key; false for anything
// else (*key untouched).
bool mesh_mac_key(const char *mac, std::string *key);

// The reply of object.method called with an empty table; null when the call
// failed or brought no data.
msg::json_ptr mesh_ask(const char *object, const char *method, int timeout_ms);

// The discovery daemon forgets the node mac: 0 when it accepted, else the
// call's result.
int mesh_discovery_del_node(const char *mac);

// Serves a bus call whose reply is {"ret": fn(call)}, -1 for a call without
// its parts.
int mesh_reply_ret(const bus_call &call, int32_t (*fn)(const bus_call &call));
