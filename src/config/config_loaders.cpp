// Loaders that fill cfg from the UCI packages read at start-up. Each walks its
// package in file order; a later matching section overwrites an earlier one.
#include <arpa/inet.h>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/config_uci.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "base/log.h"

namespace {

constexpr uint32_t netmask_24 = 0xffffff00;  // 255.255.255.0

// Ties a NETMODE text to the flag it sets; the pointer to member lets one loop write all the
// flags.
struct netmode_role {
    const char *netmode;
    uint8_t node_config::*flag;
};

constexpr netmode_role netmode_roles[] = {
    {"wifiapmode", &node_config::is_wifiap},
    {"lanapmode", &node_config::is_lanap},
    {"whc_cap", &node_config::is_whc_cap},
    {"whc_re", &node_config::is_whc_re},
};

// Any NETMODE other than the four mesh and access-point modes is a router.
void set_role(const std::string &netmode) {
    // Router until a row matches. Each flag is written, also to 0, so a second call leaves nothing
    // of the first: "whc_re" gives is_whc_re 1 and the other four flags 0.
    cfg.is_router = 1;
    for (const netmode_role &r : netmode_roles) {
        cfg.*r.flag = netmode == r.netmode;
        if (cfg.*r.flag)
            cfg.is_router = 0;
    }
}

// field accepts only char[16] members, and copy_text() takes its limit from that type, so a longer
// name is cut to 15 characters.
struct ifname_option {
    const char *name;
    char (node_config::*field)[16];
    const char *fallback;
};

constexpr ifname_option wireless_ifnames[] = {
    {"ifname_2G", &node_config::ifname_2G, "wl1"},
    {"ifname_5G", &node_config::ifname_5G, "wl0"},
    {"ifname_5GH", &node_config::ifname_5GH, ""},
    {"apclient_2G", &node_config::apclient_2G, "apcli0"},
    {"apclient_5G", &node_config::apclient_5G, "apclii0"},
    {"ifname_guest_2G", &node_config::ifname_guest_2G, "wl14"},
    {"ifname_guest_5G", &node_config::ifname_guest_5G, "wl15"},
    {"ifname_lan_ap", &node_config::ifname_lan_ap, "eth0.2"},
    {"wifi5_bk_2G", &node_config::wifi5_bk_2G, "wl17"},
    {"wifi5_bk_5G", &node_config::wifi5_bk_5G, "wl16"},
    {"ifname_mlo_2G", &node_config::ifname_mlo_2G, "wl31"},
    {"ifname_mlo_5G", &node_config::ifname_mlo_5G, "wl30"},
};

// The wireless section's interface names; an absent section gives the defaults.
void take_wireless(const uci::section *s) {
    for (const ifname_option &o : wireless_ifnames) {
        // An option missing from an existing section also gets its default, not the value of an
        // earlier section.
        const std::string *v = s ? s->get(o.name) : nullptr;
        // The conditional builds a temporary std::string that lives to the end of this statement,
        // so the view copy_text() takes stays valid during the copy.
        copy_text(cfg.*o.field, v ? *v : o.fallback);
    }
}

// A dotted IPv4 text in host byte order; false when it is not one.
bool parse_ipv4(const std::string &text, uint32_t *addr) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

uint32_t default_lan_ipaddr() {
    uint32_t addr = 0;
    parse_ipv4(default_lan_gateway, &addr);
    return addr;
}

void take_guest(const uci::section &s) {
    cfg.has_guest = 1;
    cfg.guest_netmask = netmask_24;
    cfg.guest_ipaddr = 0;
    const std::string *ip = s.get("ipaddr");
    if (ip && !parse_ipv4(*ip, &cfg.guest_ipaddr))
        VN_LOG(LOG_ERR, "network.guest ipaddr '%s' is not an IPv4 address\n", ip->c_str());
}

// Returns whether the section gave the LAN MAC address.
bool take_lan(const uci::section &s) {
    cfg.has_lan = 1;
    cfg.lan_netmask = netmask_24;
    const std::string *gateway = s.get("gateway");
    copy_text(cfg.lan_gateway, gateway ? *gateway : "");
    const std::string *ip = s.get("ipaddr");
    copy_text(cfg.lan_ip, ip ? *ip : "");
    // Preset for an absent or malformed ipaddr. lan_ip holds the option's text as written, or is
    // empty, so the two need not agree: without ipaddr, lan_ip is "" and lan_ipaddr is
    // 192.168.10.1.
    cfg.lan_ipaddr = default_lan_ipaddr();
    if (ip && !parse_ipv4(*ip, &cfg.lan_ipaddr))
        VN_LOG(LOG_ERR, "network.lan ipaddr '%s' is not an IPv4 address\n", ip->c_str());
    const std::string *mac = s.get("macaddr");
    copy_text(cfg.lan_mac, mac ? *mac : "");
    return mac != nullptr;
}

}  // namespace

int config_get_netmode() {
    loaded_package pkg("vessun");
    if (!pkg) {
        VN_LOG(LOG_ERR, "Failed to load vessun config\n");
        return -1;
    }
    // Gives the node the router role in case no section has a NETMODE; an unknown value has the
    // same effect but does not log the error below.
    set_role("");
    bool have_mode = false;
    for (const uci::section &s : pkg.sections()) {
        if (s.type != "core" || s.name != "common")
            continue;
        if (const std::string *mode = s.get("NETMODE")) {
            VN_LOG(LOG_DEBUG, "get NETMODE:%s\n", mode->c_str());
            set_role(*mode);
            have_mode = true;
        }
    }
    // A hand-broken file would else leave the node without a role, and its
    // bus object without methods, and no line would say why.
    if (!have_mode)
        VN_LOG(LOG_ERR, "/etc/config/vessun has no option NETMODE in a section 'common' of type 'core': "
                        "this node is neither CAP nor RE and serves no bus methods\n");
    VN_LOG(LOG_DEBUG,
           "config_get netmode parse:is_router[%d],is_wifiap[%d],is_lanap[%d],is_whc_re[%d],"
           "is_whc_cap[%d]\n",
           cfg.is_router, cfg.is_wifiap, cfg.is_lanap, cfg.is_whc_re, cfg.is_whc_cap);
    return 0;
}

int config_get_model() {
    loaded_package pkg("misc");
    if (!pkg) {
        VN_LOG(LOG_ERR, "Failed to load misc config\n");
        return -1;
    }
    for (const uci::section &s : pkg.sections()) {
        if (s.name != "hardware")
            continue;
        if (const std::string *model = s.get("model")) {
            // model holds 15 characters, and the log line shows the text as cut.
            copy_text(cfg.model, *model);
            VN_LOG(LOG_DEBUG, "config_get get model:%s\n", cfg.model);
        }
    }
    return 0;
}

int config_get_network() {
    loaded_package pkg("network");
    if (!pkg) {
        fputs("Failed to load network config\n", stderr);
        return -1;
    }
    // For a package without a lan interface: has_lan is then not set, while lan_ipaddr still holds
    // the default.
    cfg.lan_ipaddr = default_lan_ipaddr();
    bool have_mac = false;
    for (const uci::section &s : pkg.sections()) {
        if (s.type != "interface")
            continue;
        VN_LOG(LOG_DEBUG, "get network/interface s->e.name[%s]\n", s.name.c_str());
        if (s.name == "guest")
            take_guest(s);
        else if (s.name == "lan")
            have_mac = take_lan(s);
    }
    // Without a macaddr option the address comes from the running bridge: in the line with HWaddr
    // it is the fifth word. lan_mac has room for its 17 characters and the terminator.
    if (!have_mac)
        get_cmd_result("ifconfig br-lan | grep HWaddr | awk '{print $5}'", cfg.lan_mac,
                       sizeof cfg.lan_mac);
    return 0;
}

int config_get_misc() {
    loaded_package pkg("misc");
    if (!pkg) {
        fputs("Failed to load misc config\n", stderr);
        return -1;
    }
    // Sets the defaults before the walk, for a package without a wireless section.
    take_wireless(nullptr);
    for (const uci::section &s : pkg.sections()) {
        if (s.name == "wireless") {
            take_wireless(&s);
        } else if (s.name == "features") {
            // Unlike the mesh options below, an absent one is stored as 0.
            const std::string *v = s.get("supportNewTopo");
            cfg.support_new_topo = v && decimal_value(*v) != 0;
        } else if (s.name == "mesh") {
            // Left alone when the option is absent. mesh_iptv decides whether config_init() calls
            // config_get_iptv().
            if (const std::string *v = s.get("iptv"))
                cfg.mesh_iptv = static_cast<uint8_t>(decimal_value(*v));
            if (const std::string *v = s.get("guest"))
                cfg.mesh_guest = static_cast<uint8_t>(decimal_value(*v));
        }
    }
    return 0;
}

int config_get_bind() {
    loaded_package pkg("bind");
    if (!pkg) {
        fputs("Failed to load bind config\n", stderr);
        return -1;
    }
    for (const uci::section &s : pkg.sections()) {
        if (s.type != "global")
            continue;
        // Each option is stored by itself, so a section with status alone leaves bind_record as it
        // was.
        if (const std::string *v = s.get("status"))
            cfg.bind_status = decimal_value(*v);
        if (const std::string *v = s.get("record"))
            cfg.bind_record = decimal_value(*v);
    }
    return 0;
}

int config_get_mesh_version() {
    loaded_package pkg("vessun");
    if (!pkg) {
        fputs("Failed to load vessun config\n", stderr);
        return -1;
    }
    for (const uci::section &s : pkg.sections()) {
        if (s.name != "common")
            continue;
        const std::string *v = s.get("MESH_VERSION");
        // An absent option reads as version 0, which keeps config_init() from turning a lanapmode
        // node into the CAP; that takes 2 or more.
        cfg.mesh_version = v ? decimal_value(*v) : 0;
    }
    return 0;
}

