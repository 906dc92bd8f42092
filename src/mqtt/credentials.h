// Broker credentials derived from the node's backhaul settings through the
// node-credential library (platform/mqtt_auth.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// How long the backhaul MAC is waited for: about 90 s (the interface may come
// up well after the daemon), or one reading (on the loop, which must not
// stand still).
enum class mac_wait { retry, once };

// User name "VN<random>_<device field>_<backhaul MAC>" and the secret derived
// from the random part and the backhaul key. 0 with both outputs set, or -1
// with neither touched. The random part is drawn once per process. A MAC
// that cannot be read stands as the device field after the retries; with
// mac_wait::once it is -1.
int mq_gen_user_name_secret(std::string *user_name, std::string *secret, mac_wait wait = mac_wait::retry);

// The backhaul band ("5g", "2g", ...) from "mesh_cmd backhaul get real_band"
// copied into buf; NULL when the command gives nothing or the text does not
// fit in size - 1 characters.
char *orvane_get_bh_band(char *buf, size_t size);

// The MAC of a backhaul interface from "mesh_cmd bhap_iface_macaddr";
// nullopt when the command gives nothing.
std::optional<std::string> orvane_get_bhap_iface_mac(const char *ifname);
