// Runs the CAP's handling of one converged RE's description N times, as the
// message path does (envelope and payload parsed, the node table refreshed,
// every digest compared), for a heap profiler to count the allocations:
//
//   valgrind --tool=dhat --dhat-out-file=/dev/null build/bin/bench_des_alloc 1
//   valgrind --tool=dhat --dhat-out-file=/dev/null build/bin/bench_des_alloc 101
//
// The difference of the two totals over 100 is the cost of one description
// (bench/des_alloc.sh does this). Prints the number of descriptions handled.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "app/features.h"
#include "config/config.h"
#include "config/topo_table.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature_hub.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/ozled_sync.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"

namespace {

void set_digest(char (&field)[33], const char *value) {
    strncpy(field, value, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

std::string converged_description() {
    char text[1024];
    snprintf(text, sizeof text,
             "{\"bind_status\":1,\"bind_record\":0,\"color\":3,\"local\":\"en_US\",\"channel\":\"release\","
             "\"hardware\":\"VN1\",\"version\":\"1.0.0-sim\",\"sn\":\"SN0001\",\"backhauls\":1,\"backhauls_qa\":2,"
             "\"mesh_version\":2,\"topo_version\":5,\"chan_2g\":6,\"chan_5g\":36,\"wifi_md5\":\"%s\","
             "\"wifictl_md5\":\"%s\",\"access_md5\":\"%s\",\"backhaul_md5\":\"%s\",\"smart_md5\":\"%s\","
             "\"ozled_md5\":\"%s\",\"ozled_md5_timer\":\"%s\",\"uplink_signal\":-55,\"onlines\":4,"
             "\"wifiaccess\":1,\"supportWifi\":1,\"feature\":1,\"ip\":\"192.168.10.3\"}",
             wifi_sync_state.wifi_md5, wifictl_sync_state.wifictl_md5, access_sync_state.access_md5,
             backhaul_sync_state.backhaul_md5, smart_sync_state.smart_md5, ozled_sync_state.ozled_md5,
             ozled_sync_state.ozled_md5_timer);
    json_object *env = json_object_new_object();
    json_object_object_add(env, "method", json_object_new_string("description"));
    json_object_object_add(env, "payload", json_object_new_string(text));
    std::string out = json_object_to_json_string_ext(env, JSON_C_TO_STRING_PLAIN);
    json_object_put(env);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1;
    feature_hub_set(app_features());
    cfg.is_whc_cap = 1;
    cfg.mesh_version = 2;
    cfg.product = 2;
    cfg.bhap_enable = 1;
    mesh_topo.topo_version = 5;
    set_digest(wifi_sync_state.wifi_md5, "0123456789abcdef0123456789abcde");
    set_digest(wifictl_sync_state.wifictl_md5, "0123456789abcdef0123456789abcdef");
    set_digest(access_sync_state.access_md5, "123456789abcdef0123456789abcdef");
    set_digest(backhaul_sync_state.backhaul_md5, "23456789abcdef0123456789abcdef0");
    set_digest(smart_sync_state.smart_md5, "3456789abcdef0123456789abcdef01");
    set_digest(ozled_sync_state.ozled_md5, "456789abcdef0123456789abcdef012");
    set_digest(ozled_sync_state.ozled_md5_timer, "456789abcdef0123456789abcdef012");
    const std::string message = converged_description();
    for (int i = 0; i < n; ++i)
        mqtt_dispatch(app_features(), nullptr, message.c_str(), static_cast<int>(message.size()));
    printf("%d descriptions handled\n", n);
    return 0;
}
