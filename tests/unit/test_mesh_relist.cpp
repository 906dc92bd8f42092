// The candidate list: the scan-line form, the CAP's merge of answers, the
// bus "relist" actions, and the RE's discovery and active-scan answers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/node_table.h"
#include "core/worker.h"
#include "mesh/relist.h"
#include "mqtt/dispatch.h"
#include "tests/unit/test_mesh_support.h"

namespace {

using sync_test::json_string_member;

TEST(RelistScanLine, FieldsAndTheVersionFallback) {
    struct {
        const char *line, *mac, *ssid, *model, *obssid;
        int rssi, version;
    } cases[] = {
        {"mac=02:CC:00:00:00:01, ssid=Old Net, model=M3, channel=36, rssi=-61, obssid=02:DD:00:00:00:01, version=3\n",
         "02:CC:00:00:00:01", "Old Net", "M3", "02:DD:00:00:00:01", -61, 3},
        {"mac=02:CC:00:00:00:02, ssid=s, model=M2, channel=1, rssi=-70, obssid=, version=2\n", "02:CC:00:00:00:02", "s",
         "M2", "", -70, 2},
        {"mac=02:CC:00:00:00:03, ssid=s, model=M, channel=1, rssi=-70\n", "02:CC:00:00:00:03", "s", "M", "", -70, 0},
        // The full 32 characters an SSID may have, and the rest of the line after it.
        {"mac=02:CC:00:00:00:04, ssid=abcdefghijklmnopqrstuvwxyz012345, model=M3, channel=36, rssi=-55, "
         "obssid=02:DD:00:00:00:04, version=2\n",
         "02:CC:00:00:00:04", "abcdefghijklmnopqrstuvwxyz012345", "M3", "02:DD:00:00:00:04", -55, 2},
        {"garbage\n", "", "", "", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        relist_entry e;
        relist_parse_scan_line(c.line, &e);
        EXPECT_STREQ(e.mac, c.mac);
        EXPECT_STREQ(e.ssid, c.ssid);
        EXPECT_STREQ(e.model, c.model);
        EXPECT_STREQ(e.obssid, c.obssid);
        EXPECT_EQ(e.rssi, c.rssi);
        EXPECT_EQ(e.mesh_ver, c.version);
    }
}

// The text is joined without escaping, so the arguments must hold no quotes. An extra member has
// to bring its own leading comma; without one the item carries neither obssid nor mesh_ver.
std::string item(const std::string &mac, int rssi, const std::string &ssid, const std::string &extra = "") {
    return R"({"mac":")" + mac + R"(","rssi":)" + std::to_string(rssi) + R"(,"ssid":")" + ssid + R"(","model":"M")" +
           extra + "}";
}

std::string answer(const std::string &ip, const std::string &items) {
    return R"({"ipaddr":")" + ip + R"(","relist":[)" + items + "]}";
}

class RelistOnCap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 4;
        strcpy(cfg.lan_ip, "192.168.10.1");
        // The list and the node table are globals that outlive a test. A count of 0 is enough to
        // empty the list.
        g_relist.num = 0;
        memset(hws, 0, sizeof hws);
    }
    mesh_test::node n;
};

TEST_F(RelistOnCap, AnswersMergeBySsidAndSkipWhatCannotBeUsed) {
    // Of five items only the first is kept. A zero rssi, an empty or malformed MAC and an empty
    // SSID each drop their own item, and the answer as a whole still returns 0.
    EXPECT_EQ(cap_handle_relist_response(answer("192.168.10.2", item("02:CC:00:00:00:01", -70, "cand") + "," +
                                                                    item("02:CC:00:00:00:02", 0, "no-rssi") + "," +
                                                                    item("", -50, "no-mac") + "," +
                                                                    item("../../x", -50, "bad-mac") + "," +
                                                                    item("02:CC:00:00:00:03", -50, ""))
                                             .c_str()),
              0);
    ASSERT_EQ(g_relist.num, 1);
    // The SSID is already listed, so no second entry appears. The entry takes the new rssi,
    // version and the address of the RE that answered.
    EXPECT_EQ(cap_handle_relist_response(
                  answer("192.168.10.3", item("02:CC:00:00:00:01", -50, "cand", R"(,"mesh_ver":2)")).c_str()),
              0);
    ASSERT_EQ(g_relist.num, 1);
    EXPECT_EQ(g_relist.list[0].rssi, -50);
    EXPECT_STREQ(g_relist.list[0].ip, "192.168.10.3");
    EXPECT_EQ(g_relist.list[0].mesh_ver, 2);
    // A candidate without an obssid is stored with the all-zero MAC, not with an empty text.
    EXPECT_STREQ(g_relist.list[0].obssid, "00:00:00:00:00:00");
    // An address that is no IPv4 address is not kept: it would become a topic.
    EXPECT_EQ(cap_handle_relist_response(answer("1.2.3.4/#", item("02:CC:00:00:00:04", -40, "other")).c_str()), 0);
    // Only the address is refused; the candidate itself is added as the second entry.
    EXPECT_STREQ(g_relist.list[1].ip, "");
    EXPECT_EQ(cap_handle_relist_response("not json"), -1);

    char ip[16] = "";
    EXPECT_EQ(cap_check_cur_node_is_mesh_v2_and_get_ip("02:CC:00:00:00:01", ip, sizeof ip), 1);
    EXPECT_STREQ(ip, "192.168.10.3");
    // Unlike the status table's lookup, this one compares the MAC with case, so the lower-case
    // spelling is not found.
    EXPECT_EQ(cap_check_cur_node_is_mesh_v2_and_get_ip("02:cc:00:00:00:01", ip, sizeof ip), 0);
    // This candidate came without mesh_ver. The dump in BusActions shows such an entry as version
    // 4, not 2.
    EXPECT_EQ(cap_check_cur_node_is_mesh_v2_and_get_ip("02:CC:00:00:00:04", ip, sizeof ip), 0);
}

TEST_F(RelistOnCap, ThirtyThirdCandidateIsDropped) {
    std::string items;
    for (int i = 0; i < 33; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02:CC:00:00:00:%02X", i);
        // Each SSID differs, so nothing merges, and the rssi runs from -40 to -72 without reaching
        // the 0 that would drop an item.
        items += (i ? "," : "") + item(mac, -40 - i, "ssid-" + std::to_string(i));
    }
    // The -1 reports the full list, not a rejected answer: the first 32 candidates stay in the
    // order they came.
    EXPECT_EQ(cap_handle_relist_response(answer("192.168.10.2", items).c_str()), -1);
    EXPECT_EQ(g_relist.num, 32);
    EXPECT_STREQ(g_relist.list[31].ssid, "ssid-31");
}

TEST_F(RelistOnCap, BusActions) {
    // Filled before serve(), so that the list is not changed here while the server thread may read
    // it.
    cap_handle_relist_response(answer("192.168.10.2", item("02:CC:00:00:00:01", -70, "cand")).c_str());
    // One used node that is scanning is enough for scan_status to answer 1.
    hws[2].used = 1;
    hws[2].scan_status = 1;
    ASSERT_TRUE(n.serve());
    EXPECT_EQ(n.call("relist", R"({"action":"dump"})"),
              R"({"list":[{"mac":"02:CC:00:00:00:01","ssid":"cand","model":"M","obssid":"00:00:00:00:00:00",)"
              R"("rssi":-70,"mesh_ver":4,"ip":"192.168.10.2"}]})");
    EXPECT_EQ(n.call("relist", R"({"action":"scan_status"})"), R"({"scan_status":1})");
    // An update empties the list at once and asks all REs again, so the next dump is empty until
    // answers arrive.
    EXPECT_EQ(n.call("relist", R"({"action":"update"})"), R"({"ret":1})");
    EXPECT_EQ(n.call("relist", R"({"action":"dump"})"), R"({"list":[]})");
    // The product is read on the loop thread: changed while none runs.
    n.stop_serving();
    cfg.product = 1;
    ASSERT_TRUE(n.serve());
    EXPECT_EQ(n.call("relist", R"({"action":"update"})"), R"({"ret":1})");
    EXPECT_EQ(n.call("relist", R"({"action":"other"})"), R"({"ret":-1})");
    EXPECT_EQ(n.call("relist", R"({})"), R"({"ret":-1})");
    n.stop_serving();
    // Only the two updates publish. The unknown action and the missing one just return -1.
    ASSERT_EQ(n.out.outbox().size(), 2u);
    EXPECT_EQ(n.out.outbox()[0].topic, "RE/ALL");
    // The payload's form depends on the product: by default a string that holds JSON, with product
    // 1 an object that also asks for a scan.
    EXPECT_EQ(n.out.outbox()[0].payload, R"({"method":"relist_request","payload":"{\"ip\":\"192.168.10.1\"}"})");
    EXPECT_EQ(n.out.outbox()[1].payload,
              R"({"method":"relist_request","payload":{"ip":"192.168.10.1","scan":1}})");
}

class RelistOnRe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        ASSERT_TRUE(n.start_objects());
        mqtt_test::reset_as_re();
        cfg.mesh_version = 4;
        strcpy(cfg.lan_gateway, "192.168.10.1");
        // The active scan: the test's scan file becomes the result.
        n.root.script("/usr/sbin/mesh_connect.sh",
                      test::sysroot::recorder("mesh_connect.sh") + "cp \"$VN_SYSROOT/scan.txt\" \"$VN_SYSROOT/tmp/active_scan_relist\"\n");
    }
    // The payload is inserted as raw JSON, so a caller can send either a string or an object. The
    // loop runs until idle to let a scan on a worker finish before the outbox is read.
    void request(const std::string &payload) {
        const std::string data = R"({"method":"relist_request","payload":)" + payload + "}";
        mqtt_dispatch(app_features(), n.out.client(), data.c_str(), int(data.size()));
        ASSERT_TRUE(n.loop_env.run_until_idle());
    }
    // The methods sent, in order, with the scan state of each report.
    std::string sent() const {
        std::string out;
        for (const sync_test::sent &s : n.out.outbox()) {
            out += json_string_member(s.payload, "method");
            // The pattern has plain quotes, so it finds scan_status in a payload sent as an
            // object, not in one sent as an escaped string.
            if (s.payload.find("\"scan_status\":1") != std::string::npos)
                out += ":1";
            else if (s.payload.find("\"scan_status\":0") != std::string::npos)
                out += ":0";
            out += " ";
        }
        return out;
    }
    mesh_test::node n;
};

TEST_F(RelistOnRe, DiscoveryListAnswersAndAnOlderCandidateIsScanned) {
    // The third candidate has no usable MAC and must be missing from the answer.
    n.root.write("/sim/objects/orvane-discovery/relist.json",
                 R"({"relist":[{"mac":"02:CC:00:00:00:01","rssi":-60,"ssid":"a","model":"M","obssid":"02:DD:00:00:00:01"},)"
                 R"({"mac":"02:CC:00:00:00:02","rssi":-61,"ssid":"b","model":"M","mesh_ver":2},{"mac":"x","ssid":"c"}]})");
    // The one candidate with mesh_ver 2 is what sets off the active scan; a list with version 4
    // alone does not.
    n.root.write("/sim/objects/orvane-discovery/status.json", R"({"relist":[{"mesh_ver":4},{"mesh_ver":2}]})");
    std::string scan;
    // Twenty lines of 104 or 105 characters give about 2,090 in all, so the answer is long enough
    // to show a result cut short.
    for (int i = 0; i < 20; ++i) {
        char line[160];
        snprintf(line, sizeof line,
                 "mac=02:EE:00:00:00:%02X, ssid=scan-%d, model=M2, channel=36, rssi=-%d, obssid=00:00:00:00:00:00, version=2\n",
                 i, i, 50 + i);
        scan += line;
    }
    n.root.write("/scan.txt", scan);
    // The product of this RE is "ap": the request's "scan" is read.
    request(R"("{\"ip\":\"192.168.10.1\",\"scan\":1}")");
    // The discovery list goes out first, before the scan. The scanned list is sent between the two
    // state reports, which makes it the third message.
    EXPECT_EQ(sent(), "relist_response get_re_scan_status:1 relist_response get_re_scan_status:0 ");
    const std::string first = json_string_member(n.out.outbox()[0].payload, "payload");
    // A candidate without mesh_ver is reported as version 0, and one without an obssid leaves that
    // member out.
    EXPECT_EQ(first, R"({"ipaddr":"192.168.10.2","relist":[)"
                     R"({"mac":"02:CC:00:00:00:01","rssi":-60,"ssid":"a","model":"M","obssid":"02:DD:00:00:00:01","mesh_ver":0},)"
                     R"({"mac":"02:CC:00:00:00:02","rssi":-61,"ssid":"b","model":"M","mesh_ver":2}]})");
    // The whole scan, valid JSON, every line.
    msg::json_ptr scanned = msg::parse(json_string_member(n.out.outbox()[2].payload, "payload").c_str());
    ASSERT_TRUE(scanned);
    json_object *list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(scanned.get(), "relist", &list));
    EXPECT_EQ(json_object_array_length(list), 20u);
    EXPECT_EQ(n.root.calls("mesh_connect.sh"), "meshd_scan\n");
}

TEST_F(RelistOnRe, NoScanWithoutAskingOrWithoutAnOlderCandidate) {
    // With an empty list no relist_response is sent either, so any message seen here would come
    // from a scan.
    n.root.write("/sim/objects/orvane-discovery/relist.json", R"({"relist":[]})");
    n.root.write("/sim/objects/orvane-discovery/status.json", R"({"relist":[{"mesh_ver":4}]})");
    request(R"("{\"ip\":\"192.168.10.1\",\"scan\":1}")");
    cfg.product = 1;  // an "ac" RE reads no payload
    // Now an older candidate exists and the request says scan, so only the unread payload keeps
    // the scan from starting.
    n.root.write("/sim/objects/orvane-discovery/status.json", R"({"relist":[{"mesh_ver":2}]})");
    request(R"({"ip":"192.168.10.1","scan":1})");
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(n.root.calls("mesh_connect.sh"), "");
}

TEST_F(RelistOnRe, NoFreeWorkerSendsNoScanStatus) {
    n.root.write("/sim/objects/orvane-discovery/relist.json", R"({"relist":[]})");
    n.root.write("/sim/objects/orvane-discovery/status.json", R"({"relist":[{"mesh_ver":2}]})");
    std::vector<worker *> taken;
    // Empties the pool, so that the request's own worker_get() finds nothing.
    while (worker *w = worker_get())
        taken.push_back(w);
    const std::string data = R"({"method":"relist_request","payload":"{\"scan\":1}"})";
    mqtt_dispatch(app_features(), n.out.client(), data.c_str(), int(data.size()));
    for (worker *w : taken)
        worker_put(w);
    // The start report must not go out before a worker is held: with no scan running, nothing
    // would send the closing 0.
    EXPECT_EQ(sent(), "");
    EXPECT_NE(n.err.text().find("worker_get() error"), std::string::npos);
}

TEST_F(RelistOnRe, ScanThatFailsStillEndsItsScanStatus) {
    n.root.write("/sim/objects/orvane-discovery/relist.json", R"({"relist":[]})");
    n.root.write("/sim/objects/orvane-discovery/status.json", R"({"relist":[{"mesh_ver":2}]})");
    // Without the execute permission the script cannot be started. The state must still return to
    // 0, and no second list is sent.
    n.root.write("/usr/sbin/mesh_connect.sh", "not a program", 0644);
    request(R"("{\"scan\":1}")");
    EXPECT_EQ(sent(), "get_re_scan_status:1 get_re_scan_status:0 ");
}

}  // namespace
