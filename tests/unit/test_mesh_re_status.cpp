// The join status table: entries, status files (with /var a link to /tmp,
// as on a router), reports over the bus and MQTT, the periodic check with
// its time-out and removals, and the join completion of a topology answer.
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "mesh/re_status.h"
#include "mqtt/dispatch.h"
#include "platform/loop.h"
#include "tests/unit/test_mesh_support.h"

namespace {

using sync_test::json_string_member;

// The status file of a MAC is named by its twelve hex digits in upper case without colons, so
// 02:AA:00:00:00:01 becomes 02AA00000001-status.
constexpr char mac_a[] = "02:AA:00:00:00:01";
constexpr char file_a[] = "/var/02AA00000001-status";

// The join clock's seconds, read as the check reads them: an age set from it
// just before a check cannot grow by a second that ticked over earlier.
uint64_t join_clock_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec);
}

class JoinStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        ASSERT_TRUE(n.start_objects());
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 4;
        memset(g_re_status_list, 0, sizeof g_re_status_list);
        ubus_timer *t = timer_make(re_mesh_status_check_data, whc_re_mesh_status_check_cb);
        t->client = n.out.client();
    }
    void TearDown() override { timer_drop(re_mesh_status_check_data); }

    void check() {
        whc_re_mesh_status_check_cb(&re_mesh_status_check_data.timeout);
        n.run_removals();
    }
    void report(const std::string &text) {
        const std::string data = R"({"method":"re_status","payload":)" + quoted(text) + "}";
        mqtt_dispatch(app_features(), n.out.client(), data.c_str(), int(data.size()));
    }
    static std::string quoted(const std::string &text) {
        msg::json_ptr s(json_object_new_string(text.c_str()));
        return json_object_to_json_string(s.get());
    }
    int delnode_requests() const {
        int count = 0;
        for (const sync_test::sent &s : n.out.outbox())
            count += json_string_member(s.payload, "method") == "delnode_request" &&
                     s.topic == "RE/ALL";
        return count;
    }
    int del_node_calls() const {
        const std::string calls = n.object_calls("orvane-discovery");
        int count = 0;
        for (size_t at = calls.find("del_node "); at != std::string::npos; at = calls.find("del_node ", at + 1))
            ++count;
        return count;
    }

    mesh_test::node n;
};

TEST_F(JoinStatus, TableOfThirtyTwoKeyedByEitherMac) {
    for (int i = 0; i < re_status_list_size; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02:bb:00:00:00:%02x", i);
        ASSERT_EQ(re_status_check_add(mac, nullptr, RE_STATUS_INIT), 0);
    }
    EXPECT_EQ(re_status_check_add("02:bb:00:00:01:00", nullptr, RE_STATUS_INIT), -1);
    // The free entry with the highest index comes first; macs are kept upper case.
    EXPECT_STREQ(g_re_status_list[31].mac, "02:BB:00:00:00:00");
    // Re-adding a tracked MAC updates its entry and restarts its clock.
    g_re_status_list[31].since -= 100;
    // Set back by 100, the old time is below the restarted one even when both adds fall in the
    // same second.
    const uint64_t before = g_re_status_list[31].since;
    // The table is full here, yet the add succeeds: a MAC already tracked needs no free entry.
    EXPECT_EQ(re_status_check_add("02:BB:00:00:00:00", "02:cc:00:00:00:00", RE_STATUS_INIT), 0);
    EXPECT_GT(g_re_status_list[31].since, before);
    EXPECT_STREQ(g_re_status_list[31].obssid, "02:CC:00:00:00:00");

    memset(g_re_status_list, 0, sizeof g_re_status_list);
    ASSERT_EQ(re_status_check_add(mac_a, "02:aa:00:00:00:09", RE_STATUS_INIT), 0);
    EXPECT_EQ(re_status_check_get("02:aa:00:00:00:01"), &g_re_status_list[31]);
    // Lookup ignores case and colons, and it matches the obssid as well as the MAC.
    EXPECT_EQ(re_status_check_get("02aa00000001"), &g_re_status_list[31]);
    EXPECT_EQ(re_status_check_get("02:AA:00:00:00:09"), &g_re_status_list[31]);
    // Re-adding by the obssid alone takes a new entry.
    EXPECT_EQ(re_status_check_add("02:AA:00:00:00:09", nullptr, RE_STATUS_INIT), 0);
    // Unlike lookup, adding compares the MAC only. The former obssid is thus a new RE, placed in
    // the next free entry below 31.
    EXPECT_TRUE(g_re_status_list[30].in_use);
}

TEST_F(JoinStatus, OnlyRealMacsNameEntriesAndFiles) {
    // The MAC becomes part of a file name, so only twelve hex digits, bare or with a colon after
    // each pair, may pass. The list covers path parts, a non-hex digit, thirteen digits, dashes, a
    // missing last pair, a misplaced colon and empty text.
    for (const char *bad : {"../../etc/x", "02:AA:00:00:00:0G", "02AA000000011", "02-AA-00-00-00-01",
                            "02:AA:00:00:00:", "0:2AA:00:00:00:01", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(re_status_check_add(bad, nullptr, RE_STATUS_INIT), -1);
        // A good MAC does not make up for a bad obssid: the whole add is refused.
        EXPECT_EQ(re_status_check_add(mac_a, bad, RE_STATUS_INIT), -1);
        EXPECT_EQ(re_status_check_get(bad), nullptr);
        char buf[12];
        EXPECT_EQ(mesh_status_get(bad, buf, sizeof buf), nullptr);
    }
}

TEST_F(JoinStatus, StatusFilesHoldTheNameAlone) {
    // An all-zero obssid is accepted but stands for none, so no file of that name may appear.
    ASSERT_EQ(re_status_check_add(mac_a, "00:00:00:00:00:00", RE_STATUS_INIT), 0);
    EXPECT_EQ(mesh_status_change(re_status_check_get(mac_a), "init"), 0);
    EXPECT_EQ(n.file(file_a), "init");
    EXPECT_EQ(n.file("/tmp/02AA00000001-status"), "init");
    EXPECT_EQ(n.file("/var/000000000000-status"), "<missing>");
    EXPECT_EQ(mesh_status_change(nullptr, "init"), -1);
    EXPECT_EQ(mesh_status_change(re_status_check_get(mac_a), ""), -1);

    ASSERT_EQ(re_status_check_add("02:AA:00:00:00:02", "02:AA:00:00:00:03", RE_STATUS_INIT), 0);
    // With a real obssid the status is also kept under the obssid's file name, while the log line
    // names the RE by its MAC.
    EXPECT_EQ(mesh_status_change(re_status_check_get("02:AA:00:00:00:02"), "syncd"), 0);
    EXPECT_EQ(n.file("/var/02AA00000003-status"), "syncd");
    EXPECT_NE(n.err.text().find("RE[02AA00000002] mesh status changed to syncd\n"), std::string::npos);
}

TEST_F(JoinStatus, ReportsOverMqtt) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    struct {
        const char *payload;
        const char *file;
        int status;
    } cases[] = {
        {R"({"mac":"02:aa:00:00:00:01","status":2})", "connected", 2},
        {R"({"mac":"02:AA:00:00:00:01","status":6})", "null", 2},    // no such stage: the entry stays
        {R"({"mac":"02:AA:00:00:00:01","status":260})", "null", 2},  // no wrap-around into "success"
        {R"({"mac":"02:AA:00:00:00:01","status":0})", "null", 2},    // refused
        {R"({"mac":"02:AA:00:00:00:01"})", "null", 2},
        {R"(not json)", "null", 2},
        {R"({"mac":"02:AA:00:00:00:01","status":3})", "syncd", 3},
    };
    // The rows share one entry and run in order: status 2 must survive each refused report until
    // the last row moves it to 3. The "not json" row names no MAC, so the "null" found there is
    // left from the rows before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        report(c.payload);
        EXPECT_EQ(n.file(file_a), c.file);
        EXPECT_EQ(g_re_status_list[31].status, c.status);
        EXPECT_TRUE(g_re_status_list[31].in_use);
    }
    EXPECT_EQ(del_node_calls(), 0);

    // Status 4 ends the join. No loop runs here, so on this path the entry is released during the
    // dispatch itself and not queued as in the periodic check. Its status stays readable after
    // in_use is cleared.
    report(R"({"mac":"02:AA:00:00:00:01","status":4})");
    EXPECT_EQ(n.file(file_a), "success");
    EXPECT_FALSE(g_re_status_list[31].in_use);
    EXPECT_EQ(g_re_status_list[31].status, RE_STATUS_SUCCESS);
    EXPECT_NE(n.object_calls("orvane-discovery").find(R"(del_node {"mac":"02:AA:00:00:00:01"})"), std::string::npos);
    EXPECT_EQ(delnode_requests(), 1);
}

TEST_F(JoinStatus, MeshBeforeVersionFourIgnoresReports) {
    cfg.mesh_version = 3;
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    report(R"({"mac":"02:AA:00:00:00:01","status":2})");
    EXPECT_EQ(n.file(file_a), "<missing>");
}

// The status file is written whether or not the removal works, but the entry is released and
// RE/ALL told only after orvane-discovery has accepted del_node.
TEST_F(JoinStatus, FailedRemovalKeepsTheEntry) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    n.fail_discovery("del_node", true);
    report(R"({"mac":"02:AA:00:00:00:01","status":5})");
    EXPECT_EQ(n.file(file_a), "failed");
    EXPECT_TRUE(g_re_status_list[31].in_use);
    EXPECT_EQ(delnode_requests(), 0);
}

TEST_F(JoinStatus, CheckEndsJoinsThatSucceeded) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    ASSERT_EQ(re_status_check_add("02:AA:00:00:00:02", "02:AA:00:00:00:03", RE_STATUS_INIT), 0);
    ASSERT_EQ(re_status_check_add("02:AA:00:00:00:04", nullptr, RE_STATUS_INIT), 0);
    ASSERT_EQ(re_status_check_add("02:AA:00:00:00:05", nullptr, RE_STATUS_INIT), 0);
    // Another program's "success" with a line end, in /tmp: the same file on a router.
    n.root.write("/tmp/02AA00000001-status", "success\n");
    // Only the obssid's file exists, and it says success.
    n.root.write("/var/02AA00000003-status", "success");
    // A status of 4 kept in the entry.
    re_status_check_get("02:AA:00:00:00:04")->status = RE_STATUS_SUCCESS;
    n.root.write("/var/02AA00000004-status", "syncd");
    n.root.write("/var/02AA00000005-status", "connected");
    check();
    EXPECT_EQ(re_status_check_get(mac_a), nullptr);
    EXPECT_EQ(re_status_check_get("02:AA:00:00:00:02"), nullptr);
    EXPECT_EQ(re_status_check_get("02:AA:00:00:00:04"), nullptr);
    EXPECT_EQ(n.file("/var/02AA00000004-status"), "success");
    ASSERT_NE(re_status_check_get("02:AA:00:00:00:05"), nullptr);
    EXPECT_EQ(del_node_calls(), 3);
    EXPECT_EQ(delnode_requests(), 3);
    EXPECT_TRUE(loop::timer_pending(&re_mesh_status_check_data.timeout));
}

TEST_F(JoinStatus, CheckTimesOutAfter160Seconds) {
    struct {
        const char *last;
        const char *line;  // the statistics line, "" for none
    } cases[] = {
        {"init", "mesh.re.conn.fail=CONNECT_FAILED:1"},
        {"connected", "mesh.re.conn.fail=SYNC_FAILED:1"},
        {"idle", "mesh.re.conn.fail=INIT_FAILED:1"},
        {"syncd", "mesh.re.conn.fail=UNSPEC_FAILED:1"},
        {"null", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        memset(g_re_status_list, 0, sizeof g_re_status_list);
        n.root.write("/sim/calls/logger", "");
        ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
        n.root.write(file_a, c.last);
        g_re_status_list[31].since = join_clock_s() - 160;
        check();
        EXPECT_EQ(n.file(file_a), c.last) << "at 160 s it waits";
        g_re_status_list[31].since -= 1;
        check();
        EXPECT_EQ(n.file(file_a), "failed");
        EXPECT_EQ(n.root.calls("logger"), *c.line ? std::string("-p local1.info -- ") + c.line + "\n" : "");
        EXPECT_FALSE(g_re_status_list[31].in_use);
    }
}

TEST_F(JoinStatus, RefusedRemovalIsRetriedAtTheNextCheck) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    n.root.write(file_a, "init");
    g_re_status_list[31].since -= 161;
    n.fail_discovery("del_node", true);
    check();
    EXPECT_EQ(del_node_calls(), 1);
    EXPECT_TRUE(g_re_status_list[31].in_use);
    // Nothing is set up anew between the checks: the entry that stayed in use is enough for
    // another attempt. Refused calls are logged too, so the count rises with each.
    check();
    EXPECT_EQ(del_node_calls(), 2);
    n.fail_discovery("del_node", false);
    check();
    EXPECT_EQ(del_node_calls(), 3);
    EXPECT_FALSE(g_re_status_list[31].in_use);
    // The two refused attempts sent nothing to RE/ALL.
    EXPECT_EQ(delnode_requests(), 1);
}

TEST_F(JoinStatus, MissingStatusFilesEndTheJoin) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    // Adding an entry writes no file. The check finds none and ends the join at once, without
    // waiting for the time-out.
    check();
    EXPECT_FALSE(g_re_status_list[31].in_use);
    EXPECT_NE(n.err.text().find("status file for 02:AA:00:00:00:01 not exist!\n"), std::string::npos);
}

TEST_F(JoinStatus, ReAddedEntryIsNotRemovedByAnEarlierCheck) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    n.root.write(file_a, "success");
    whc_re_mesh_status_check_cb(&re_mesh_status_check_data.timeout);
    ASSERT_EQ(re_status_removals_queued(), 1u);
    // "add_node" names the RE again before the removal's turn.
    g_re_status_list[31].since += 5;
    n.run_removals();
    EXPECT_TRUE(g_re_status_list[31].in_use);
    EXPECT_EQ(del_node_calls(), 0);
}

TEST_F(JoinStatus, TopologyAnswerCompletesTheJoin) {
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    // None of these may end the join: broken JSON, no bssid_5g, a bssid_5g that is not a string,
    // and a MAC that is not tracked.
    for (const char *text : {"not json", R"({"ip":"1.2.3.4"})", R"({"bssid_5g":5})", R"({"bssid_5g":"02:AA:00:00:00:07"})"}) {
        SCOPED_TRACE(text);
        cap_update_topo_to_init_sync_status(n.out.client(), text);
        EXPECT_TRUE(g_re_status_list[31].in_use);
    }
    EXPECT_NE(n.err.text().find("error json format: not json\n"), std::string::npos);
    EXPECT_NE(n.err.text().find("get bssid_5g failed!\n"), std::string::npos);
    // The match ignores case, but del_node is passed the MAC as the answer spelled it, not the
    // upper-case form in the table.
    cap_update_topo_to_init_sync_status(n.out.client(), R"({"bssid_5g":"02:aa:00:00:00:01","ip":"x"})");
    EXPECT_EQ(n.file(file_a), "success");
    EXPECT_FALSE(g_re_status_list[31].in_use);
    EXPECT_EQ(g_re_status_list[31].status, RE_STATUS_SUCCESS);
    EXPECT_NE(n.object_calls("orvane-discovery").find(R"(del_node {"mac":"02:aa:00:00:00:01"})"), std::string::npos);
    EXPECT_EQ(delnode_requests(), 1);
}

// An RE forwards bus reports to the CAP; the CAP applies them. Both reply -1.
class JoinStatusBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.bus.ready()); }
    // The role and gateway must be set before serve(), which builds the bus object from cfg and
    // starts the thread that reads it.
    void start(bool cap) {
        cfg.is_whc_cap = cap;
        cfg.is_whc_re = !cap;
        cfg.mesh_version = 4;
        strcpy(cfg.lan_gateway, "192.168.10.1");
        ASSERT_TRUE(n.serve());
    }
    std::string call(const std::string &args) { return n.call("re_status", args); }

    mesh_test::node n;
};

TEST_F(JoinStatusBus, ReForwardsWellFormedReports) {
    start(false);
    EXPECT_EQ(call(R"({"mac":"02:aa:00:00:00:01","status":2})"), R"({"ret":-1})");
    EXPECT_EQ(call(R"({"mac":"../../etc/passwd","status":2})"), R"({"ret":-1})");
    EXPECT_EQ(call(R"({"mac":"02:aa:00:00:00:01"})"), R"({"ret":-1})");
    // The server thread publishes into the outbox, so it has to end before the outbox is read.
    n.stop_serving();
    // The reply is -1 for all three calls; only the outbox shows that the bad MAC and the report
    // without a status were not forwarded.
    ASSERT_EQ(n.out.outbox().size(), 1u);
    EXPECT_EQ(n.out.outbox()[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(n.out.outbox()[0].qos, 2);
    EXPECT_EQ(json_string_member(n.out.outbox()[0].payload, "payload"), R"({"mac":"02:aa:00:00:00:01","status":2})");
    EXPECT_NE(n.err.text().find("invalid mac format: ../../etc/passwd\n"), std::string::npos);
}

TEST_F(JoinStatusBus, CapWritesTheStatusOfATrackedRe) {
    // This fixture does not clear the table, and it must be filled before the server thread
    // starts.
    memset(g_re_status_list, 0, sizeof g_re_status_list);
    ASSERT_EQ(re_status_check_add(mac_a, nullptr, RE_STATUS_INIT), 0);
    start(true);
    // Over the bus status 0 is written as "idle", whereas an MQTT report with 0 leaves "null".
    EXPECT_EQ(call(R"({"mac":"02aa00000001","status":0})"), R"({"ret":-1})");
    EXPECT_EQ(n.file(file_a), "idle");
    EXPECT_EQ(call(R"({"mac":"02:AA:00:00:00:01","status":9})"), R"({"ret":-1})");
    EXPECT_EQ(n.file(file_a), "null");
    EXPECT_EQ(call(R"({"mac":"02:AA:00:00:00:02","status":2})"), R"({"ret":-1})");
    EXPECT_EQ(n.file("/var/02AA00000002-status"), "<missing>");
    // Bus reports change the file alone; the entry keeps the status it was added with.
    EXPECT_EQ(g_re_status_list[31].status, RE_STATUS_INIT);
}

}  // namespace
