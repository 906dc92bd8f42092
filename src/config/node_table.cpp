/*
 * Defines the RE table and searches it linearly, without looking at the used flag.
 */
#include "config/node_table.h"

#include <cstring>

hw_node hws[hw_node_max];

int hw_node_index_by_ip(const char *ip) {
    // Unfilled slots have an empty ip, which an empty argument would match.
    if (!ip || !*ip)
        return -1;
    for (int i = 0; i < hw_node_max; ++i)
        if (strcmp(hws[i].ip, ip) == 0)
            return i;
    return -1;
}
