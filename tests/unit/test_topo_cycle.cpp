// The collection cycle: answers on both sides, the join step, the watchdog
// armed by a description, the offline check and its freed slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/features.h"
#include "config/config.h"
#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "mqtt/feature.h"
#include "mqtt/feature_hub.h"
#include "platform/loop.h"
#include "sync/description_reconcile.h"
#include "topo/announced_mac.h"
#include "topo/topo_answer.h"
#include "topo/topo_info.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_topo_support.h"

namespace {

using mqtt_test::log_capture;
using topo_test::node;

const node cap_node{"CA:00:00:00:00:01", "CA:00:00:00:00:05", "CAP", "", "CA:00:00:00:00:02", "", ""};
// Its uplink is the CAP's LAN MAC, so a calculation can place this RE directly under the CAP.
const node re_node{"RE:00:00:00:00:01", "RE:00:00:00:00:05", "wired", "CA:00:00:00:00:01", "RE:00:00:00:00:02", "", ""};

// Global because the join step is a plain function pointer and cannot carry a fixture; SetUp
// empties it for each test.
std::vector<std::string> joined;
// The mark is added only if slot 0 already holds the current cycle's number, so it shows the order
// of storing and joining for an answer from the RE in slot 0.
void record_join(const topo_answer_event &e) {
    // The answer is already stored when the step runs.
    joined.push_back(std::string(e.topo_info_text) +
                     (hws[0].magic == static_cast<uint32_t>(topo_run.topo_magic) ? "|stored" : ""));
}
// All other hooks are left empty, so with this list in the hub an answer triggers nothing but the
// recording.
constexpr feature join_recorder{"join_recorder", {}, {}, nullptr, nullptr, nullptr,
                                nullptr,         nullptr, nullptr, record_join};
const feature *const recorder_list[] = {&join_recorder};

// The topology text travels as a string inside the JSON, so its quotes are escaped: {"a":1}
// becomes {\"a\":1}. Backslashes are not escaped, so the text passed in must not contain any.
std::string answer(const std::string &ip, int magic, const std::string &text) {
    std::string quoted;
    for (char c : text)
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\"ip\":\"" + ip + "\",\"magic\":" + std::to_string(magic) + ",\"topo_info\":\"" + quoted + "\"}";
}

// Plays the CAP through a collection cycle: a request draws a number, answers carrying it fill the
// slots, and the last one starts the calculation. Tests set the slots directly and read the result
// from the outbox, the slots and mesh_topo.
class TopoCycle : public ::testing::Test {
protected:
    void SetUp() override {
        topo_test::reset_as_cap();
        cfg.support_new_topo = 1;
        hw_channel_index = -1;
        joined.clear();
        topo_test::install_topo_scripts(root, cap_node.text());
    }
    // The feature list and the node slots are global and outlive the fixture, so both are put back
    // for the next test.
    void TearDown() override {
        feature_hub_set(app_features());
        memset(hws, 0, sizeof hws);
    }
    // The slot is online as of now but has no cycle number, so it counts as an RE whose answer is
    // still awaited.
    void use(int slot, const char *ip) {
        hws[slot].used = 1;
        copy_text(hws[slot].ip, ip);
        hws[slot].last_seen = static_cast<uint64_t>(timestamp_sec());
    }
    // A finished calculation hands its table on with this message, so the count tells how many
    // calculations have led to a hand-over.
    int sync_requests() const {
        int n = 0;
        for (const sync_test::sent &s : pub.outbox())
            n += sync_test::json_string_member(s.payload, "method") == "topo_sync_request";
        return n;
    }

    test::sysroot root;
    test::path_prefix path{{root.path("/usr/bin")}};
    sync_test::publish_capture pub;
};

// The number becomes the table's version once the cycle completes. It must therefore differ from
// 0, which stands for no topology, and from the current 77, or the new table could not be told
// from the old one.
TEST_F(TopoCycle, RequestDrawsANewNumberAndClearsTheMarkers) {
    use(0, "192.168.10.2");
    hws[0].magic = 9;
    mesh_topo.topo_version = 77;
    EXPECT_EQ(mqtt_publish_topo_info_request(pub.client()), 1);
    EXPECT_NE(topo_run.topo_magic, 0);
    EXPECT_NE(topo_run.topo_magic, 77);
    // With its old number 9 cleared, the slot cannot pass for one that has already answered the
    // new cycle.
    EXPECT_EQ(hws[0].magic, 0u);
    EXPECT_EQ(hws[0].topo.hop, 255u);
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_info_request"),
              std::vector<std::string>{"{\"magic\":" + std::to_string(topo_run.topo_magic) + "}"});
    EXPECT_EQ(pub.outbox().at(0).topic, "RE/ALL");
}

// Two slots are in use, so the cycle ends only when both hold 55. The first answer leaves slot 1
// open, the one with 54 does not count, and the third closes the cycle.
TEST_F(TopoCycle, TheLastAnswerOfTheCycleCalculatesAfterTheJoinStep) {
    feature_hub_set(recorder_list);
    use(0, "192.168.10.2");
    use(1, "192.168.10.3");
    topo_run.topo_magic = 55;
    mesh_topo.topo_state = 1;
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.2", 55, re_node.text()).c_str()), 0);
    EXPECT_EQ(sync_requests(), 0);
    // An answer to an older cycle is stored but completes nothing.
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.3", 54, re_node.text()).c_str()), 0);
    EXPECT_EQ(sync_requests(), 0);
    EXPECT_EQ(hws[1].magic, 54u);
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.3", 55, re_node.text()).c_str()), 0);
    EXPECT_EQ(sync_requests(), 1);
    EXPECT_EQ(mesh_topo.topo_state, 0);
    EXPECT_EQ(mesh_topo.topo_version, 55);
    EXPECT_STREQ(hws[0].topo.lan_mac, "RE:00:00:00:00:01");
    // The join step ran for each of the three answers, including the one for the older cycle,
    // since that one was stored too.
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0], re_node.text() + "|stored");
    // From an address in no slot: nothing stored, but all slots carry the number.
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.9", 55, "x").c_str()), 0);
    // The check for completion looks at the slots and not at the sender. Both still hold 55, so
    // this answer sets off a second calculation.
    EXPECT_EQ(sync_requests(), 2);
}

// An answer must name the LAN MAC its sender announced on connecting; one
// that names another counts as no answer, and is logged once.
TEST_F(TopoCycle, AnAnswerNamingAnotherMacIsRefused) {
    use(0, "192.168.10.42");
    topo_run.topo_magic = 55;
    mesh_topo.topo_state = 1;
    announced_mac_note("192.168.10.42", "02:aa:00:00:00:42");
    log_capture log;
    // The refused answer comes twice, but the log line is expected once.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.42", 55, re_node.text()).c_str()), 0);
    EXPECT_EQ(log.count("topology answer of 192.168.10.42 refused: LAN MAC RE:00:00:00:00:01, it announced "
                        "02:aa:00:00:00:42"),
              1u);
    // The refusal comes before anything is stored, so the slot stays unanswered and the cycle
    // stays open.
    EXPECT_EQ(hws[0].magic, 0u);
    EXPECT_STREQ(hws[0].topo.lan_mac, "");
    EXPECT_EQ(sync_requests(), 0);
    // The announced MAC in other letter case is the same MAC.
    node own = re_node;
    own.lan_mac = "02:AA:00:00:00:42";
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.42", 55, own.text()).c_str()), 0);
    EXPECT_EQ(hws[0].magic, 55u);
    // This is the only slot in use, so its accepted answer completes the cycle at once.
    EXPECT_EQ(sync_requests(), 1);
}

// An RE the calculation left out (here: its parent is nowhere) reports
// version 0 at every description; that starts no new cycle, while a version
// 0 from an RE that was placed still does.
TEST_F(TopoCycle, AnReLeftOutStartsNoCycleForItsVersion0) {
    feature_context ctx{pub.client()};
    topo_feature.prepare(ctx);
    use(0, "192.168.10.2");
    use(1, "192.168.10.3");
    topo_run.topo_magic = 55;
    node orphan = re_node;
    orphan.lan_mac = "RE:00:00:00:00:09";
    // This MAC belongs to neither the CAP nor the other RE, so the orphan can find no parent.
    orphan.uplink = "RE:00:00:00:00:77";
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.2", 55, re_node.text()).c_str()), 0);
    EXPECT_EQ(cap_handle_topo_info_response(pub.client(), answer("192.168.10.3", 55, orphan.text()).c_str()), 0);
    // The version is set although one RE was left out. The rest depends on it: with version 0 on
    // the CAP too, the two descriptions below would not be told apart.
    ASSERT_EQ(mesh_topo.topo_version, 55);
    for (hw_node &n : hws) {
        n.chan_2g = 6;  // unchanged channels: only the version speaks
        n.chan_5g = 36;
    }
    // The calculation has already published, and only what the descriptions cause is to be
    // counted.
    pub.clear();
    const auto des = [](const char *ip) {
        return std::string(R"({"ip":")") + ip + R"(","mesh_version":2,"topo_version":0,"chan_2g":6,"chan_5g":36})";
    };
    des_result r;
    ASSERT_EQ(cap_whc_des(pub.client(), des("192.168.10.3").c_str(), &r), 0);
    EXPECT_EQ(r.topo, des_topo::left_out);
    EXPECT_EQ(mesh_topo.topo_state, 0);
    EXPECT_TRUE(topo_test::payloads_of(pub.outbox(), "topo_info_request").empty());
    ASSERT_EQ(cap_whc_des(pub.client(), des("192.168.10.2").c_str(), &r), 0);
    EXPECT_EQ(r.topo, des_topo::collect);
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_info_request").size(), 1u);
    topo_feature.stop();
}

// A field of the wrong type counts as missing, as the magic given as a string shows. The expected
// texts repeat the handler's messages letter for letter, including their spelling.
TEST_F(TopoCycle, UnusableAnswersAreRefused) {
    struct tc {
        const char *payload;
        const char *log;
    } cases[] = {
        {"nope", "topo_info_policy blobmsg_parse error\n"},
        {R"({"magic":1,"topo_info":"{}"})", "Parse failed:no ip\n"},
        {R"({"ip":"192.168.10.2","topo_info":"{}"})", "Parse failed:no magic\n"},
        {R"({"ip":"192.168.10.2","magic":"1","topo_info":"{}"})", "Parse failed:no magic\n"},
        {R"({"ip":"192.168.10.2","magic":1})", "Parese failed:no topo_info\n"},
    };
    // The address has a slot, so an answer accepted by mistake would leave its number there and
    // fail the check after the loop.
    use(0, "192.168.10.2");
    for (const tc &c : cases) {
        log_capture log;
        EXPECT_EQ(cap_handle_topo_info_response(pub.client(), c.payload), -1) << c.payload;
        EXPECT_EQ(log.count(c.log), 1u) << c.payload;
    }
    EXPECT_EQ(hws[0].magic, 0u);
    EXPECT_TRUE(pub.outbox().empty());
}

// A valid address gets the response on its own topic, and a second message follows. An invalid one
// would end up inside a topic name, so it gets no response; only the message to all REs goes out,
// and the result is still 0.
TEST_F(TopoCycle, TopoChangedResponseGoesOnlyToADottedAddress) {
    EXPECT_EQ(cap_handle_topo_changed_request(pub.client(), R"({"ip":"192.168.10.7"})"), 0);
    ASSERT_EQ(pub.outbox().size(), 2u);
    EXPECT_EQ(pub.outbox()[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_changed_response"), std::vector<std::string>{"payload"});
    pub.clear();
    log_capture log;
    EXPECT_EQ(cap_handle_topo_changed_request(pub.client(), R"({"ip":"#/../x"})"), 0);
    EXPECT_EQ(log.count("inet_pton error, ip=#/../x"), 1u);
    ASSERT_EQ(pub.outbox().size(), 1u);
    EXPECT_EQ(pub.outbox()[0].topic, "RE/ALL");
    // An address that is not a string, or a payload that is not an object, ends the handler with
    // -1.
    EXPECT_EQ(cap_handle_topo_changed_request(pub.client(), R"({"ip":5})"), -1);
    EXPECT_EQ(cap_handle_topo_changed_request(pub.client(), "[]"), -1);
}

TEST_F(TopoCycle, AnReAnswersWithItsOwnTextOnly) {
    // Wipes the CAP role set by the fixture. The RE addresses its answer to its gateway, which is
    // why the topic below is built from lan_gateway and not from the RE's own address.
    cfg = node_config{};
    cfg.is_whc_re = 1;
    cfg.mesh_version = 2;
    strcpy(cfg.lan_ip, "192.168.10.2");
    strcpy(cfg.lan_gateway, "192.168.10.1");
    root.write("/sim/data/topo_text", re_node.text() + "\n");
    re_handle_topo_info_request(pub.client(), R"({"magic":31})");
    EXPECT_EQ(topo_run.last_topo_magic, 31);
    ASSERT_EQ(pub.outbox().size(), 1u);
    EXPECT_EQ(pub.outbox()[0].topic, "CAP/192.168.10.1");
    const std::string p = topo_test::payloads_of(pub.outbox(), "topo_info_response").at(0);
    EXPECT_NE(p.find("\"ip\":\"192.168.10.2\""), std::string::npos);
    EXPECT_NE(p.find("\"magic\":31"), std::string::npos);
    // The RE also parses the text it sends and keeps the result as its own topology.
    EXPECT_STREQ(local_topo.bssid_2g, "RE:00:00:00:00:02");

    pub.clear();
    // This text lacks the other fields, so it is logged and not sent. The request's number is
    // noted all the same, as the 32 below shows.
    root.write("/sim/data/topo_text", "{\"lan_mac\":\"x\"}");
    log_capture log;
    re_handle_topo_info_request(pub.client(), R"({"magic":32})");
    EXPECT_TRUE(pub.outbox().empty());
    EXPECT_EQ(topo_run.last_topo_magic, 32);
    EXPECT_EQ(log.count("jsonbuf = {\"lan_mac\":\"x\"}"), 1u);
    re_handle_topo_info_request(pub.client(), R"({"ip":"x"})");
    EXPECT_EQ(log.count("Parse failed:no magic"), 1u);
}

// The limit is 60 seconds: an age of 60 is still online, 61 is not. Of three nodes one remains, so
// the count written to the file is 1.
TEST_F(TopoCycle, OfflineCheckBoundsAndCounts) {
    const uint64_t now = static_cast<uint64_t>(timestamp_sec());
    use(0, "192.168.10.2");
    use(1, "192.168.10.3");
    use(2, "192.168.10.4");
    hws[0].last_seen = now - 60;
    hws[1].last_seen = now - 61;
    hws[2].last_seen = now + 3600;  // in the future: stale as well
    // The index points at slot 1, which is about to be freed, and has to fall back to -1 rather
    // than refer to an empty slot.
    hw_channel_index = 1;
    log_capture log;
    topo_valid_check(pub.client());
    EXPECT_EQ(hws[0].used, 1);
    EXPECT_EQ(hws[1].used, 0);
    EXPECT_EQ(hws[2].used, 0);
    EXPECT_EQ(hw_channel_index, -1);
    EXPECT_EQ(log.count("Node[1] 192.168.10.3 offline!\n"), 1u);
    EXPECT_EQ(log.count("Offline node is found, to do mqtt_publish_topo_info_request!\n"), 1u);
    // Going through c_str() compares only up to the first zero byte, should the file hold one
    // after the digits.
    EXPECT_EQ(std::string(root.read("/tmp/log/re_count").c_str()), "1");
    EXPECT_EQ(sync_requests(), 1);
    // Two nodes went offline in the same check, yet only one new cycle is requested for both.
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_info_request").size(), 1u);
}

// Every slot is taken by a different address, so a newcomer gets index -1. After the check has
// freed the stale slots, the same description is given slot 0.
TEST_F(TopoCycle, ATableOfStaleMadeUpEntriesAdmitsARealNewcomer) {
    const uint64_t stale = static_cast<uint64_t>(timestamp_sec()) - 61;
    for (int i = 0; i < hw_node_max; ++i) {
        use(i, ("10.9.9." + std::to_string(i)).c_str());
        hws[i].last_seen = stale;
        // Filled with leftovers on purpose: the newcomer in this slot must not inherit the cycle
        // number, the name or the parent of the node before it.
        hws[i].magic = 99;
        strcpy(hws[i].topo.router_name, "made-up");
        strcpy(hws[i].topo.upnode, "made-up");
    }
    des_result before;
    const std::string des = R"({"ip":"192.168.10.2","mesh_version":1})";
    cap_whc_des(pub.client(), des.c_str(), &before);
    EXPECT_EQ(before.index, -1);
    topo_valid_check(pub.client());
    EXPECT_EQ(std::string(root.read("/tmp/log/re_count").c_str()), "0");
    des_result after;
    cap_whc_des(pub.client(), des.c_str(), &after);
    ASSERT_EQ(after.index, 0);
    EXPECT_TRUE(after.is_new);
    EXPECT_EQ(hws[0].magic, 0u);
    EXPECT_STREQ(hws[0].topo.router_name, "");
    EXPECT_STREQ(hws[0].topo.upnode, "");
    // 255 marks a node without an entry in the table, which holds until a calculation places it.
    EXPECT_EQ(hws[0].topo.first_entry, 255);
}

// The version in the description decides what follows. With 0 on both sides the CAP starts
// collecting; with 8 here and 7 there it has a table to offer and sends that instead.
TEST_F(TopoCycle, ADescriptionThatStartsACycleArmsTheWatchdog) {
    loop::init();
    feature_context ctx{pub.client()};
    topo_feature.prepare(ctx);
    mesh_topo.topo_version = 0;
    const std::string des = R"({"ip":"192.168.10.2","mesh_version":2,"topo_version":0,"chan_2g":6,"chan_5g":36})";
    des_result r;
    ASSERT_EQ(cap_whc_des(pub.client(), des.c_str(), &r), 0);
    EXPECT_EQ(r.topo, des_topo::collect);
    EXPECT_EQ(mesh_topo.topo_state, 1);
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_info_request").size(), 1u);
    // The RE never answers: the watchdog gives the cycle up.
    {
        // The guard bounds the wait. If it has not fired, the loop ended because the watchdog set
        // the state back to 0.
        test::loop_guard guard;
        test::poll_until idle([] { return mesh_topo.topo_state == 0; });
        loop::run();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(mesh_topo.topo_state, 0);
    // Both versions known and different: the table goes to that RE alone.
    pub.clear();
    mesh_topo.topo_version = 8;
    const std::string known = R"({"ip":"192.168.10.2","mesh_version":2,"topo_version":7,"chan_2g":6,"chan_5g":36})";
    ASSERT_EQ(cap_whc_des(pub.client(), known.c_str(), &r), 0);
    EXPECT_EQ(r.topo, des_topo::sync_request);
    // A single message means that no new collection was started beside the table.
    ASSERT_EQ(pub.outbox().size(), 1u);
    EXPECT_EQ(pub.outbox()[0].topic, "RE/192.168.10.2");
    // The feature is stopped before the loop is taken down, since its watchdog runs on that loop.
    topo_feature.stop();
    loop::done();
}

}  // namespace
