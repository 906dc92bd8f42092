#include "config/node_table.h"

hw_node hws[hw_node_max];
