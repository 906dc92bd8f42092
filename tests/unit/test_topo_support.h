// Shared by the topology tests: topology texts and a CAP whose own text
// comes from a stub script.
#pragma once

#include <string>
#include <vector>

#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_sync_support.h"

namespace topo_test {

// One node's text: a wired (uplink is the parent's LAN MAC) or wireless
// (uplink is the parent's backhaul BSSID) child, or "CAP".
struct node {
    std::string lan_mac;
    std::string backhaul;  // its own backhaul BSSID, where wireless children attach
    std::string link = "wired";
    std::string uplink;
    std::string bssid_2g;  // "" for no 2.4 GHz group
    std::string bssid_5g;  // "" for no 5 GHz group
    std::string extra;     // raw members appended
    std::string text() const;
};

// A band group of six keys: prefix "" or "mlo_", suffix "2g", "game", ...
std::string group(const std::string &prefix, const std::string &suffix, const std::string &bssid,
                  const std::string &ssid = "Home", int channel = 36);

// A CAP of mesh version 2 with an empty node table and no topology yet.
void reset_as_cap();

// collect_topo_info.sh in root prints text, and records its arguments;
// /etc/info_sync/topo_change.sh records its calls.
void install_topo_scripts(const test::sysroot &root, const std::string &text);

// The payloads sent with method, in order: a text payload as it is, any
// other value as its JSON text.
std::vector<std::string> payloads_of(const std::vector<sync_test::sent> &sent,
                                     const std::string &method);

}  // namespace topo_test
