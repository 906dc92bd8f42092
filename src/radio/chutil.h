// Channel utilisation of each RE on the CAP: a local program reports the
// figures per RE, another reads them back for the REs of the topology.
#pragma once

#include "base/msg.h"

struct bus_call;
struct feature;

// Bus method "update_chutil" (CAP): stores the figures of the RE at "ip";
// no reply data.
int vn_handle_update_chutil(const bus_call &call);
// Bus method "child_chutil" (CAP): {"childMeshChutil": [one table per RE of
// the computed topology, in table order]}.
int vn_handle_child_chutil(const bus_call &call);
// The reply of "child_chutil"; null on allocation failure.
msg::json_ptr child_chutil_reply();

extern const feature chutil_feature;
