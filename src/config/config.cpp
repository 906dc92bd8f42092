// config_init and the settings that come from firmware commands.
#include "config/config.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "config/config_uci.h"
#include "core/cmd.h"
#include "base/log.h"
#include "base/paths.h"
#include "config/node_table.h"

node_config cfg;

namespace {

// A member that is not trivially copyable, a std::string for example, would be corrupted by the
// memset in config_init(); the build stops here instead.
static_assert(std::is_trivially_copyable_v<node_config>, "cfg is cleared as raw memory");

struct load_step {
    int (*load)();
    const char *error;
};

// Run in this order until one fails. config_get_iptv() is not among them, since whether it runs
// depends on mesh_iptv, which config_get_misc() fills.
constexpr load_step load_steps[] = {
    {config_get_netmode, "get netmode error\n"},
    {config_get_model, "get model error\n"},
    {config_get_network, "get network error\n"},
    {config_get_misc, "get misc error\n"},
    {config_get_bind, "get bind error\n"},
    {config_get_mesh_version, "get mesh_version error\n"},
    {config_get_dev_type, "get dev_type failed!\n"},
};

// A "uci -q get ... || echo 0" switch: only its first character counts.
uint8_t feature_switch(const char *cmd) {
    char buf[2] = "";
    if (!get_cmd_result(cmd, buf, sizeof buf))
        return 0;
    return buf[0] == '1';
}

// Looks at the whole array, since bytes after a terminator may still be set when the text itself
// is empty.
bool all_zero(const char *bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](char c) { return c == 0; });
}

// The table starts zero, and an RE never uses it: writing zeros over zeros
// would only make its 90-odd KiB private memory of every process. Reading
// them costs nothing.
void clear_node_table() {
    for (hw_node &n : hws) {
        if (n.used == 0 && all_zero(n.ip, sizeof n.ip) && all_zero(n.description, sizeof n.description))
            continue;
        std::memset(n.ip, 0, sizeof n.ip);
        std::memset(n.description, 0, sizeof n.description);
        n.used = 0;
    }
}

}  // namespace

int config_init() {
    clear_node_table();
    // Must precede the loaders: several of them leave a field alone when its option is absent, and
    // so rely on finding zero there.
    std::memset(&cfg, 0, sizeof cfg);
    for (const load_step &step : load_steps) {
        if (step.load() != 0) {
            VN_LOG(LOG_ERR, "%s", step.error);
            return -1;
        }
    }
    // A LAN access point of a mesh of version 2 or later is the controller.
    if (cfg.mesh_version > 1 && cfg.is_lanap) {
        // Needs NETMODE and MESH_VERSION both loaded, and must come before config_get_iptv(),
        // which resolves port names only when is_whc_cap is set.
        cfg.is_whc_cap = 1;
        cfg.is_lanap = 0;
    }
    cfg.support_6g = feature_switch("uci -q get misc.features.is_support_6G || echo 0");
    // Only the file part goes through sys_path(); the package section and option are appended to
    // the finished path.
    std::string rom_cmd =
        "uci get " + sys_path("/usr/share/vessun/vessun_version") + ".version.ROM";
    get_cmd_result(rom_cmd.c_str(), cfg.rom_version, sizeof cfg.rom_version);
    VN_LOG(LOG_ERR, "get version:%s\n", cfg.rom_version);
    cfg.support_scan_for_cap =
        feature_switch("uci -q get misc.features.supportScanForCAP || echo 0");
    cfg.wifi_eno = feature_switch("uci -q get misc.features.wifi_eno || echo 0");
    // The result can be ignored: a failed command leaves the zero from the memset, and an unknown
    // text stores 0 as well.
    get_product(&cfg.product);
    get_channel_adj_enable(&cfg.ch2g_adj_en);
    if (get_ap_bh_enable_status(&cfg.bhap_enable) != 0)
        cfg.bhap_enable = 255;
    // Comes after the role is settled, because it reads is_whc_cap. Its result is dropped, so a
    // port_service package that cannot be loaded leaves IPTV off without failing start-up.
    if (cfg.mesh_iptv)
        config_get_iptv();
    return 0;
}

int config_get_dev_type() {
    char buf[64] = "";
    // Empty output counts as failure, and as this is a load step it makes config_init() return -1.
    if (!get_cmd_result("mesh_cmd is_tri_band", buf, sizeof buf) || !buf[0])
        return -1;
    cfg.is_tri_band = decimal_value(buf) == 1;
    return 0;
}

int get_product(int *product) {
    if (!product)
        return -1;
    char buf[8] = "";
    if (!get_cmd_result("uci -q get misc.features.product", buf, sizeof buf))
        return -1;
    if (std::strncmp(buf, "ac", 2) == 0) {
        *product = 1;
        return 0;
    }
    if (std::strncmp(buf, "ap", 2) == 0) {
        *product = 2;
        return 0;
    }
    VN_LOG(LOG_NOTICE, "unknown product.\n");
    *product = 0;
    return -1;
}

int get_ap_bh_enable_status(uint8_t *enable) {
    if (!enable)
        return -1;
    char buf[4] = "";
    if (!get_cmd_result("uci -q get vessun.common.bhap_enable", buf, sizeof buf))
        return -1;
    *enable = static_cast<uint8_t>(decimal_value(buf));
    return 0;
}

void get_channel_adj_enable(uint8_t *enable) {
    if (!enable)
        return;
    std::string cmd = sys_path("/sbin/vnwhc_channel.sh") + " get_ch2g_adj_en";
    char buf[4] = "";
    // On failure *enable keeps the caller's value, which is 0 during config_init().
    if (get_cmd_result(cmd.c_str(), buf, sizeof buf))
        *enable = static_cast<uint8_t>(decimal_value(buf));
}
