// The topology's own run-time state, beside the table it builds
// (config/topo_table.h). A field lives here when only the topology features
// read and write it; one that features on lower floors read goes with the
// table. Settings read from UCI stay in the configuration record. Zero at
// start; loop thread only.
#pragma once

struct topo_run_state {
    int topo_magic;             // CAP: number of the current collection cycle
    int last_topo_magic;        // RE: number of the last cycle it answered
    int neighbor_sync_pending;  // 1 while the roaming daemon's update is to be retried, 2 once it took
    int local_hop;              // this node's hop count in the mesh
    int max_hop;                // the deepest hop count of the mesh
};

extern topo_run_state topo_run;
