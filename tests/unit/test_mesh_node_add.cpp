// Adding and removing nodes: the CAP's bus "add_node", the requests it sends
// and the RE's handlers (discovery daemon, mesh daemon, backhaul AP).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "core/worker.h"
#include "mesh/node_add.h"
#include "mesh/re_status.h"
#include "mesh/relist.h"
#include "mqtt/dispatch.h"
#include "tests/unit/test_mesh_support.h"

namespace {

using sync_test::json_string_member;

class AddNodeOnCap : public ::testing::Test {
protected:
    // cfg, the status table and the RE list are globals that outlive a test, so nodes added by an
    // earlier one are cleared here.
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 4;
        memset(g_re_status_list, 0, sizeof g_re_status_list);
        g_relist.num = 0;
    }
    mesh_test::node n;
};

// An empty locate is sent as "default", and an empty or absent obssid as the all-zero address. A
// node found in g_relist gets the request on a topic made from its ip, while an unknown one is
// sought through RE/ALL. Text that is no MAC address, in either field, or a request without locate
// gives -1 and sends nothing.
TEST_F(AddNodeOnCap, RequestsByCandidateAndArguments) {
    g_relist.num = 1;
    g_relist.list[0] = relist_entry{"02:CC:00:00:00:01", -50, "old-re", "", "00:00:00:00:00:00", 2, "192.168.10.7"};
    ASSERT_TRUE(n.serve());
    struct {
        const char *args, *reply, *topic, *payload;
    } cases[] = {
        {R"({"mac":"02:aa:00:00:00:01","locate":""})", R"({"ret":1})", "RE/ALL",
         R"({"mac":"02:aa:00:00:00:01","locate":"default","obssid":"00:00:00:00:00:00"})"},
        {R"({"mac":"02:AA:00:00:00:02","locate":"hall","obssid":"02:AA:00:00:00:03"})", R"({"ret":1})", "RE/ALL",
         R"({"mac":"02:AA:00:00:00:02","locate":"hall","obssid":"02:AA:00:00:00:03"})"},
        {R"({"mac":"02:CC:00:00:00:01","locate":"attic","obssid":""})", R"({"ret":1})", "RE/192.168.10.7",
         R"({"mac":"02:CC:00:00:00:01","locate":"attic","obssid":"00:00:00:00:00:00"})"},
        {R"({"mac":"../etc/x-status","locate":""})", R"({"ret":-1})", nullptr, nullptr},
        {R"({"mac":"02:AA:00:00:00:04","locate":"","obssid":"../x"})", R"({"ret":-1})", nullptr, nullptr},
        {R"({"mac":"02:AA:00:00:00:04"})", R"({"ret":-1})", nullptr, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(n.call("add_node", c.args), c.reply) << c.args;
    // The outbox and the files are looked at only after serving has ended.
    n.stop_serving();
    // Counts just the cases that expect a message, so a refused request that still sent one would
    // shift the comparison or fail the final count.
    size_t sent = 0;
    for (const auto &c : cases) {
        if (!c.topic)
            continue;
        ASSERT_LT(sent, n.out.outbox().size());
        const sync_test::sent &m = n.out.outbox()[sent++];
        EXPECT_EQ(m.topic, c.topic);
        EXPECT_EQ(json_string_member(m.payload, "method"), "addnode_request");
        EXPECT_EQ(json_string_member(m.payload, "payload"), c.payload);
    }
    EXPECT_EQ(sent, n.out.outbox().size());
    // The file name is the MAC address in upper case without colons, although the request had it
    // in lower case. A named obssid gets a status file as well, but the all-zero placeholder does
    // not.
    EXPECT_EQ(n.file("/var/02AA00000001-status"), "init");
    EXPECT_EQ(n.file("/var/02AA00000003-status"), "init");
    EXPECT_EQ(n.file("/var/000000000000-status"), "<missing>");
}

// The table is filled to its size directly, without the bus. The entries are added in lower case
// and the repeated request uses upper case, so finding the tracked node must not depend on the
// case of the letters.
TEST_F(AddNodeOnCap, FullTableRefusesA33rdRe) {
    for (int i = 0; i < re_status_list_size; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02:bb:00:00:00:%02x", i);
        ASSERT_EQ(re_status_check_add(mac, nullptr, RE_STATUS_INIT), 0);
    }
    ASSERT_TRUE(n.serve());
    EXPECT_EQ(n.call("add_node", R"({"mac":"02:AA:00:00:00:01","locate":""})"), R"({"ret":-1})");
    // Re-adding a tracked one still works.
    EXPECT_EQ(n.call("add_node", R"({"mac":"02:BB:00:00:00:05","locate":""})"), R"({"ret":1})");
    n.stop_serving();
    EXPECT_NE(n.err.text().find("too many re node this time, try again for 02:AA:00:00:00:01!"), std::string::npos);
}

class NodeRequestsOnRe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        ASSERT_TRUE(n.start_objects());
        mqtt_test::reset_as_re();
        cfg.mesh_version = 4;
        n.root.script("/usr/sbin/meshd", test::sysroot::recorder("meshd"));
        n.root.script("/usr/sbin/mesh_bh_enable", test::sysroot::recorder("mesh_bh_enable"));
        // With the backhaul AP already on, a request has no need to run mesh_bh_enable. The test
        // about turning it on replaces this file.
        n.root.write("/etc/config/vessun", "config core 'common'\n\toption bhap_enable '1'\n");
    }
    // The payload travels as a JSON string that itself contains JSON, so it is quoted and escaped
    // by the library. That also lets a test send text that is not JSON inside a valid outer
    // message.
    void deliver(const char *method, const std::string &text) {
        msg::json_ptr s(json_object_new_string(text.c_str()));
        // The text from json_object_to_json_string() belongs to the object s, so it is copied into
        // data while s is alive.
        const std::string data = std::string(R"({"method":")") + method + R"(","payload":)" +
                                 json_object_to_json_string(s.get()) + "}";
        mqtt_dispatch(app_features(), n.out.client(), data.c_str(), int(data.size()));
        // Handling goes on after the dispatch returns, so the loop is run until idle before a test
        // looks at the results.
        ASSERT_TRUE(n.loop_env.run_until_idle());
    }
    mesh_test::node n;
};

// The node's line in the scan file decides the route. Version 3, or a line without a version, goes
// to meshd, where an empty locate drops the -l argument. Version 4, or a node the scan did not
// hear, goes to the discovery daemon with the fields as they were sent.
TEST_F(NodeRequestsOnRe, OlderNodeHeardInTheScanGoesToTheMeshDaemon) {
    n.root.write(ACTIVE_SCAN_FILE,
                 "mac=02:CC:00:00:00:01, ssid=new-4, model=M4, channel=36, rssi=-60, obssid=00:00:00:00:00:00, version=4\n"
                 "mac=02:CC:00:00:00:02, ssid=old-3, model=M3, channel=36, rssi=-60, obssid=00:00:00:00:00:00, version=3\n"
                 "mac=02:CC:00:00:00:03, ssid=old-0, model=M0, channel=36, rssi=-60\n");
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:02","locate":"hall","obssid":"00:00:00:00:00:00"})");
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:03","locate":"","obssid":"00:00:00:00:00:00"})");
    EXPECT_EQ(n.root.calls("meshd"), "-m 1 -a 02:CC:00:00:00:02 -l hall\n-m 1 -a 02:CC:00:00:00:03\n");
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:01","locate":"default","obssid":"00:00:00:00:00:00"})");
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:09","locate":"x"})");
    EXPECT_EQ(n.object_calls("orvane-discovery"),
              "add_node {\"mac\":\"02:CC:00:00:00:01\",\"locate\":\"default\",\"obssid\":\"00:00:00:00:00:00\"}\n"
              "add_node {\"mac\":\"02:CC:00:00:00:09\",\"locate\":\"x\"}\n");
    EXPECT_EQ(n.root.calls("mesh_bh_enable"), "");
}

// An option set to '0' and a missing option both count as off. The recorder writes one line of
// arguments per run, so a single "\n" means one run without arguments; its file is emptied before
// each delivery.
TEST_F(NodeRequestsOnRe, BackhaulApTurnedOnWhenOff) {
    for (const char *config : {"config core 'common'\n\toption bhap_enable '0'\n", "config core 'common'\n"}) {
        SCOPED_TRACE(config);
        n.root.write("/etc/config/vessun", config);
        n.root.write("/sim/calls/mesh_bh_enable", "");
        deliver("addnode_request", R"({"mac":"02:CC:00:00:00:01","locate":"x"})");
        EXPECT_EQ(n.root.calls("mesh_bh_enable"), "\n");
    }
    // The last file from the loop, without bhap_enable, is still in place, so the product value
    // alone accounts for the script not running.
    cfg.product = 1;
    n.root.write("/sim/calls/mesh_bh_enable", "");
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:01","locate":"x"})");
    EXPECT_EQ(n.root.calls("mesh_bh_enable"), "");
}

// The first three requests lack a mac or are not JSON. The last two are well formed but arrive in
// a mesh of version 3, where the same requests must be ignored.
TEST_F(NodeRequestsOnRe, BadRequestsAndOlderMeshesChangeNothing) {
    deliver("addnode_request", R"({"locate":"x"})");
    deliver("addnode_request", "not json");
    deliver("delnode_request", R"({"mec":"02:CC:00:00:00:01"})");
    cfg.mesh_version = 3;
    deliver("addnode_request", R"({"mac":"02:CC:00:00:00:01","locate":"x"})");
    deliver("delnode_request", R"({"mac":"02:CC:00:00:00:01"})");
    EXPECT_EQ(n.object_calls("orvane-discovery"), "");
    EXPECT_NE(n.err.text().find("not find node mac and locate in msg!"), std::string::npos);
    EXPECT_NE(n.err.text().find("error format, no mac found, msg = {\"mec\""), std::string::npos);
}

TEST_F(NodeRequestsOnRe, DelnodeAsksTheDiscoveryDaemon) {
    // The handler is called directly because its return value is not visible through the dispatch.
    // The second call still reaches the daemon, which is made to fail, so two calls are recorded
    // and the failure comes back as -1.
    EXPECT_EQ(re_handle_delnode_request(R"({"mac":"02:CC:00:00:00:01"})"), 0);
    n.fail_discovery("del_node", true);
    EXPECT_EQ(re_handle_delnode_request(R"({"mac":"02:CC:00:00:00:01"})"), -1);
    EXPECT_EQ(n.object_calls("orvane-discovery"),
              "del_node {\"mac\":\"02:CC:00:00:00:01\"}\ndel_node {\"mac\":\"02:CC:00:00:00:01\"}\n");
    EXPECT_NE(n.err.text().find("ubus call orvane-discovery del_node 02:CC:00:00:00:01 failed!\n"), std::string::npos);
}

}  // namespace
