// The node's bus object "vn_info_sync_mqtt": the CAP and an RE serve
// different method sets under the same name.
#pragma once

#include "platform/bus.h"

extern const bus::object_def cap_object;
extern const bus::object_def re_object;

// The object of this node's role; nullptr on a node without a mesh role.
const bus::object_def *role_object();
