// The test programs of the features see the daemon's own feature list in
// the hub, as the daemon does from its start: the description, the
// reconcile pass, the start-up digests, the status object and the events
// walk it. Linked into each of them as an object file.
#include "app/features.h"
#include "mqtt/feature_hub.h"

namespace {

const bool hub_ready = (feature_hub_set(app_features()), true);

}  // namespace
