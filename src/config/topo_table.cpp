#include "config/topo_table.h"

topo_table mesh_topo;
