// Broker credentials derived from the node's backhaul settings through the
// node-credential library (platform/mqtt_auth.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// User name "VN<random>_<device field>_<backhaul MAC>" and the secret derived
// from the random part and the backhaul key. 0 with both outputs set, or -1
// with neither touched. The random part is drawn once per process.
int mq_gen_user_name_secret(std::string *user_name, std::string *secret);

// The backhaul band ("5g", "2g", ...) from "mesh_cmd backhaul get real_band"
// copied into buf; NULL when the command gives nothing or the text does not
// fit in size - 1 characters.
char *orvane_get_bh_band(char *buf, size_t size);

// The MAC of a backhaul interface from "mesh_cmd bhap_iface_macaddr";
// nullopt when the command gives nothing.
std::optional<std::string> orvane_get_bhap_iface_mac(const char *ifname);
