// An RE taking over the CAP's table, and the CAP's message for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "base/msg.h"
#include "topo/neighbor_sync.h"
#include "topo/topo_info.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_topo_support.h"

namespace {

using mqtt_test::log_capture;

// Builds JSON topology tables, hands them to re_handle_topo_sync_request on a fixture set up as an
// RE, and reads the outcome from the global cfg: the stored entries, the hop depths and
// topo_version. An accepted table leaves its own version there, a refused one leaves 0, and a
// payload that cannot be parsed changes nothing. Acceptance turns on the RE's own BSSIDs in
// local_topo, which SetUp prepares before each test. The last tests turn to the sending side,
// captured as a published message, and to the result of sync_neighbor by product.
std::string entry(const std::string &bssid, int hop, int real_hop = -1, int band = -1) {
    std::string e = "{\"ssid\":\"Home\",\"bssid\":\"" + bssid + "\",\"channel\":36,\"nss\":2,\"chanwidth\":\"80\"," +
                    "\"phymode\":\"ax\",\"hop\":" + std::to_string(hop);
    // A negative value leaves the key out, so a test can tell an absent real_hop from one that is
    // 0.
    if (real_hop >= 0)
        e += ",\"real_hop\":" + std::to_string(real_hop);
    if (band >= 0)
        e += ",\"band\":" + std::to_string(band);
    return e + "}";
}

// The entries go between the brackets as they are: callers put in the commas themselves, and ""
// gives an empty array.
std::string table(int version, const std::string &entries) {
    return "{\"topo_version\":" + std::to_string(version) + ",\"neighbor\":[" + entries + "]}";
}

// The handler takes the payload member of the received envelope.
void take_table(const char *payload) {
    msg::json_ptr tree = msg::parse(payload);
    re_handle_topo_sync_request(tree.get());
}

class TopoSync : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        local_topo = topo_info{};
        strcpy(local_topo.bssid_2g, "RE:00:00:00:00:02");
        strcpy(local_topo.bssid_5g, "RE:00:00:00:00:03");
        // With both flags set, a table that lists just the two BSSIDs above is enough to be
        // accepted.
        local_topo.no_5gh = local_topo.no_6g = 1;
    }
    test::sysroot root;  // no bus: the roaming daemon cannot be reached
};

TEST_F(TopoSync, OwnBssesListedAccepts) {
    log_capture log;
    take_table(table(9, entry("CA:00:00:00:00:02", 0, 0) + "," + entry("RE:00:00:00:00:02", 1, 2) +
                                             "," + entry("RE:00:00:00:00:03", 1, 3) + "," + entry("X", 4, 4, 7))
                                    .c_str());
    EXPECT_EQ(mesh_topo.topo_version, 9);
    EXPECT_EQ(mesh_topo.neighbor_count, 4);
    EXPECT_EQ(topo_run.local_hop, 3);  // the depth of the last own entry read
    EXPECT_EQ(topo_run.max_hop, 4);
    EXPECT_EQ(mesh_topo.neighbor_table[3].band, 7);
    EXPECT_EQ(mesh_topo.neighbor_table[0].band, 255);
    EXPECT_EQ(log.count("local_hop: 3, mesh max_hop: 4\n"), 1u);
    EXPECT_EQ(topo_run.neighbor_sync_pending, 1);  // the roaming daemon is not there
}

TEST_F(TopoSync, RefusalsReportVersionZero) {
    struct tc {
        const char *what;
        std::string payload;
        int local_hop, max_hop;
    } cases[] = {
        {"5 GHz BSSID in other letter case",
         table(9, entry("RE:00:00:00:00:02", 1) + "," + entry("re:00:00:00:00:03", 1)), 1, 1},
        {"empty table", table(9, ""), -1, -1},
        {"without real_hop the hop counts", table(9, entry("RE:00:00:00:00:02", 2) + "," + entry("Y", 5)), 2, 5},
    };
    for (const tc &c : cases) {
        mesh_topo.topo_version = 4;
        log_capture log;
        take_table(c.payload.c_str());
        EXPECT_EQ(mesh_topo.topo_version, 0) << c.what;
        EXPECT_EQ(topo_run.local_hop, c.local_hop) << c.what;
        EXPECT_EQ(topo_run.max_hop, c.max_hop) << c.what;
        EXPECT_EQ(log.count("local bssid is not include in neighbor info"), 1u) << c.what;
    }
}

TEST_F(TopoSync, ARecordThatNeverAnsweredRefusesEveryTable) {
    local_topo = topo_info{};
    take_table(table(9, entry("", 0)).c_str());
    EXPECT_EQ(mesh_topo.topo_version, 0);
}

TEST_F(TopoSync, WhileTopoChangedEveryTableIsRefused) {
    mesh_topo.topo_changed = 1;
    take_table(table(9, entry("RE:00:00:00:00:02", 1) + "," + entry("RE:00:00:00:00:03", 1)).c_str());
    EXPECT_EQ(mesh_topo.topo_version, 0);
}

TEST_F(TopoSync, BrokenPayloadsLeaveTheTable) {
    struct tc {
        const char *payload;
        const char *log;
    } cases[] = {
        {"[1]", "topo_sync_policy blobmsg_parse error\n"},
        {R"({"neighbor":[]})", "Parse failed:no version\n"},
        {R"({"topo_version":3,"neighbor":{}})", "Parse failed:no neighbor\n"},
    };
    mesh_topo.neighbor_count = 7;
    mesh_topo.topo_version = 4;
    for (const tc &c : cases) {
        log_capture log;
        take_table(c.payload);
        EXPECT_EQ(log.count(c.log), 1u) << c.payload;
        EXPECT_EQ(mesh_topo.neighbor_count, 7) << c.payload;
        EXPECT_EQ(mesh_topo.topo_version, 4) << c.payload;
    }
}

TEST_F(TopoSync, ABrokenElementEndsTheReadingAndTheRestIsJudged) {
    log_capture log;
    take_table(table(9, entry("RE:00:00:00:00:02", 1) + "," + entry("RE:00:00:00:00:03", 1) +
                                             ",{\"ssid\":\"x\"}," + entry("Z", 1))
                                    .c_str());
    EXPECT_EQ(log.count("invalid param"), 1u);
    EXPECT_EQ(mesh_topo.neighbor_count, 2);
    EXPECT_EQ(mesh_topo.topo_version, 9);
    take_table(table(10, entry("RE:00:00:00:00:02", 1) + ",7").c_str());
    EXPECT_EQ(log.count("parse neighbor error"), 1u);
    EXPECT_EQ(mesh_topo.neighbor_count, 1);
}

TEST_F(TopoSync, ATableOf150EntriesStopsAtTheTablesEnd) {
    std::string entries;
    for (int i = 0; i < 150; ++i)
        entries += (i ? "," : "") + entry(i == 120 ? "RE:00:00:00:00:03" : i == 3 ? "RE:00:00:00:00:02" : "N" + std::to_string(i), 1);
    log_capture log;
    take_table(table(9, entries).c_str());
    EXPECT_EQ(mesh_topo.neighbor_count, 99);
    EXPECT_EQ(log.count("topology table full"), 1u);
    EXPECT_EQ(mesh_topo.topo_version, 0);  // the own 5 GHz BSS lay past the end
}

TEST_F(TopoSync, TheCapSendsEveryEntryButPlaceholders) {
    sync_test::publish_capture pub;
    mesh_topo.topo_version = 12;
    mesh_topo.neighbor_count = 3;
    strcpy(mesh_topo.neighbor_table[0].bssid, "A");
    mesh_topo.neighbor_table[0].band = 3;
    mesh_topo.neighbor_table[1].no_radio = 1;
    strcpy(mesh_topo.neighbor_table[2].bssid, "C");
    mesh_topo.neighbor_table[2].real_hop = 2;
    EXPECT_EQ(mqtt_publish_topo_sync_request(pub.client(), "192.168.10.4"), 1);
    EXPECT_EQ(pub.outbox().at(0).topic, "RE/192.168.10.4");
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_sync_request").at(0),
              R"({"topo_version":12,"neighbor":[)"
              R"({"ssid":"","bssid":"A","channel":0,"nss":0,"chanwidth":"","phymode":"","hop":0,"real_hop":0,"band":3},)"
              R"({"ssid":"","bssid":"C","channel":0,"nss":0,"chanwidth":"","phymode":"","hop":0,"real_hop":2,"band":0}]})");
}

TEST_F(TopoSync, AnAcProductHasNoRoamingDaemon) {
    cfg.product = 1;
    log_capture log;
    EXPECT_EQ(sync_neighbor(), 0);
    EXPECT_EQ(log.count("Product is AC return 0 in sync_neighbor"), 1u);
    // Any attempt to reach the daemon fails in this root, so -1 here against 0 above shows that
    // product 1 returns before trying.
    cfg.product = 2;
    EXPECT_EQ(sync_neighbor(), -1);
}

}  // namespace
