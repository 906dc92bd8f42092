#include "mqtt/credentials.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "base/log.h"
#include "mqtt/settings.h"
#include "mqtt/text.h"
#include "platform/mqtt_auth.h"

namespace {

// Helpers that carry out steps of mq_gen_user_name_secret() log under its name.
constexpr char log_owner[] = "mq_gen_user_name_secret";

// Random part of the user name and of the secret material: drawn once and
// kept, so that the user name stays the same across reconnections.
std::string str_rand;

constexpr int random_len = 14;
constexpr size_t user_name_size = 128;
constexpr size_t band_size = 64;
constexpr size_t ifname_max = 126;
constexpr size_t material_max = 255;
constexpr size_t mac_read_size = 64;
// The fixed command text takes 28 characters, which leaves 34 for the interface name;
// backhaul_5g_ap_iface needs 20.
constexpr size_t mac_cmd_max = 62;
// The backhaul interface may come up well after the daemon (about 90 s).
constexpr int mac_attempts = 300;
constexpr auto mac_retry_pause = std::chrono::milliseconds(300);

struct c_free {
    void operator()(char *p) const { free(p); }
};
// A string handed out by the credential library.
using c_string = std::unique_ptr<char, c_free>;

c_string ifz_field(const std::string &ifname, const char *field) {
    return c_string(orvane_get_ifz_field(ifname.c_str(), field));
}

bool ensure_random() {
    if (!str_rand.empty())
        return true;
    char *out = nullptr;
    int rc = orvane_gen_random(&out, random_len);
    // out is taken over only when the call did not report failure, so a failed call's pointer is
    // never freed here.
    c_string owned(rc < 0 ? nullptr : out);
    if (rc < 0 || !owned || !*owned) {
        str_rand.clear();
        VN_LOG_AS(LOG_ERR, log_owner, "Error: get rand failed.");
        return false;
    }
    str_rand = owned.get();
    return true;
}

c_string backhaul_key(const std::string &ifname) {
    c_string key = ifz_field(ifname, "key");
    if (key)
        return key;
    VN_LOG_AS(LOG_ERR, log_owner, "Error: get 5pass failed.");
    key = ifz_field("backhaul_2g_ap_iface", "key");
    if (!key) {
        VN_LOG_AS(LOG_ERR, log_owner, "Error: get 2pass failed.");
        // Without the key no credentials can be made: no connection ever.
        VN_LOG_AS(LOG_ERR, log_owner,
                  "/etc/config/wireless holds no backhaul key: neither %s.key nor backhaul_2g_ap_iface.key is set",
                  ifname.c_str());
    }
    return key;
}

std::optional<std::string> backhaul_mac(const std::string &ifname, mac_wait wait) {
    const int attempts = wait == mac_wait::retry ? mac_attempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            pause_for(mac_retry_pause);
        if (cfg.product == 1) {
            c_string mac = ifz_field(ifname, "macaddr");
            if (mac && *mac)
                return std::string(mac.get());
        }
        if (auto mac = orvane_get_bhap_iface_mac(ifname.c_str()))
            return mac;
    }
    return std::nullopt;
}

}  // namespace

char *orvane_get_bh_band(char *buf, size_t size) {
    if (!buf || size == 0)
        return nullptr;
    static constexpr const char cmd[] = "mesh_cmd backhaul get real_band";
    char out[128] = {};
    if (!get_cmd_result(cmd, out, sizeof out) || !out[0]) {
        VN_LOG(LOG_ERR, "exec: %s failed!\n", cmd);
        return nullptr;
    }
    size_t len = strlen(out);
    // A 64-byte buffer takes at most 63 characters, since the copy below includes the terminating
    // NUL. size is not 0 here, so size - 1 cannot wrap.
    if (len > size - 1) {
        VN_LOG(LOG_ERR, "bufsize too small, need: %d, current: %d, content: %s\n", static_cast<int>(len),
               static_cast<int>(size), out);
        return nullptr;
    }
    memcpy(buf, out, len + 1);
    return buf;
}

std::optional<std::string> orvane_get_bhap_iface_mac(const char *ifname) {
    std::string cmd = truncate_to(std::string("mesh_cmd bhap_iface_macaddr ") + (ifname ? ifname : ""), mac_cmd_max);
    char out[mac_read_size] = {};
    if (!get_cmd_result(cmd.c_str(), out, sizeof out) || !out[0]) {
        VN_LOG(LOG_ERR, "exec: %s failed!\n", cmd.c_str());
        return std::nullopt;
    }
    return std::string(out);
}

int mq_gen_user_name_secret(std::string *user_name, std::string *secret, mac_wait wait) {
    if (!user_name || !secret)
        return -1;
    char band[band_size] = {};
    if (!orvane_get_bh_band(band, sizeof band))
        return -1;
    std::string ifname = truncate_to(std::string("backhaul_") + band + "_ap_iface", ifname_max);
    if (!ensure_random())
        return -1;
    c_string key = backhaul_key(ifname);
    if (!key)
        return -1;
    std::string material = truncate_to(str_rand + "_" + key.get(), material_max);
    char *sha = nullptr;
    int rc = orvane_gen_sha(material.c_str(), &sha);
    c_string digest(rc == 0 ? sha : nullptr);
    if (rc != 0 || !digest || !*digest) {
        VN_LOG(LOG_ERR, "Error: gen sha failed.");
        return -1;
    }
    std::optional<std::string> mac = backhaul_mac(ifname, wait);
    if (!mac && wait == mac_wait::once) {
        VN_LOG(LOG_ERR, "Error: can not read the MAC of %s now", ifname.c_str());
        return -1;
    }
    if (!mac) {
        VN_LOG(LOG_ERR, "Error: can not read the MAC of %s, using the default %s", ifname.c_str(),
               MQTT_DEVICE_FIELD);
        mac = MQTT_DEVICE_FIELD;
    }
    *user_name = truncate_to("VN" + str_rand + "_" + MQTT_DEVICE_FIELD + "_" + *mac, user_name_size - 1);
    *secret = digest.get();
    return 0;
}
