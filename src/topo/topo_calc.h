// The CAP's calculation of the mesh tree from its own text and the answers
// of the current collection cycle.
#pragma once

#include <cstdint>

#include "config/topo_record.h"

struct mqtt_client;

// The script that tells the firmware a calculation ended.
constexpr char topo_change_script[] = "/etc/info_sync/topo_change.sh";

// Appends one node's entries (slot -1: the CAP) at depth; false, with
// nothing appended or counted, when they do not all fit in the table.
bool topo_add_node_entries(topo_info *rec, int slot, uint32_t depth);

// Builds the table, sets the versions and depths, hands the table to the REs
// and the roaming daemon and runs the change script.
void calculate_topo(mqtt_client *client);
