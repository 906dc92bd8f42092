#include "radio/sta_roam.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "config/config.h"
#include "base/log.h"
#include "base/msg.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "ubus/reply.h"

namespace {

constexpr const char *g_wlan_dev_list[] = {"wl0", "wl1"};
constexpr uint16_t arphrd_ether = 1;
// A notice this old (or from a clock this far ahead) is a stale roam.
constexpr uint64_t kick_window_sec = 5;

constexpr size_t mac_plain_len = 12;
constexpr size_t mac_colon_len = 17;

// 12 characters without a colon, or 17 that hold exactly 12 non-colon ones.
bool mac_form_ok(const char *mac) {
    const size_t len = strlen(mac);
    size_t colons = 0;
    for (const char *p = mac; *p; ++p)
        colons += *p == ':';
    return (len == mac_plain_len && colons == 0) || (len == mac_colon_len && len - colons == mac_plain_len);
}

// Receivers read the colon form only, so the plain form is sent with colons.
std::string colon_form(const char *mac) {
    // "aabbccddeeff" becomes "aa:bb:cc:dd:ee:ff"; text of any other length is returned unchanged.
    if (strlen(mac) != mac_plain_len)
        return mac;
    std::string out;
    for (size_t i = 0; i < mac_plain_len; i += 2) {
        if (i)
            out += ':';
        out.append(mac + i, 2);
    }
    return out;
}

constexpr msg::policy_entry assoc_notice_policy[] = {{"mac", msg::type::string}};

constexpr bus_method_row bus_methods[] = {
    {"assoc_notice", assoc_notice_policy, std::size(assoc_notice_policy), vn_sta_assoc_notice},
};

void on_notice(mqtt_inbound &m) { mqtt_do_kickout_sta(m.payload, m.timestamp); }

// The CAP kicks for every notice (it never hears its own); an RE ignores its
// own broadcast and notices that do not say who sent them.
constexpr mqtt_method_row rows[] = {
    {"assoc_notice", mqtt_role::re, mqtt_gate_foreign_sender, mqtt_step_timestamp, on_notice},
    {"assoc_notice", mqtt_role::cap, nullptr, mqtt_step_timestamp, on_notice},
};

}  // namespace

constexpr feature sta_roam_feature{"sta_roam", rows, bus_methods, nullptr, nullptr, nullptr};

// Builds the request in the layout of the Linux ifreq: the name in bytes 0 to 15, the address
// family in 16 and 17, the MAC from 18 on. At most 15 characters of the name are copied, so byte
// 15 stays zero and ends it.
wifi_request kick_sta_record(const char *ifname, const uint8_t mac[6]) {
    wifi_request rec{};
    if (ifname)
        memcpy(rec.data(), ifname, strnlen(ifname, 15));
    memcpy(&rec[16], &arphrd_ether, sizeof arphrd_ether);
    memcpy(&rec[18], mac, 6);
    return rec;
}

int wifiapi_kick_vap_sta(const char *ifname, const uint8_t mac[6]) {
    wifi_request rec = kick_sta_record(ifname, mac);
    const int rc = wifi_driver_request(wifi_kick_sta_request, rec);
    // errno still belongs to the driver request here; a call placed in between could overwrite it
    // before it is logged.
    if (rc == WIFI_ERR_SOCKET) {
        VN_LOG(LOG_ERR, "socket create failed: %s\n", strerror(errno));
        return -1;
    }
    if (rc != WIFI_OK) {
        VN_LOG(LOG_ERR, "ioctl failed: %s\n", strerror(errno));
        return -1;
    }
    VN_LOG(LOG_DEBUG, "kick dev(%s) mac %02x:%02x:%02x:%02x:%02x:%02x success", ifname, mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
    return 0;
}

int wlan_kickout_sta(const uint8_t mac[6]) {
    int rc = -1;
    // The notice does not say which device the station was on, so both are asked, whatever the
    // first one answers.
    for (const char *dev : g_wlan_dev_list)
        rc = wifiapi_kick_vap_sta(dev, mac);
    return rc;
}

void mqtt_do_kickout_sta(const char *mac, uint64_t timestamp) {
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    VN_LOG(LOG_ERR, "payload=%s timestamp=%" PRIu64 " cur_time=%" PRIu64, mac ? mac : "null", timestamp, now);
    if (cfg.product == 1) {
        VN_LOG(LOG_DEBUG, "PRODUCT_AC, return");
        return;
    }
    if (!mac)
        return;
    // The larger value comes first because the numbers are unsigned and a negative difference
    // would wrap. With now at 1004 a notice stamped 1000 has age 4 and is acted on; at 1005 the
    // age is 5 and it is skipped, as is one stamped 1005 when now is 1000.
    const uint64_t age = now > timestamp ? now - timestamp : timestamp - now;
    if (age >= kick_window_sec) {
        VN_LOG(LOG_ERR, "Time interval too large (%" PRIu64 " seconds), skip kickout", age);
        return;
    }
    uint8_t bytes[6];
    // The plain form without colons fails here: the first conversion takes in all the digits and
    // no colon follows, so fewer than six bytes are read.
    if (sscanf(mac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
               &bytes[5]) != 6) {
        VN_LOG(LOG_ERR, "Invalid MAC format: %s (expected xx:xx:xx:xx:xx:xx)", mac);
        return;
    }
    wlan_kickout_sta(bytes);
}

int mqtt_publish_sta_assoc_notice(mqtt_client *client, const char *mac) {
    if (!client || !mac)
        return -1;
    msg::json_ptr env = mqtt_envelope("assoc_notice", colon_form(mac).c_str());
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    // Both fields go beside the payload in the envelope, not inside it: the payload is the bare
    // MAC string. The receiver measures the notice's age from this timestamp.
    json_object_object_add(env.get(), "sender_ip", json_object_new_string(cfg.lan_ip));
    json_object_object_add(env.get(), "timestamp", json_object_new_int64(static_cast<int64_t>(time(nullptr))));
    const mqtt_publish_opts opts{0, LOG_NOTICE};
    const int rc = mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts);
    // The CAP does not hear RE/ALL: with the AP backhaul on it is told too.
    if (cfg.is_whc_re && cfg.bhap_enable != 0)
        mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get(), opts);
    // This is the result of the broadcast alone; that of the extra message to the CAP is not
    // passed on.
    return rc;
}

int vn_sta_assoc_notice(const bus_call &call) {
    int32_t success = 0;
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
    } else {
        json_object *tb[std::size(assoc_notice_policy)];
        msg::parse_policy(assoc_notice_policy, std::size(assoc_notice_policy), call.msg, tb);
        if (!tb[0]) {
            VN_LOG(LOG_ERR, "format error");
        } else {
            // success tells the caller that the message carried a mac. It is set before the form
            // is checked and does not depend on whether the notice could be published.
            success = 1;
            const char *mac = json_object_get_string(tb[0]);
            if (!mac_form_ok(mac)) {
                VN_LOG(LOG_ERR, "invalid mac format: %s\n", mac);
            } else {
                VN_LOG(LOG_DEBUG, "mac:%s", mac);
                mqtt_publish_sta_assoc_notice(call.client, mac);
            }
        }
    }
    send_status_reply(call.conn, call.req, "success", success);
    return 0;
}
