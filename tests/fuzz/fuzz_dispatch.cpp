// Messages from the broker: any bytes, to a CAP or an RE of either mesh
// version, must be handled or refused without a crash or a sanitizer report.
// The first byte picks the role and the mesh version; the rest is the
// message as delivered.
//
// The node root is a fresh folder with the node's UCI packages and no
// firmware, so commands fail at once and no worker is started (the pool is
// not set up); what handlers write stays in that root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "app/features.h"
#include "config/config.h"
#include "config/topo_table.h"
#include "mqtt/client.h"
#include "base/log.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature_hub.h"
#include "mqtt/publish.h"
#include "platform/loop.h"
#include "radio/channel_sync.h"
#include "topo/topo_state.h"

namespace {

const char wireless[] =
    "config wifi-iface 'wl0'\n\toption ifname 'wl0'\n\toption mode 'ap'\n\toption ssid 'home'\n"
    "\toption macfilter 'deny'\n\tlist maclist '02:00:00:00:00:01'\n"
    "config wifi-iface 'guest_2g'\n\toption ifname 'wl0.1'\n\toption mode 'ap'\n"
    "config wifi-iface 'backhaul_5g_ap_iface'\n\toption ifname 'wl1.2'\n\toption mode 'ap'\n"
    "\toption key 'bh-key'\n\toption macaddr '02:00:00:00:00:05'\n";
const char ozled[] = "config ozled 'settings'\n\toption status 'on'\n";

void write_file(const std::string &path, const char *text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string make_root() {
    char dir[] = "/tmp/vn-fuzz-dispatch-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    std::string root = dir;
    for (const char *sub : {"/etc", "/etc/config", "/etc/smartcontroller", "/tmp", "/var", "/var/run"})
        mkdir((root + sub).c_str(), 0755);
    write_file(root + "/etc/config/wireless", wireless);
    write_file(root + "/etc/config/ozled", ozled);
    for (const char *pkg : {"account", "bind", "messaging", "vessun", "misc", "network"})
        write_file(root + "/etc/config/" + pkg, "");
    return root;
}

// Publishing is accepted and dropped: the replies' own building runs too.
int no_broker(const char *, const char *, int, int) { return 0; }
mqtt_client_ptr client;

// Runs what handlers queued for the event loop, then returns.
void run_queued() {
    loop::post([] { loop::cancel(); });
    loop::run();
}

const std::string &node_root() {
    static const std::string root = make_root();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The walks of the sections and the events see the daemon's features.
    feature_hub_set(app_features());
    const std::string &root = node_root();
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(node_root(), ignored);
    });
    setenv("VN_SYSROOT", root.c_str(), 1);
    // Commands found by name are the node's own, and it has none: nothing of
    // the host runs (its logger, say).
    setenv("PATH", (root + "/bin").c_str(), 1);
    log_mode_set(LOG_MODE_STDERR);
    log_level_set(0);
    mqtt_publish_hook = no_broker;
    client = mqtt_init();
    client->status = MQTT_STATUS_RUNNING;
    client->connected = 1;
    return loop::init() == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    cfg = node_config{};
    mesh_topo = topo_table{};
    topo_run = topo_run_state{};
    channel_sync_state = channel_sync_record{};
    cfg.is_whc_cap = data[0] & 1;
    cfg.is_whc_re = !cfg.is_whc_cap;
    // Bit 2 picks mesh version 4, whose membership messages the older ones ignore.
    cfg.mesh_version = data[0] & 4 ? 4 : data[0] & 2 ? 2 : 1;
    cfg.product = 2;
    strcpy(cfg.lan_ip, cfg.is_whc_cap ? "192.168.10.1" : "192.168.10.2");
    strcpy(cfg.lan_gateway, "192.168.10.1");
    // Delivered as the library does: NUL-terminated at its length.
    std::string message(reinterpret_cast<const char *>(data + 1), size - 1);
    mqtt_dispatch(app_features(), client.get(), message.c_str(), static_cast<int>(message.size()));
    run_queued();
    return 0;
}
