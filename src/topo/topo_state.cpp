#include "topo/topo_state.h"

topo_run_state topo_run;
