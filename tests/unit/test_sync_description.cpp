// The RE's description: keys in order, values as the firmware printed them,
// and always one JSON object within 1023 characters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "base/msg.h"
#include "config/config.h"
#include "config/topo_table.h"
#include "mqtt/client.h"
#include "mqtt/publish.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/description.h"
#include "sync/ozled_sync.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_digest_support.h"

namespace {

using sync_digest_test::node;

// An RE whose firmware prints a known answer for every description command.
class re_node : public node {
public:
    re_node() {
        root().write("/etc/config/bind", "config info 'info'\n\toption status '1'\n\toption record '0'\n");
        root().write("/etc/config/vessun", "config core 'common'\n\toption ROUTER_LOCALE 'en_US'\n");
        root().write("/usr/share/vessun/vessun_version",
                     "config version 'version'\n\toption CHANNEL 'release'\n\toption HARDWARE 'VN1'\n"
                     "\toption ROM '1.0.0-sim'\n");
        root().write("/etc/config/misc",
                     "config misc 'features'\n\toption supportWifiAccessCtl '1'\n\toption supportWifi '0'\n");
        root().script("/usr/sbin/nvram", "[ \"$*\" = 'get color' ] && echo 3");
        root().script("/usr/sbin/bdata", "[ \"$*\" = 'get SN' ] && echo SN0001");
        root().write("/tmp/run/topomon/backhauls", "1\n");
        root().write("/tmp/run/topomon/backhauls_qa", "2\n");
        root().script("/sbin/vnwhc_channel.sh", test::sysroot::recorder("vnwhc_channel.sh") +
                                                    "case $1 in get_chan_2g) echo 6;; get_chan_5g) echo 36;; "
                                                    "get_chan_6g) echo 37;; get_chan_5g_nbh) echo 149;; esac");
        root().script("/usr/sbin/topomon_action.sh", "[ \"$1\" = get_bh_rssi ] && echo -63");
        root().script("/sbin/online_clients.sh", "echo 4");
        cfg.product = 1;
        strcpy(cfg.lan_gateway, "192.168.10.1");
        strcpy(wifi_sync_state.wifi_md5, "w1");
        strcpy(wifictl_sync_state.wifictl_md5, "c1");
        strcpy(access_sync_state.access_md5, "a1");
        strcpy(backhaul_sync_state.backhaul_md5, "b1");
        strcpy(smart_sync_state.smart_md5, "s1");
        strcpy(ozled_sync_state.ozled_md5, "o1");
        strcpy(ozled_sync_state.ozled_md5_timer, "t1");
    }
};

// The fixed values are read at start; each fixture is a fresh start.
std::string description() {
    description_identity_read();
    config_alive();
    return des_state.description;
}

// The keys of a JSON object in text order; empty when the text is no object.
std::vector<std::string> keys_of(const std::string &text) {
    std::vector<std::string> keys;
    msg::json_ptr o = msg::parse(text.c_str());
    if (!o)
        return keys;
    // json-c keeps members in the order they were added, and for parsed text that is the order in
    // the text. That is what makes the comparisons of key order meaningful.
    json_object_object_foreach(o.get(), key, value) {
        (void)value;
        keys.push_back(key);
    }
    return keys;
}

// Gives null both for a text that did not parse and for a missing key. The result is borrowed from
// o, with no reference of its own, so o has to stay alive while it is used.
json_object *member(const msg::json_ptr &o, const char *key) {
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o.get(), key, &v) ? v : nullptr;
}

// The parts of the expected key order. Mesh versions 0 and 1 print head and tail only; from
// version 2 on, the topology version, the channels and the digests stand between them.
const std::vector<std::string> head = {"bind_status", "bind_record", "color",    "local",     "channel",
                                       "hardware",    "version",     "sn",       "backhauls", "backhauls_qa",
                                       "mesh_version"};
const std::vector<std::string> tail = {"uplink_signal", "onlines", "wifiaccess", "supportWifi", "feature", "ip"};
const std::vector<std::string> digests = {"wifi_md5",  "wifictl_md5", "access_md5",     "backhaul_md5",
                                          "smart_md5", "ozled_md5",   "ozled_md5_timer"};

// Concatenates the parts in the given order, which lets each test spell out just the keys that
// differ.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Compares the whole text, so spacing, key order and the missing quotes around numbers are fixed
// too. It also shows that the channel script is not even started for this version, as the last
// check finds no recorded call.
TEST(SyncDescription, OldMeshVersionTextAsPrinted) {
    re_node n;
    cfg.mesh_version = 1;
    EXPECT_EQ(description(),
              R"({"bind_status":1,"bind_record":0,"color":3,"local":"en_US","channel":"release","hardware":"VN1",)"
              R"("version":"1.0.0-sim","sn":"SN0001","backhauls":1,"backhauls_qa":2,"mesh_version":1,)"
              R"("uplink_signal":-63,"onlines":4,"wifiaccess":1,"supportWifi":0,"feature":0,"ip":"192.168.10.2"})");
    EXPECT_EQ(n.calls("vnwhc_channel.sh"), "");
}

// The band flags count only from mesh version 2 on: the first case sets both and still gets no
// channel keys. With two bands, 6 GHz support alone adds nothing; with three, it decides whether
// the third channel is chan_6g or chan_5g_nbh.
TEST(SyncDescription, KeysByMeshVersionAndBands) {
    struct {
        const char *name;
        int mesh_version, tri_band, support_6g;
        std::vector<std::string> keys;
    } cases[] = {
        {"mesh version 0", 0, 1, 1, join({head, tail})},
        {"mesh version 1", 1, 0, 0, join({head, tail})},
        {"dual band", 2, 0, 1, join({head, {"topo_version", "chan_2g", "chan_5g"}, digests, tail})},
        {"tri-band with 6 GHz", 2, 1, 1, join({head, {"topo_version", "chan_2g", "chan_5g", "chan_6g"}, digests, tail})},
        {"tri-band with high 5 GHz", 3, 1, 0,
         join({head, {"topo_version", "chan_2g", "chan_5g", "chan_5g_nbh"}, digests, tail})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        re_node n;
        cfg.mesh_version = c.mesh_version;
        cfg.is_tri_band = c.tri_band;
        cfg.support_6g = static_cast<uint8_t>(c.support_6g);
        EXPECT_EQ(keys_of(description()), c.keys);
    }
}

TEST(SyncDescription, NewMeshVersionValues) {
    re_node n;
    cfg.mesh_version = 2;
    mesh_topo.topo_version = 7;
    cfg.is_tri_band = 1;
    const std::string text = description();
    EXPECT_NE(text.find(R"("mesh_version":2,"topo_version":7,"chan_2g":6,"chan_5g":36,"chan_5g_nbh":149,)"
                        R"("wifi_md5":"w1","wifictl_md5":"c1","access_md5":"a1","backhaul_md5":"b1",)"
                        R"("smart_md5":"s1","ozled_md5":"o1","ozled_md5_timer":"t1","uplink_signal":-63,)"),
              std::string::npos)
        << text;
}

TEST(SyncDescription, EmptyLedTagsAreLeftOut) {
    re_node n;
    cfg.mesh_version = 2;
    ozled_sync_state.ozled_md5[0] = '\0';
    ozled_sync_state.ozled_md5_timer[0] = '\0';
    EXPECT_EQ(keys_of(description()), join({head, {"topo_version", "chan_2g", "chan_5g"},
                                            {"wifi_md5", "wifictl_md5", "access_md5", "backhaul_md5", "smart_md5"},
                                            tail}));
}

TEST(SyncDescription, ChangedTopologyReportsVersionZeroOnce) {
    re_node n;
    cfg.mesh_version = 2;
    mesh_topo.topo_version = 5;
    mesh_topo.topo_changed = 1;
    EXPECT_NE(description().find(R"("topo_version":0,)"), std::string::npos);
    EXPECT_EQ(mesh_topo.topo_version, 0);
    EXPECT_EQ(mesh_topo.topo_changed, 0);
    mesh_topo.topo_version = 6;
    EXPECT_NE(description().find(R"("topo_version":6,)"), std::string::npos);
}

// The sums show the bits. Product 2 alone gives 1, while products 0 and 1 add nothing; scan alone
// gives 4; guest and eno together give 10. All of them together make 15.
TEST(SyncDescription, FeatureBits) {
    struct {
        int product, guest, scan, eno;
        int feature;
    } cases[] = {{1, 1, 0, 1, 10}, {2, 1, 1, 1, 15}, {2, 0, 0, 0, 1}, {0, 0, 1, 0, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.feature);
        re_node n;
        cfg.product = c.product;
        cfg.mesh_guest = static_cast<uint8_t>(c.guest);
        cfg.support_scan_for_cap = static_cast<uint8_t>(c.scan);
        cfg.wifi_eno = static_cast<uint8_t>(c.eno);
        msg::json_ptr o = msg::parse(description().c_str());
        // json_object_get_int() gives 0 for a null object, so the key's presence is checked before
        // its value.
        ASSERT_TRUE(member(o, "feature"));
        EXPECT_EQ(json_object_get_int(member(o, "feature")), c.feature);
    }
}

// A command that fails or prints no integer leaves only its own key out.
TEST(SyncDescription, UnusableNumberLeavesOnlyItsKeyOut) {
    struct {
        const char *name;
        void (*setup)(re_node &);
        const char *missing;
    } cases[] = {
        {"bind status not set (the first key)",
         [](re_node &n) { n.root().write("/etc/config/bind", "config info 'info'\n\toption record '0'\n"); },
         "bind_status"},
        {"color tool fails", [](re_node &n) { n.root().script("/usr/sbin/nvram", "exit 1"); }, "color"},
        {"color not a number", [](re_node &n) { n.root().script("/usr/sbin/nvram", "echo red"); }, "color"},
        {"color with a leading zero", [](re_node &n) { n.root().script("/usr/sbin/nvram", "echo 03"); }, "color"},
        {"no backhaul status file",
         [](re_node &n) { std::remove(n.root().path("/tmp/run/topomon/backhauls_qa").c_str()); }, "backhauls_qa"},
        {"channel script prints nothing",
         [](re_node &n) { n.root().script("/sbin/vnwhc_channel.sh", "[ $1 = get_chan_2g ] || echo 36"); }, "chan_2g"},
        {"no uplink signal", [](re_node &n) { n.root().script("/usr/sbin/topomon_action.sh", "exit 0"); },
         "uplink_signal"},
        {"feature switch not a number",
         [](re_node &n) { n.root().write("/etc/config/misc", "config misc 'features'\n\toption supportWifi 'x'\n"); },
         "supportWifi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        re_node n;
        cfg.mesh_version = 2;
        c.setup(n);
        std::vector<std::string> expected = join({head, {"topo_version", "chan_2g", "chan_5g"}, digests, tail});
        expected.erase(std::find(expected.begin(), expected.end(), c.missing));
        EXPECT_EQ(keys_of(description()), expected) << des_state.description;
    }
}

TEST(SyncDescription, DefaultsWhenToolsPrintNothing) {
    re_node n;
    cfg.mesh_version = 1;
    n.root().script("/sbin/online_clients.sh", "exit 0");
    n.root().write("/etc/config/misc", "");
    n.root().write("/etc/config/vessun", "");
    msg::json_ptr o = msg::parse(description().c_str());
    ASSERT_TRUE(o) << des_state.description;
    EXPECT_EQ(json_object_get_int(member(o, "onlines")), 0);
    EXPECT_EQ(json_object_get_int(member(o, "wifiaccess")), 0);
    EXPECT_EQ(json_object_get_int(member(o, "supportWifi")), 1);
    EXPECT_STREQ(json_object_get_string(member(o, "local")), "");
}

TEST(SyncDescription, TextValuesAreEscaped) {
    re_node n;
    cfg.mesh_version = 1;
    n.root().write("/etc/config/vessun", "config core 'common'\n\toption ROUTER_LOCALE 'a\"b\\c'\n");
    n.root().script("/usr/sbin/bdata", "printf 'S\\tN'");
    msg::json_ptr o = msg::parse(description().c_str());
    ASSERT_TRUE(o) << des_state.description;
    EXPECT_STREQ(json_object_get_string(member(o, "local")), "a\"b\\c");
    EXPECT_STREQ(json_object_get_string(member(o, "sn")), "S\tN");
}

// Texts at their limits in control characters (six characters each once escaped).
TEST(SyncDescription, NeverLongerThan1023Characters) {
    const std::string ctrl_texts = "printf '\\001%.0s' $(seq 60)";
    {
        SCOPED_TRACE("identity texts too long: they go, everything the CAP uses stays");
        re_node n;
        mqtt_test::log_capture log;
        cfg.mesh_version = 2;
        n.root().write("/etc/config/vessun", "config core 'common'\n\toption ROUTER_LOCALE '" +
                                                  std::string(49, '\x01') + "'\n");
        n.root().write("/usr/share/vessun/vessun_version",
                       "config version 'version'\n\toption CHANNEL '" + std::string(9, '\x01') +
                           "'\n\toption HARDWARE '" + std::string(9, '\x01') + "'\n\toption ROM '" +
                           std::string(19, '\x01') + "'\n");
        n.root().script("/usr/sbin/bdata", ctrl_texts);
        const std::string text = description();
        EXPECT_LE(text.size(), 1023u);
        EXPECT_EQ(keys_of(text), join({{"bind_status", "bind_record", "color", "backhauls", "backhauls_qa",
                                        "mesh_version", "topo_version", "chan_2g", "chan_5g"},
                                       digests, tail}))
            << text;
        EXPECT_NE(log.text().find("identity texts left out"), std::string::npos);
    }
    {
        SCOPED_TRACE("digests too long as well: keys that do not fit go, the object stays whole");
        re_node n;
        mqtt_test::log_capture log;
        cfg.mesh_version = 2;
        // Every UCI value the description reads holds 60 control characters.
        const std::string ctrl = "'" + std::string(60, '\x01') + "'\n";
        n.root().write("/etc/config/bind", "config info 'info'\n\toption status " + ctrl + "\toption record " + ctrl);
        n.root().write("/etc/config/vessun", "config core 'common'\n\toption ROUTER_LOCALE " + ctrl);
        n.root().write("/usr/share/vessun/vessun_version", "config version 'version'\n\toption CHANNEL " + ctrl +
                                                               "\toption HARDWARE " + ctrl + "\toption ROM " + ctrl);
        n.root().write("/etc/config/misc", "config misc 'features'\n\toption supportWifiAccessCtl " + ctrl +
                                               "\toption supportWifi " + ctrl);
        n.root().script("/usr/sbin/bdata", ctrl_texts);
        for (char *field : {wifi_sync_state.wifi_md5, wifictl_sync_state.wifictl_md5, access_sync_state.access_md5, backhaul_sync_state.backhaul_md5, smart_sync_state.smart_md5,
                            ozled_sync_state.ozled_md5, ozled_sync_state.ozled_md5_timer}) {
            memset(field, 1, 32);
            field[32] = '\0';
        }
        const std::string text = description();
        EXPECT_LE(text.size(), 1023u);
        std::vector<std::string> keys = keys_of(text);
        ASSERT_FALSE(keys.empty()) << text;
        EXPECT_EQ(keys.back(), "ip");
        for (const char *key : {"mesh_version", "chan_5g", "wifi_md5", "feature"})
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
        EXPECT_NE(log.text().find("description full"), std::string::npos);
    }
}

TEST(SyncDescription, OnlyAnReDescribesItself) {
    re_node n;
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    config_alive();
    EXPECT_STREQ(des_state.description, "");
    EXPECT_EQ(n.calls("vnwhc_channel.sh"), "");
}

// The return value tells whether the command succeeded, not whether it printed a number: abc gives
// 0 with a signal of 0. When the command fails, the result is 1 and the caller's variable keeps
// its old value, here 5.
TEST(SyncDescription, UplinkSignal) {
    re_node n;
    int signal = 0;
    EXPECT_EQ(get_uplink_signal(&signal), 0);
    EXPECT_EQ(signal, -63);
    n.root().script("/usr/sbin/topomon_action.sh", "echo abc");
    EXPECT_EQ(get_uplink_signal(&signal), 0);
    EXPECT_EQ(signal, 0);
    n.root().script("/usr/sbin/topomon_action.sh", "exit 1");
    signal = 5;
    EXPECT_EQ(get_uplink_signal(&signal), 1);
    EXPECT_EQ(signal, 5);
}

struct sent {
    std::string topic, payload;
    int qos;
};
// At namespace scope because the publish hook is a plain function and cannot carry state. It lives
// for the whole test run, so a test clears it before use.
std::vector<sent> outbox;
int capture(const char *topic, const char *payload, int len, int qos) {
    // Takes the payload by its length and copies it, so the entry stays valid after the
    // publisher's buffer is gone.
    outbox.push_back({topic, std::string(payload, static_cast<size_t>(len)), qos});
    return MOSQ_ERR_SUCCESS;
}

TEST(SyncDescription, PublishedToTheCapAsText) {
    re_node n;
    outbox.clear();
    mqtt_publish_hook = capture;
    mqtt_client_ptr client = mqtt_init();
    strcpy(des_state.description, R"({"mesh_version":1,"ip":"192.168.10.2"})");
    EXPECT_EQ(mqtt_publish_des(client.get()), 0);  // not connected
    EXPECT_TRUE(outbox.empty());
    client->status = MQTT_STATUS_RUNNING;
    client->connected = 1;
    EXPECT_EQ(mqtt_publish_des(client.get()), 1);
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(outbox[0].qos, 0);
    msg::json_ptr env = msg::parse(outbox[0].payload.c_str());
    EXPECT_STREQ(json_object_get_string(member(env, "method")), "description");
    EXPECT_STREQ(json_object_get_string(member(env, "payload")), des_state.description);
    mqtt_publish_hook = nullptr;
    client->status = MQTT_STATUS_IDLE;
    mqtt_destroy(&client);
}

}  // namespace
