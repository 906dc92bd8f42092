// The node's bus object "vn_info_sync_mqtt": the CAP and an RE serve
// different method sets under the same name, gathered from the features.
#pragma once

#include <vector>

#include "mqtt/feature.h"
#include "platform/bus.h"

// The methods of each role's object, in the order clients have always seen
// them. A feature's bus method row is served by the roles that list its name.
extern const table_view<const char *> cap_bus_methods;
extern const table_view<const char *> re_bus_methods;

// One role's object: the features' methods for that role in the order the
// role lists them. Every entry is served by one handler that finds the
// feature's row by the method's name.
struct bus_object {
    std::vector<const bus_method_row *> rows;
    std::vector<bus::method> methods;
    bus::object_def def{};
};

// The object of this node's role built from features; false on a node
// without a mesh role, which serves no object. A listed name without a row
// is logged and left out.
bool role_object(const feature_table &features, bus_object *out);

// The object whose calls the bus hands to the features' handlers from now
// on, with the client they publish through; null: none.
void serve_object(const bus_object *obj, mqtt_client *client);
