// IPTV port settings: the CAP's decision from its wired-neighbour table, its
// notices on a query, a connection and a reload, and the RE's handling.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/topo_table.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "services/iptv.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// A path inside the test's own root: node.root().write() puts the file there, and
// node.root().path() gives the real location for the rm further down.
constexpr char neighbor_file[] = "/proc/enid/neighbor_info";
constexpr char re1_mac[] = "02:56:4e:02:00:01";
constexpr char re2_mac[] = "02:56:4e:03:00:01";

// The length goes along separately and leaves out the terminating zero. CAP tests pass the
// capture's client so that answers land in its outbox; the RE tests leave the client null, because
// they look at UCI and the recorded restarts instead.
void dispatch(const std::string &text, mqtt_client *client = nullptr) {
    mqtt_dispatch(app_features(), client, text.c_str(), static_cast<int>(text.size()));
}

// A CAP with IPTV on, one IPTV port (eth0.1) and vlan 85. A neighbour entry on eth0.1 therefore
// means on, an entry on another interface means off, and no entry means the RE is no wired
// neighbour.
class IptvCap : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_iptv = 1;
        cfg.iptv_vlan = 85;
        cfg.iptv_port_num = 1;
        copy_text(cfg.iptv_ports[0], "eth0.1");
        // hws is global, and the reload test fills entries 3 and 4, so the table is emptied before
        // each test.
        for (hw_node &n : hws)
            n = hw_node{};
    }
    void neighbors(const std::string &text) { node.root().write(neighbor_file, text); }
    // The "iptv" notices sent, as (topic, enable, vlan).
    struct notice {
        std::string topic;
        int enable, vlan, qos;
    };
    // Reads the notices back from the captured messages. Other methods in the outbox are skipped,
    // because a connection announcement also brings a configuration message. A missing enable or
    // vlan reads as 0 here, since json-c gives 0 for a null object.
    std::vector<notice> notices() const {
        std::vector<notice> out;
        for (const sync_test::sent &s : cap.outbox()) {
            if (sync_test::json_string_member(s.payload, "method") != "iptv")
                continue;
            // env owns the parsed tree; p and the members read through it are borrowed and valid
            // only until env goes at the end of the pass.
            msg::json_ptr env = msg::parse(s.payload.c_str());
            json_object *p = json_object_object_get(env.get(), "payload");
            out.push_back({s.topic, json_object_get_int(json_object_object_get(p, "enable")),
                           json_object_get_int(json_object_object_get(p, "vlan")), s.qos});
        }
        return out;
    }

    mqtt_test::node node;
    sync_test::publish_capture cap;
};

// Each row replaces the whole table and asks for the same MAC, so the rows do not depend on each
// other.
TEST_F(IptvCap, StateComesFromTheNeighbourTable) {
    struct row {
        const char *table;
        const char *mac;
        int state;
    };
    // 25 characters of entry, 80 of filler and the newline make 106. If the scan took such a line
    // in pieces, a piece without a MAC would look like a broken line and end the scan before the
    // entry for re1_mac.
    const std::string long_line = "eth0.3 02:56:4e:09:00:01 " + std::string(80, 'x') + "\n";
    const row rows[] = {
        {"eth0.1 02:56:4E:02:00:01\n", re1_mac, IPTV_STATE_ON},  // case does not matter
        {"eth0.2 02:56:4e:02:00:01\n", re1_mac, IPTV_STATE_OFF},
        {"eth0.1 02:56:4e:03:00:01\n", re1_mac, IPTV_STATE_NO_NEIGHBOR},
        {"", re1_mac, IPTV_STATE_NO_NEIGHBOR},
        {"eth0.1\neth0.1 02:56:4e:02:00:01\n", re1_mac, IPTV_STATE_NO_NEIGHBOR},  // a broken line ends the scan
        {"eth0.10 02:56:4e:02:00:01\n", re1_mac, IPTV_STATE_OFF},  // names compare whole
        // A long line is one line: the entries after it still count.
        {nullptr, re1_mac, IPTV_STATE_ON},
        // The first entry of the MAC decides.
        {"eth0.2 02:56:4e:02:00:01\neth0.1 02:56:4e:02:00:01\n", re1_mac, IPTV_STATE_OFF},
    };
    for (const row &r : rows) {
        // A null table stands for the long-line case, whose text is put together at run time and
        // so cannot be a literal in the rows.
        neighbors(r.table ? r.table : long_line + "eth0.1 02:56:4e:02:00:01\n");
        EXPECT_EQ(find_iptv_state_for_re(r.mac), r.state) << (r.table ? r.table : "long line");
    }
    // A null MAC and a missing table file both give the same answer as an empty table.
    EXPECT_EQ(find_iptv_state_for_re(nullptr), IPTV_STATE_NO_NEIGHBOR);
    test::run("rm -f '" + node.root().path(neighbor_file) + "'");
    EXPECT_EQ(find_iptv_state_for_re(re1_mac), IPTV_STATE_NO_NEIGHBOR);
}

// Four queries, two notices. The third MAC is not in the table and the fourth query has no MAC;
// both stay unanswered. An RE on another interface is answered, with enable 0: "off" is a notice,
// "no neighbour" is silence.
TEST_F(IptvCap, QueryGetsANoticeUnlessTheReIsNoWiredNeighbour) {
    neighbors("eth0.1 02:56:4e:02:00:01\neth0.2 02:56:4e:03:00:01\n");
    dispatch(R"({"method":"iptv","payload":{"ip":"192.168.10.2","mac":"02:56:4e:02:00:01"}})", cap.client());
    dispatch(R"({"method":"iptv","payload":{"ip":"192.168.10.3","mac":"02:56:4e:03:00:01"}})", cap.client());
    dispatch(R"({"method":"iptv","payload":{"ip":"192.168.10.4","mac":"02:56:4e:04:00:01"}})", cap.client());
    dispatch(R"({"method":"iptv","payload":{"ip":"192.168.10.4"}})", cap.client());
    const std::vector<notice> sent = notices();
    // ASSERT, not EXPECT: the lines below index the vector and must not run when it is shorter.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "RE/192.168.10.2");
    EXPECT_EQ(sent[0].enable, 1);
    EXPECT_EQ(sent[0].vlan, 85);
    EXPECT_EQ(sent[0].qos, 1);
    EXPECT_EQ(sent[1].topic, "RE/192.168.10.3");
    EXPECT_EQ(sent[1].enable, 0);
}

// The ip of a query ends up in the topic "RE/<ip>", so it has to be a plain address. "ALL" would
// name the topic that addresses all REs, "+" and "#" are MQTT wildcards, 256 does not fit an
// octet, and the last item has a trailing blank.
TEST_F(IptvCap, OnlyADottedIpv4BecomesATopic) {
    neighbors("eth0.1 02:56:4e:02:00:01\n");
    for (const char *ip : {"ALL", "192.168.10.2/#", "+", "192.168.10.256", "192.168.10.2 "}) {
        // A new capture in each pass, so that the line logged for one address cannot satisfy the
        // wait for the next.
        mqtt_test::log_capture log;
        dispatch(std::string(R"({"method":"iptv","payload":{"ip":")") + ip + R"(","mac":"02:56:4e:02:00:01"}})",
                 cap.client());
        EXPECT_TRUE(log.wait_for("not an IPv4 address, no notice"));
    }
    EXPECT_TRUE(notices().empty());
}

// The announcement has the address as its payload and the MAC in payload2; the notice needs both,
// the MAC for the table lookup and the address for the topic.
TEST_F(IptvCap, ConnectionAnnouncementBringsTheNoticeWhenIptvIsOn) {
    neighbors("eth0.1 02:56:4e:02:00:01\n");
    const std::string announce =
        R"({"method":"mqtt_conn_re","payload":"192.168.10.2","payload2":{"mac":"02:56:4e:02:00:01"}})";
    {
        mqtt_test::log_capture log;
        dispatch(announce, cap.client());
        EXPECT_TRUE(log.wait_for("mqtt_re_conn_callback mac=02:56:4e:02:00:01 state iptv"));
    }
    // The configuration relay still serves the same announcement.
    bool config_sent = false;
    // The loop runs over the whole outbox and does not rely on whether the configuration or the
    // notice was sent first.
    for (const sync_test::sent &s : cap.outbox())
        config_sent |= sync_test::json_string_member(s.payload, "method") == "mesh_sys_config";
    EXPECT_TRUE(config_sent);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].topic, "RE/192.168.10.2");
    EXPECT_EQ(notices()[0].enable, 1);

    // Two separate reasons for silence follow: re2_mac has no table entry while IPTV is on, then
    // re1_mac has one while mesh_iptv is 0. The outbox is emptied first so that the earlier notice
    // is not counted.
    cap.clear();
    dispatch(R"({"method":"mqtt_conn_re","payload":"192.168.10.3","payload2":{"mac":"02:56:4e:03:00:01"}})",
             cap.client());
    cfg.mesh_iptv = 0;
    dispatch(announce, cap.client());
    EXPECT_TRUE(notices().empty());
}

TEST_F(IptvCap, ReloadTellsEveryReOfTheTopologyTable) {
    neighbors("eth0.1 02:56:4e:02:00:01\n");
    // IPTV on lan1 with vlan 85, as the reload reads it.
    node.root().write("/etc/config/port_service",
                      "config service 'iptv'\n\toption enable '1'\n\toption ports 'lan1'\n\n"
                      "config service 'iptv_2'\n\toption enable '1'\n\toption vlan '85'\n");
    node.root().write("/etc/config/port_map", "config port 'lan1'\n\toption ifname 'eth0.1'\n");
    cfg.iptv_port_num = 0;
    cfg.iptv_vlan = 0;
    // The CAP's two radios, then two REs of two entries each.
    const int heads[] = {2, 4};
    const char *const macs[] = {re1_mac, re2_mac};
    mesh_topo.neighbor_count = 6;
    mesh_topo.neighbor_node_count = 2;
    for (int r = 0; r < 2; ++r) {
        topo_entry &head = mesh_topo.neighbor_table[heads[r]];
        head.node_mark = 172;
        head.node_index = r + 3;
        hw_node &re = hws[r + 3];
        re.used = 1;
        copy_text(re.ip, "192.168.10." + std::to_string(r + 2));
        copy_text(re.topo.lan_mac, macs[r]);
    }
    vn_handle_iptv_reload(bus_call{cap.client()});
    const std::vector<notice> sent = notices();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "RE/192.168.10.2");
    EXPECT_EQ(sent[0].enable, 1);
    EXPECT_EQ(sent[1].topic, "RE/192.168.10.3");
    EXPECT_EQ(sent[1].enable, 0);  // reached over Wi-Fi only: switched off
}

class IptvRe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        copy_text(cfg.lan_mac, re1_mac);
        sync_test::record_workers();
        node.root().script("/usr/sbin/port_service", test::sysroot::recorder("port_service"));
        node.root().write("/etc/config/port_service",
                          "config service 'iptv'\n\toption enable '0'\n\n"
                          "config service 'iptv_2'\n\toption enable '0'\n\n"
                          "config attr 'iptv_attr'\n\toption vid '-1'\n\toption profile '0'\n");
    }
    void notice(const std::string &payload) {
        dispatch(R"({"method":"iptv","payload":)" + payload + "}");
        ASSERT_TRUE(env.run_until_idle());
    }
    std::string option(const char *key) {
        test::run_result r = test::run("uci -q get port_service." + std::string(key));
        return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
    }
    std::string restarts() { return node.root().calls("port_service"); }

    mqtt_test::node node;
    sync_test::worker_env env;
};

TEST_F(IptvRe, NoticeWritesThePortServiceAndRestartsItOnce) {
    notice(R"({"enable":1,"vlan":85})");
    EXPECT_EQ(option("iptv.enable"), "1");
    EXPECT_EQ(option("iptv.vlan"), "85");
    EXPECT_EQ(option("iptv_2.enable"), "1");
    EXPECT_EQ(option("iptv_attr.vid"), "0");
    EXPECT_EQ(option("iptv_attr.profile"), "1");
    EXPECT_EQ(restarts(), "restart iptv\n");
    const std::vector<std::string> restart = {node.root().path("/usr/sbin/port_service"), "restart", "iptv"};
    EXPECT_EQ(sync_test::worker_calls(), std::vector<std::vector<std::string>>{restart});

    {
        mqtt_test::log_capture log;
        notice(R"({"enable":1,"vlan":85})");
        EXPECT_TRUE(log.wait_for("iptv config is same, no need to set"));
    }
    EXPECT_EQ(restarts(), "restart iptv\n");

    notice(R"({"enable":0,"vlan":85})");
    EXPECT_EQ(option("iptv.enable"), "0");
    EXPECT_EQ(option("iptv_attr.vid"), "-1");
    EXPECT_EQ(option("iptv_attr.profile"), "0");
    EXPECT_EQ(restarts(), "restart iptv\nrestart iptv\n");
}

TEST_F(IptvRe, BadNoticesWriteAndRestartNothing) {
    struct row {
        const char *payload;
        const char *log;
    };
    // The vlan limits are those of 802.1Q, where 4095 is reserved. "1" and 85.5 are refused for
    // their type, although a lenient conversion would turn them into 1 and 85. The last payload is
    // a string and has no members, so enable is not found.
    const row rows[] = {
        {R"({"vlan":85})", "Can't find enable"},
        {R"({"enable":1})", "Can't find vlan"},
        {R"({"enable":1,"vlan":65621})", "iptv notice refused"},  // would read as 85 in 16 bits
        {R"({"enable":1,"vlan":4095})", "iptv notice refused"},
        {R"({"enable":1,"vlan":-1})", "iptv notice refused"},
        {R"({"enable":2,"vlan":85})", "iptv notice refused"},
        {R"({"enable":"1","vlan":85})", "iptv notice refused"},
        {R"({"enable":1,"vlan":85.5})", "iptv notice refused"},
        {R"("enable 1")", "Can't find enable"},
    };
    for (const row &r : rows) {
        mqtt_test::log_capture log;
        notice(r.payload);
        EXPECT_TRUE(log.wait_for(r.log)) << r.payload;
    }
    EXPECT_EQ(option("iptv.enable"), "0");
    // The option does not exist at the start, so "" shows that none of the refused notices created
    // it.
    EXPECT_EQ(option("iptv.vlan"), "");
    EXPECT_EQ(restarts(), "");
    // The refused vlan must not stay in memory either, where it could be taken for the current
    // setting.
    EXPECT_EQ(cfg.iptv_vlan, 0);
}

// The notice itself is valid, and the first test shows it being applied; only cfg.product differs.
TEST_F(IptvRe, AnAcProductIgnoresNotices) {
    cfg.product = 1;
    notice(R"({"enable":1,"vlan":85})");
    EXPECT_EQ(option("iptv.enable"), "0");
    EXPECT_EQ(restarts(), "");
}

TEST_F(IptvRe, QueryGoesToTheBrokerHost) {
    sync_test::publish_capture re;
    re.client()->conn_data = mqtt_conn_data_init();
    re.client()->conn_data->host = "192.168.10.1";
    EXPECT_EQ(mqtt_publish_iptv_config_query(re.client()), 1);
    ASSERT_EQ(re.outbox().size(), 1u);
    EXPECT_EQ(re.outbox()[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(re.outbox()[0].qos, 0);
    msg::json_ptr env = msg::parse(re.outbox()[0].payload.c_str());
    json_object *p = json_object_object_get(env.get(), "payload");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(p, "ip")), "192.168.10.2");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(p, "mac")), re1_mac);

    re.client()->connected = 0;
    EXPECT_EQ(mqtt_publish_iptv_config_query(re.client()), -1);
    re.client()->connected = 1;
}

}  // namespace
