#include "tests/unit/test_topo_support.h"

#include <cstring>

#include "config/config.h"
#include "config/node_table.h"
#include "base/msg.h"
#include "topo/topo_info.h"
#include "tests/unit/test_mqtt_support.h"

namespace topo_test {

std::string group(const std::string &prefix, const std::string &suffix, const std::string &bssid,
                  const std::string &ssid, int channel) {
    // Builds keys such as "mlo_bssid_5g": from prefix, name and suffix. All six keys are written,
    // so the parser sees a complete group.
    auto key = [&](const char *f) { return "\"" + prefix + f + "_" + suffix + "\":"; };
    return key("bssid") + "\"" + bssid + "\"," + key("ssid") + "\"" + ssid + "\"," + key("width") + "\"80\"," +
           key("channel") + std::to_string(channel) + "," + key("nss") + "2," + key("phymode") + "\"ax\"";
}

std::string node::text() const {
    // snr and eth_link_rate are given for any link, so the same text parses as wired or wireless.
    std::string t = "{\"lan_mac\":\"" + lan_mac + "\",\"link_type\":\"" + link + "\",\"backhaul_ap_bssid_5g\":\"" +
                    backhaul + "\",\"uplink_mac\":\"" + uplink + "\",\"snr\":40,\"eth_link_rate\":\"1000\"," +
                    "\"router_name\":\"" + lan_mac + "\",\"supp_new_topo\":1";
    if (!bssid_2g.empty())
        t += "," + group("", "2g", bssid_2g, "Home", 6);
    if (!bssid_5g.empty())
        t += "," + group("", "5g", bssid_5g);
    if (!extra.empty())
        t += "," + extra;
    return t + "}";
}

void reset_as_cap() {
    // Runs first, as it would undo the cfg values set below.
    mqtt_test::reset_log_and_cfg();
    cfg.is_whc_cap = 1;
    cfg.mesh_version = 2;
    cfg.product = 2;
    memset(hws, 0, sizeof hws);
    local_topo = topo_info{};
}

void install_topo_scripts(const test::sysroot &root, const std::string &text) {
    root.write("/sim/data/topo_text", text);
    // The .keep files bring their directories into being for the recorder and the log files.
    root.write("/sim/calls/.keep", "");
    root.write("/tmp/log/.keep", "");
    root.script("/usr/bin/collect_topo_info.sh",
                test::sysroot::recorder("collect_topo_info.sh") + "\ncat \"$VN_SYSROOT/sim/data/topo_text\"\n");
    root.script("/etc/info_sync/topo_change.sh", test::sysroot::recorder("topo_change.sh"));
}

std::vector<std::string> payloads_of(const std::vector<sync_test::sent> &sent,
                                     const std::string &method) {
    std::vector<std::string> out;
    for (const sync_test::sent &s : sent) {
        msg::json_ptr env = msg::parse(s.payload.c_str());
        json_object *m = nullptr, *p = nullptr;
        if (!env || !json_object_object_get_ex(env.get(), "method", &m) || method != json_object_get_string(m))
            continue;
        // m and p are borrowed from env, so their text is copied into out before env is freed. A
        // string payload is added without quotes, others as compact JSON.
        json_object_object_get_ex(env.get(), "payload", &p);
        out.push_back(json_object_is_type(p, json_type_string) ? json_object_get_string(p)
                                                               : json_object_to_json_string_ext(p, JSON_C_TO_STRING_PLAIN));
    }
    return out;
}

}  // namespace topo_test
