#include "app/features.h"

#include "mqtt/re_log.h"
#include "mqtt/watchdog.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/config_relay.h"
#include "sync/description.h"
#include "sync/description_reconcile.h"
#include "sync/digest.h"
#include "sync/ozled_sync.h"
#include "sync/quire.h"
#include "sync/report_loop.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"
#include "ubus/log_level.h"

namespace {

// Start order: the digests before anything that reads or sends them; then
// the timers in the order the daemon has always armed them.
const feature *const features[] = {
    &digest_feature,
    &log_level_feature,
    &config_relay_feature,
    &wifi_sync_feature,
    &access_sync_feature,
    &backhaul_sync_feature,
    &wifictl_sync_feature,
    &smart_sync_feature,
    &ozled_sync_feature,
    &reconcile_feature,
    &description_feature,
    &quire_feature,
    &report_loop_feature,
    &re_log_feature,
    &mqtt_watchdog_feature,
};

}  // namespace

feature_table app_features() { return features; }
