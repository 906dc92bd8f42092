#include "topo/announced_mac.h"

#include <map>
#include <string>

#include "core/helpers.h"
#include "base/log.h"
#include "topo/topo_info.h"

namespace {

struct announced {
    std::string mac;
    std::string refused;  // the last other MAC an answer named, logged once
};

// Keyed by address, as many as a /24 LAN holds: members announce only their
// own address (the broker checks it), so this stays small.
constexpr size_t announced_max = 256;
std::map<std::string, announced> macs;

announced *entry(const char *ip) {
    if (macs.size() >= announced_max && macs.find(ip) == macs.end())
        macs.erase(macs.begin());
    return &macs[ip];
}

}  // namespace

void announced_mac_note(const char *ip, const char *mac) {
    if (!is_ipv4_text(ip) || !mac || !*mac)
        return;
    announced *a = entry(ip);
    if (!topo_mac_equal(a->mac.c_str(), mac))
        *a = announced{mac, {}};
}

bool announced_mac_allows(const char *ip, const char *lan_mac) {
    if (!is_ipv4_text(ip))
        return true;
    announced *a = entry(ip);
    if (a->mac.empty()) {
        a->mac = lan_mac;
        return true;
    }
    if (topo_mac_equal(a->mac.c_str(), lan_mac))
        return true;
    if (a->refused != lan_mac) {
        a->refused = lan_mac;
        VN_LOG_AS(LOG_ERR, "cap_handle_topo_info_response",
                  "topology answer of %s refused: LAN MAC %s, it announced %s\n", ip, lan_mac, a->mac.c_str());
    }
    return false;
}
