// The table handed to the roaming daemon, over the node's bus daemon with
// the stand-in object.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "base/msg.h"
#include "mqtt/feature.h"
#include "platform/loop.h"
#include "topo/neighbor_sync.h"
#include "topo/topo_info.h"
#include "ubus/ubus_call.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_topo_support.h"
#include "tests/unit/test_ubus_support.h"

namespace {

using mqtt_test::log_capture;
using ubus_test::bus_daemon;
using ubus_test::stub_object;

// Runs the hand-over against a real bus daemon. A stub object plays the roaming daemon: its script
// keeps the request for the test to read and replies with whatever answer() last wrote.
class TopoBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, writing to a connection whose other end has closed would end the test
        // process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        topo_test::reset_as_cap();
        ASSERT_TRUE(bus.ready());
        // Each call overwrites the stored request, and the reply is read from its file at call
        // time, so a test can change it without a new stub.
        root.script("/roam/updateneighbor", "cat > \"$VN_SYSROOT/roam/got\"\ncat \"$VN_SYSROOT/roam/answer\"\n");
        answer("{\"success\":1}");
        loop::init();
        neighbor_sync_feature.prepare(feature_context{pub.client()});
    }
    // The feature is stopped while the loop still exists, in the reverse order of SetUp.
    void TearDown() override {
        neighbor_sync_feature.stop();
        loop::done();
    }
    void answer(const std::string &reply) { root.write("/roam/answer", reply); }
    test::sysroot root;
    bus_daemon bus;
    sync_test::publish_capture pub;
};

// The second entry has no radio and must be missing from the request. Band 2 is written as "5g2",
// while band 7 has no name and its key is left out. The third entry's real_hop of 4 does not show
// up as its hop, which stays 0.
TEST_F(TopoBus, TheRoamingDaemonGetsEveryBssAndItsAnswerDecides) {
    stub_object roam("orvane-roam", root.path("/roam"));
    ASSERT_TRUE(roam.ready());
    mesh_topo.neighbor_count = 3;
    strcpy(mesh_topo.neighbor_table[0].bssid, "A");
    mesh_topo.neighbor_table[0].band = 2;
    strcpy(mesh_topo.neighbor_table[0].phymode, "be");
    strcpy(mesh_topo.neighbor_table[0].ap_mlo, "mld0");
    mesh_topo.neighbor_table[1].no_radio = 1;
    strcpy(mesh_topo.neighbor_table[2].bssid, "C");
    mesh_topo.neighbor_table[2].band = 7;
    mesh_topo.neighbor_table[2].real_hop = 4;

    struct tc {
        const char *reply;
        int pending;
        const char *log;
    } cases[] = {
        {R"({"success":1})", 2, "sync neighbor success"},
        {R"({"success":0})", 1, "sync neighbor failed"},
        {R"({"ret":1})", 1, "Parse failed:ret\n"},
        {"", 0, nullptr},  // no reply data: nothing to retry
    };
    for (const tc &c : cases) {
        answer(c.reply);
        // Cleared so that the value checked belongs to this case: 2 after a success, 1 after a
        // refusal or a reply without the success member, and still 0 when the reply is empty.
        topo_run.neighbor_sync_pending = 0;
        log_capture log;
        // The result says only that the call went through, so it is 0 even when the daemon refuses
        // the table.
        EXPECT_EQ(sync_neighbor(), 0) << c.reply;
        EXPECT_EQ(topo_run.neighbor_sync_pending, c.pending) << c.reply;
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1u) << c.reply;
        }
    }
    EXPECT_EQ(root.read("/roam/got"),
              R"({"neighbor":[{"ssid":"","bssid":"A","channel":0,"nss":0,"chanwidth":"","phymode":"be","hop":0,)"
              R"("ap_mlo":"mld0","band":"5g2"},{"ssid":"","bssid":"C","channel":0,"nss":0,"chanwidth":"",)"
              R"("phymode":"","hop":0,"ap_mlo":""}]})");
}

// Ends loop::run from a timer, which gives the pending call time to go out first.
void stop_loop(loop::timer *) { loop::cancel(); }

// The call follows once the loop turns, from the stored entries, through the
// node's own connection while one is shared, and through one of its own once
// that is gone.
TEST_F(TopoBus, AnReCallsTheRoamingDaemonOnTheLoopsNextTurn) {
    stub_object roam("orvane-roam", root.path("/roam"));
    ASSERT_TRUE(roam.ready());
    cfg.is_whc_re = 1;
    cfg.is_whc_cap = 0;
    local_topo = topo_info{};
    strcpy(local_topo.bssid_2g, "B");
    local_topo.no_5g = local_topo.no_5gh = local_topo.no_6g = 1;
    // With disconnect as the deleter, the connection is closed even if an assertion below leaves
    // the test early.
    std::unique_ptr<bus::connection, void (*)(bus::connection *)> own(bus::connect(ubus_test::bus_socket().c_str()),
                                                                       bus::disconnect);
    ASSERT_TRUE(own);
    ASSERT_EQ(bus::add_to_loop(own.get()), 0);
    for (bus::connection *shared : {own.get(), static_cast<bus::connection *>(nullptr)}) {
        ubus_call_share(shared);
        // Emptied for each pass, so the request found later cannot be the one from the pass
        // before.
        root.write("/roam/got", "");
        msg::json_ptr table = msg::parse(R"({"topo_version":5,"neighbor":[{"ssid":"S","bssid":"B","channel":1,)"
                                         R"("nss":2,"chanwidth":"20","phymode":"ax","hop":1}]})");
        re_handle_topo_sync_request(table.get());
        // The message is freed before the loop runs, so the call can only draw on what the handler
        // has stored.
        table.reset();
        EXPECT_EQ(root.read("/roam/got"), "");
        loop::timer stop{stop_loop, {}};
        loop::timer_set(&stop, 500);
        loop::run();
        EXPECT_EQ(root.read("/roam/got"),
                  R"({"neighbor":[{"ssid":"S","bssid":"B","channel":1,"nss":2,"chanwidth":"20","phymode":"ax",)"
                  R"("hop":1,"ap_mlo":""}]})");
        // The reply is still the success written in SetUp, which leads to 2 as in the test above.
        EXPECT_EQ(topo_run.neighbor_sync_pending, 2);
    }
    ubus_call_share(nullptr);
}

// No stub is registered here, so the object lookup fails and the result is -1, unlike a refusal by
// a daemon that is present.
TEST_F(TopoBus, WithoutTheRoamingDaemonARetryIsDue) {
    log_capture log;
    EXPECT_EQ(sync_neighbor(), -1);
    EXPECT_EQ(log.count("cann't found ubus object(orvane-roam)"), 1u);
}

}  // namespace
