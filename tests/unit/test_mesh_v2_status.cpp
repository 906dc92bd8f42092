// The older generation's join status: accepted file names, the traffic
// daemon's count, the CAP's query and the two handlers of the exchange.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "mesh/mesh_v2_status.h"
#include "mesh/relist.h"
#include "tests/unit/test_mesh_support.h"

namespace {

using sync_test::json_string_member;

// In these cases an accepted name is "/tmp/", twelve hex digits in upper case and "-status", with
// nothing after it. Each refused text breaks one part: the folder, the letter case, the digit
// count (eleven), the ending, or a G among the digits. Empty and null are refused too.
TEST(MeshV2StatusFile, OnlyTheStatusFileForm) {
    EXPECT_TRUE(mesh_v2_status_file_ok("/tmp/02CC00000001-status"));
    for (const char *bad : {"/tmp/../etc/x", "/tmp/02cc00000001-status", "/tmp/02CC0000000-status",
                            "/tmp/02CC00000001-statusx", "/var/02CC00000001-status", "/tmp/02CC0000000G-status", ""})
        EXPECT_FALSE(mesh_v2_status_file_ok(bad)) << bad;
    EXPECT_FALSE(mesh_v2_status_file_ok(nullptr));
}

TEST(MeshV2StatusCount, WholeWordsAnyCase) {
    // The first address stands in lower case on a line of its own; the second has an x before it,
    // so it is part of a longer word.
    const std::string hosts = "{\n\t\"hw\": {\n\t\t\"02:cc:00:00:00:01\": {\n\t\t\t\"ip\": \"1.2.3.4\"\n"
                              "\t\t},\n\t\t\"x02:CC:00:00:00:02\": {}\n\t}\n}";
    EXPECT_EQ(count_word_lines(hosts, "02:CC:00:00:00:01"), 1);
    EXPECT_EQ(count_word_lines(hosts, "02:CC:00:00:00:02"), 0);
    // One digit short of the first address: the text occurs, but a 1 follows it, so it is no whole
    // word.
    EXPECT_EQ(count_word_lines(hosts, "02:CC:00:00:00:0"), 0);
    // An empty word matches no line, not every line.
    EXPECT_EQ(count_word_lines(hosts, ""), 0);
}

class MeshV2Status : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.bus.ready());
        ASSERT_TRUE(n.start_objects());
        g_relist.num = 2;
        g_relist.list[0] = relist_entry{"02:CC:00:00:00:01", -50, "old", "", "00:00:00:00:00:00", 2, "192.168.10.7"};
        g_relist.list[1] = relist_entry{"02:CC:00:00:00:04", -50, "new", "", "00:00:00:00:00:00", 4, "192.168.10.7"};
    }
    mesh_test::node n;
};

TEST_F(MeshV2Status, CapAnswersFromTrafficdOrAsksTheRe) {
    cfg.is_whc_cap = 1;
    ASSERT_TRUE(n.serve());
    // hw.json does not exist yet, so nothing is counted for this listed MAC and the answer is 1.
    EXPECT_EQ(n.call("mesh_v2_status", R"({"mac":"02:CC:00:00:00:01"})"), R"({"ret":1})");
    EXPECT_EQ(n.call("mesh_v2_status", R"({"mac":"02:CC:00:00:00:04"})"), R"({"ret":-1})");
    EXPECT_EQ(n.call("mesh_v2_status", R"({"mac":"02:CC:00:00:00:09"})"), R"({"ret":-1})");
    EXPECT_EQ(n.call("mesh_v2_status", R"({})"), R"({"ret":-1})");
    // The key is in lower case while the query is in upper case; the match ignores case, so ret
    // turns to 0 and the status file gets "success".
    n.root.write("/sim/objects/trafficd/hw.json", R"({"hw":{"02:cc:00:00:00:01":{"ip":"192.168.10.50"}}})");
    EXPECT_EQ(n.call("mesh_v2_status", R"({"mac":"02:CC:00:00:00:01"})"), R"({"ret":0})");
    n.stop_serving();
    EXPECT_EQ(n.file("/tmp/02CC00000001-status"), "success\n");
    // Five calls leave one message, and it names the file of the first MAC, so the three calls
    // answered with -1 sent nothing. The file name is the MAC without its colons.
    ASSERT_EQ(n.out.outbox().size(), 1u);
    EXPECT_EQ(n.out.outbox()[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(json_string_member(n.out.outbox()[0].payload, "method"), "mesh_v2_status_req");
    EXPECT_EQ(json_string_member(n.out.outbox()[0].payload, "payload"), R"({"file":"/tmp/02CC00000001-status"})");
}

TEST_F(MeshV2Status, ReSendsTheFirstLineOfANamedStatusFile) {
    mqtt_test::reset_as_re();
    strcpy(cfg.lan_gateway, "192.168.10.1");
    // The line is 70 characters long but 62 arrive in the reply, and the second line must not
    // appear at all.
    n.root.write("/tmp/02CC00000001-status", std::string(70, 'w') + "\nsecond line\n");
    // Four requests give one reply. A path of another form, a well-formed name without a file and
    // a text that is no JSON are each dropped without an answer.
    re_handle_cap_mesh_v2_status_request(n.out.client(), R"({"file":"/tmp/02CC00000001-status"})");
    re_handle_cap_mesh_v2_status_request(n.out.client(), R"({"file":"/tmp/../etc/passwd"})");
    re_handle_cap_mesh_v2_status_request(n.out.client(), R"({"file":"/tmp/02CC00000002-status"})");
    re_handle_cap_mesh_v2_status_request(n.out.client(), "not json");
    ASSERT_EQ(n.out.outbox().size(), 1u);
    EXPECT_EQ(n.out.outbox()[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(n.out.outbox()[0].payload, R"({"method":"meshv2_status_reply","payload":{"status":")" +
                                             std::string(62, 'w') + R"(","file":"\/tmp\/02CC00000001-status"}})");
    EXPECT_NE(n.err.text().find("resm: parse param failed !"), std::string::npos);
}

TEST_F(MeshV2Status, CapWritesOnlyStatusFiles) {
    // The reply carries no line end; the handler adds it when it writes the file.
    cap_handle_mesh_v2_status_reply(R"({"status":"joining","file":"/tmp/02CC00000001-status"})");
    EXPECT_EQ(n.file("/tmp/02CC00000001-status"), "joining\n");
    // The status is cut from 80 to 62 characters before the line end is added, the same limit as
    // on the sending side.
    cap_handle_mesh_v2_status_reply((R"({"status":")" + std::string(80, 'x') + R"(","file":"/tmp/02CC00000002-status"})").c_str());
    EXPECT_EQ(n.file("/tmp/02CC00000002-status"), std::string(62, 'x') + "\n");
    // This path would resolve to /etc/x, which is why that file is looked for below. The next
    // reply has a good file name but no status, and then no file is created either.
    cap_handle_mesh_v2_status_reply(R"({"status":"x","file":"/tmp/../etc/x"})");
    cap_handle_mesh_v2_status_reply(R"({"file":"/tmp/02CC00000003-status"})");
    EXPECT_EQ(n.file("/etc/x"), "<missing>");
    EXPECT_EQ(n.file("/tmp/02CC00000003-status"), "<missing>");
}

}  // namespace
