#include "app/features.h"

// The features in start order: the digests before anything that reads or
// sends them, then the timers in the order the daemon has always armed them.
// Each entry names the record its feature's file exports as <name>_feature,
// so that adding a feature is its file and one line here.
#define VN_FEATURES(X) \
    X(digest)          \
    X(status)          \
    X(log_level)       \
    X(log_forward)     \
    X(config_relay)    \
    X(wifi_sync)       \
    X(access_sync)     \
    X(backhaul_sync)   \
    X(wifictl_sync)    \
    X(smart_sync)      \
    X(ozled_sync)      \
    X(relay_events)    \
    X(reconcile)       \
    X(topo)            \
    X(neighbor_sync)   \
    X(topo_view)       \
    X(iptv)            \
    X(bind)            \
    X(eno)             \
    X(description)     \
    X(scan_status)     \
    X(sta_roam)        \
    X(chutil)          \
    X(channel_sync)    \
    X(channel_adjust)  \
    X(neighbor_scan)   \
    X(node_add)        \
    X(relist)          \
    X(mesh_v2_status)  \
    X(quire)           \
    X(report_loop)     \
    X(re_status)       \
    X(fast_loop_relay) \
    X(re_log)          \
    X(mqtt_watchdog)   \
    X(mqtt_announce)

#define VN_DECLARE_FEATURE(name) extern const feature name##_feature;
VN_FEATURES(VN_DECLARE_FEATURE)

namespace {

#define VN_LIST_FEATURE(name) &name##_feature,
const feature *const features[] = {VN_FEATURES(VN_LIST_FEATURE)};

}  // namespace

feature_table app_features() { return features; }
