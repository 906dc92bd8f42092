// The three 2.4 GHz channels that do not overlap, over which the mesh is
// spread: their slot 0, 1, 2 in utilisation figures and channel sets.
#pragma once

inline int spread_slot(int channel) {
    switch (channel) {
    case 1:
        return 0;
    case 6:
        return 1;
    case 11:
        return 2;
    default:
        return -1;
    }
}
