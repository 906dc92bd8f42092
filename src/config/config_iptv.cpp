// The IPTV block of cfg: read at start-up and again on request.
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_uci.h"
#include "config/fixed_text.h"
#include "base/log.h"

namespace {

// Helpers that carry out steps of config_get_iptv() log under its name.
constexpr char log_owner[] = "config_get_iptv";

constexpr size_t port_list_max = 15;  // the firmware keeps the list in 16 bytes
constexpr int iptv_ports_max = 8;
constexpr unsigned long vlan_max = 4094;

// A VLAN id as the port service takes it: decimal digits only, 0..4094.
bool vlan_id(const std::string &text, uint16_t *out) {
    // The limit of four digits keeps std::stoul from throwing; 4095 to 9999 still pass here and
    // are refused below.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v > vlan_max)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Each list gets a trailing space so that the next one starts a new word. Adding "lan1 lan2" and
// then "lan3 lan4" gives 20 characters, cut to "lan1 lan2 lan3 ", so lan4 is dropped.
void append_ports(std::string &list, std::string_view ports) {
    list.append(ports).append(" ");
    if (list.size() > port_list_max)
        list.resize(port_list_max);
}

// The pointer borrows from map and is valid only while map lives.
const uci::section *find_port(const loaded_package &map, const std::string &name) {
    for (const uci::section &s : map.sections())
        if (s.type == "port" && s.name == name)
            return &s;
    return nullptr;
}

// On the CAP each IPTV port name becomes its interface name through port_map.
void resolve_iptv_ports(const std::string &port_list) {
    loaded_package map("port_map");
    std::istringstream tokens(port_list);
    std::string token;
    // The count is tested first, so a full table stops the loop before a ninth name could be
    // written. Unknown names and ports without an ifname take no slot, which keeps the filled
    // entries contiguous.
    while (cfg.iptv_port_num < iptv_ports_max && tokens >> token) {
        const uci::section *port = find_port(map, token);
        if (!port)
            continue;
        if (const std::string *ifname = port->get("ifname"))
            copy_text(cfg.iptv_ports[cfg.iptv_port_num++], *ifname);
        else
            VN_LOG_AS(LOG_ERR, log_owner, "Failed to get iptv port %s ifname\n", token.c_str());
    }
    VN_LOG_AS(LOG_ERR, log_owner, "get iptv enable:%d, vlan:%d, port_num:%d\n", cfg.iptv_enable,
           cfg.iptv_vlan, cfg.iptv_port_num);
    for (int i = 0; i < cfg.iptv_port_num; ++i)
        VN_LOG_AS(LOG_ERR, log_owner, "get iptv port %d ifname:%s\n", i, cfg.iptv_ports[i]);
}

}  // namespace

int config_get_iptv() {
    // Cleared before loading, so a package that cannot be loaded leaves IPTV off;
    // resolve_iptv_ports() also appends from iptv_port_num and needs it to start at 0.
    cfg.iptv_enable = 0;
    cfg.iptv_vlan = 0;
    cfg.iptv_port_num = 0;
    std::memset(cfg.iptv_ports, 0, sizeof cfg.iptv_ports);

    std::string port_list;
    bool enable_1 = false;
    bool enable_2 = false;
    bool vlan_ok = true;
    {
        loaded_package pkg("port_service");
        if (!pkg) {
            VN_LOG(LOG_ERR, "Failed to load iptv config\n");
            return 1;
        }
        for (const uci::section &s : pkg.sections()) {
            bool first = s.name == "iptv";
            if (!first && s.name != "iptv_2")
                continue;
            const std::string *enable = s.get("enable");
            // Ends the walk: later sections are not read, while values from earlier ones stay.
            if (!enable) {
                VN_LOG(LOG_ERR, "Failed to get iptv enable\n");
                break;
            }
            const std::string *ports = s.get("ports");
            if (first) {
                enable_1 = decimal_value(*enable) != 0;
                if (ports) {
                    // The iptv section starts the list and an iptv_2 section after it appends, so
                    // the file order of the two matters.
                    port_list.clear();
                    append_ports(port_list, *ports);
                }
            } else {
                enable_2 = decimal_value(*enable) != 0;
                // A refused vlan leaves iptv_vlan as it was and turns IPTV off through vlan_ok; an
                // absent one is no error.
                if (const std::string *vlan = s.get("vlan"); vlan && !vlan_id(*vlan, &cfg.iptv_vlan)) {
                    VN_LOG(LOG_ERR, "iptv vlan %s is not 0..4094, iptv off\n", vlan->c_str());
                    vlan_ok = false;
                }
                if (ports)
                    append_ports(port_list, *ports);
            }
        }
    }
    // Both sections must be enabled. An RE gets the switch and the VLAN but no port names: those
    // are resolved on the CAP only.
    cfg.iptv_enable = enable_1 && enable_2 && vlan_ok;
    if (cfg.iptv_enable && cfg.is_whc_cap)
        resolve_iptv_ports(port_list);
    return vlan_ok ? 0 : iptv_bad_vlan;
}
