// The read-only status object "vn_info_sync_mqtt.status", beside the node's
// bus object: method "show" (optionally {"ip": ...} for one RE, on the CAP)
// answers from the daemon's own records, without running any command and
// without any secret.
#pragma once

#include <json-c/json.h>

#include "base/msg.h"
#include "platform/bus.h"

struct feature;

inline constexpr char STATUS_OBJECT_NAME[] = "vn_info_sync_mqtt.status";

// Adds the object to conn; a bus status.
int status_object_add(bus::connection *conn);

// The answer of "show" as this node's role gives it (ip: one RE on the CAP;
// null: all). Null when ip names no RE of the node table.
msg::json_ptr status_show(const char *ip);

// Its records' start and the CAP's silence check.
extern const feature status_feature;
