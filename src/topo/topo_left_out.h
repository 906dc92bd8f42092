// The REs a calculation could not place, and the CAP's memory of them: an
// RE left out for a reason that another collection cannot change reports
// version 0 at every description, and must not start a cycle each time.
#pragma once

#include <cstdint>

#include "config/node_table.h"

enum class topo_left_reason : uint8_t {
    placed,
    table_full,  // its entries do not fit in the table
    no_parent,   // its uplink leads to no placed node (a loop, a missing parent)
};

// Held this long, a left-out RE's version 0 starts one cycle again: an RE's
// own text can change (a loop broken) without anything the CAP sees.
constexpr unsigned topo_left_out_recheck_s = 300;

// After a calculation: why each answering slot is missing from the table
// (placed for the others and for slots that did not answer). Logs the set
// once whenever it changes.
void topo_left_out_after_calc(const topo_left_reason (&why)[hw_node_max], const bool (&answered)[hw_node_max]);

// Whether a version 0 in this RE's description is what the last calculation
// left it with: index -1 (no slot in the node table: no cycle can place it
// until one frees), or a slot that the last calculation left out, still
// held by the same address and within the recheck period.
bool topo_left_out_holds(int index, const char *ip);
