// Scan reports: what an RE sends, what the CAP keeps of each.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "radio/scan_status.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// Covers both ends of the scan status message. The RE publishes its status, own address and a type
// to the topic of its gateway; on the CAP the same message passes through mqtt_dispatch and
// changes one field in the hws slot with that address. The type selects the field: 1 sets
// scan_status and 2 sets stop_notify_scan.
TEST(ScanStatusReport, CarriesStatusOwnAddressAndTypeInOrderToTheCap) {
    mqtt_test::reset_as_re();
    sync_test::publish_capture cap;
    EXPECT_EQ(mqtt_publish_set_re_scan_status(cap.client(), 1, RE_SCAN_RELIST), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, std::string("CAP/") + cfg.lan_gateway);
    EXPECT_EQ(cap.outbox()[0].payload, std::string("{\"method\":\"get_re_scan_status\",\"payload\":"
                                                   "{\"scan_status\":1,\"ip\":\"") +
                                           cfg.lan_ip + "\",\"type\":1}}");

    cap.set_rc(1);
    // A failed publish returns 0 and a missing client -1, so only 1 means that the message was
    // handed over.
    EXPECT_EQ(mqtt_publish_set_re_scan_status(cap.client(), 0, RE_SCAN_NEIGHBOR), 0);
    EXPECT_EQ(mqtt_publish_set_re_scan_status(nullptr, 0, RE_SCAN_NEIGHBOR), -1);
}

class ScanStatusOnCap : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        // The lowest version tried here at which reports take effect; with 3 they are ignored.
        cfg.mesh_version = 4;
        memset(hws, 0, sizeof hws);
        hws[3].used = 1;
        copy_text(hws[3].ip, "192.168.10.7");
    }
    // The payload is pasted in as it stands, so it must be JSON text, and a string needs its own
    // quotes.
    static void deliver(const std::string &payload) {
        const std::string data = "{\"method\":\"get_re_scan_status\",\"payload\":" + payload + "}";
        mqtt_dispatch(app_features(), nullptr, data.c_str(), static_cast<int>(data.size()));
    }
};

TEST_F(ScanStatusOnCap, EachTypeChangesOnlyItsField) {
    // Both fields start at 0, so a 1 in the wrong column shows a report that reached the wrong
    // field. Type 3, an unknown address, a missing field and a status sent as the string "1" all
    // leave both at 0.
    struct {
        const char *payload;
        int scan_status, stop_notify_scan;
    } cases[] = {
        {R"({"scan_status":1,"ip":"192.168.10.7","type":1})", 1, 0},
        {R"({"scan_status":1,"ip":"192.168.10.7","type":2})", 0, 1},
        {R"({"scan_status":1,"ip":"192.168.10.7","type":3})", 0, 0},
        {R"({"scan_status":1,"ip":"192.168.10.8","type":1})", 0, 0},   // no such RE
        {R"({"scan_status":1,"ip":"192.168.10.7"})", 0, 0},            // a field missing
        {R"({"scan_status":"1","ip":"192.168.10.7","type":1})", 0, 0}, // of the wrong type
        {R"("not a table")", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        hws[3].scan_status = 0;
        hws[3].stop_notify_scan = 0;
        deliver(c.payload);
        EXPECT_EQ(hws[3].scan_status, c.scan_status);
        EXPECT_EQ(hws[3].stop_notify_scan, c.stop_notify_scan);
    }
    // The status follows the report in both directions: a 0 takes back an earlier 1.
    hws[3].scan_status = 1;
    deliver(R"({"scan_status":0,"ip":"192.168.10.7","type":1})");
    EXPECT_EQ(hws[3].scan_status, 0);
}

TEST_F(ScanStatusOnCap, CapBeforeMeshVersionFourIgnoresReports) {
    // This report is the one that sets scan_status under version 4, so the version alone makes the
    // difference.
    cfg.mesh_version = 3;
    deliver(R"({"scan_status":1,"ip":"192.168.10.7","type":1})");
    EXPECT_EQ(hws[3].scan_status, 0);
}

}  // namespace
