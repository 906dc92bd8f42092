// The CAP's calculation: placement, depths and hops, the table's order and
// bounds, and what follows a calculation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/topo_table.h"
#include "topo/topo_state.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "topo/topo_calc.h"
#include "topo/topo_info.h"
#include "topo/topo_left_out.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_topo_support.h"

namespace {

using mqtt_test::log_capture;
using topo_test::node;

// Nonzero, so a zeroed slot in hws does not carry this cycle's number, and a topo_version taken
// from it differs from the 0 that stands for no topology.
constexpr int magic = 4242;
// The two BSSIDs give the CAP two table entries, so the first RE's entries start at index 2 in the
// tests below.
const node cap_node{"CA:00:00:00:00:01", "CA:00:00:00:00:05", "CAP", "", "CA:00:00:00:00:02", "CA:00:00:00:00:03", ""};

class TopoCalc : public ::testing::Test {
protected:
    void SetUp() override {
        topo_test::reset_as_cap();
        topo_run.topo_magic = magic;
        topo_test::install_topo_scripts(root, cap_node.text());
    }
    void TearDown() override { memset(hws, 0, sizeof hws); }
    // An RE in slot that answered the cycle with n's text.
    void answer(int slot, const node &n, int with_magic = magic) {
        hw_node &h = hws[slot];
        h.used = 1;
        copy_text(h.ip, "192.168.10." + std::to_string(10 + slot));
        h.magic = static_cast<uint32_t>(with_magic);
        ASSERT_EQ(parse_topo_info(n.text().c_str(), &h.topo, 0), 0);
    }
    const topo_entry &head(int slot) const { return mesh_topo.neighbor_table[hws[slot].topo.first_entry]; }
    std::vector<int> walk() const {
        std::vector<int> seen;
        topo_walk_res([&seen](int slot, int) { seen.push_back(slot); });
        return seen;
    }

    test::sysroot root;
    test::path_prefix path{{root.path("/usr/bin")}};
    sync_test::publish_capture pub;
};

// The id must be two characters to keep the MAC shape. The backhaul BSSID starts in lower case and
// the LAN MAC in upper case, so parents named in the other case also test the matching.
node re(const std::string &id, const std::string &link, const std::string &uplink) {
    return node{"RE:00:00:00:" + id + ":01", "re:00:00:00:" + id + ":05", link, uplink,
                "RE:00:00:00:" + id + ":02", "RE:00:00:00:" + id + ":03", ""};
}

TEST_F(TopoCalc, WiredAndWirelessChildren) {
    const node a = re("0a", "wired", cap_node.lan_mac);
    // Wireless to a's backhaul BSSID, in other letter case.
    const node b = re("0b", "wireless", "RE:00:00:00:0A:05");
    answer(3, b);
    answer(1, a);
    log_capture log;
    calculate_topo(pub.client());
    EXPECT_EQ(hws[1].topo.hop, 0u);
    EXPECT_EQ(hws[3].topo.hop, 1u);
    EXPECT_EQ(head(1).real_hop, 1u);
    EXPECT_EQ(head(3).real_hop, 2u);
    EXPECT_EQ(head(1).child_count, 1);
    EXPECT_EQ(mesh_topo.neighbor_table[hws[1].topo.first_entry + head(1).child_offset].node_index, 3);
    EXPECT_EQ(topo_run.max_hop, 2);
    EXPECT_EQ(topo_run.local_hop, 0);
    EXPECT_EQ(mesh_topo.topo_version, magic);
    EXPECT_EQ(mesh_topo.topo_state, 0);
    EXPECT_STREQ(hws[3].topo.upnode, a.lan_mac.c_str());
    EXPECT_EQ(mesh_topo.neighbor_count, 6);
    EXPECT_EQ(mesh_topo.neighbor_node_count, 2);
    EXPECT_EQ(walk(), (std::vector<int>{1, 3}));
    EXPECT_EQ(log.count("CAP[CA:00:00:00:00:01]'s wired child RE:00:00:00:0a:01"), 1u);
    EXPECT_EQ(log.count("parent[RE:00:00:00:0a:01]'s wireless child RE:00:00:00:0b:01"), 1u);
    // The CAP's own entries first, as the table's head.
    EXPECT_EQ(mesh_topo.neighbor_table[0].node_index, -1);
    EXPECT_EQ(mesh_topo.neighbor_table[0].node_mark, 0);
    EXPECT_STREQ(mesh_topo.neighbor_table[0].bssid, "CA:00:00:00:00:02");
    EXPECT_EQ(mesh_topo.neighbor_table[1].band, 1);
    // Then the hand-over and the change script.
    EXPECT_EQ(topo_test::payloads_of(pub.outbox(), "topo_sync_request").size(), 1u);
    EXPECT_EQ(pub.outbox().at(0).topic, "RE/ALL");
    EXPECT_EQ(root.calls("topo_change.sh"), "\n");
    EXPECT_EQ(root.calls("collect_topo_info.sh"), "CAP\n");
}

TEST_F(TopoCalc, WrongAndLoopedParentsAreLeftOut) {
    struct tc {
        const char *what;
        std::vector<node> nodes;
        std::vector<int> placed;
    } cases[] = {
        {"uplink matches nothing", {re("01", "wired", "00:11:22:33:44:55")}, {}},
        {"two REs name each other",
         {re("01", "wireless", "re:00:00:00:02:05"), re("02", "wireless", "re:00:00:00:01:05")},
         {}},
        {"an empty uplink never matches an empty MAC", {re("01", "wired", "")}, {}},
        {"one placed, one under a missing parent",
         {re("01", "wired", cap_node.lan_mac), re("02", "wired", "RE:00:00:00:99:01")},
         {0}},
    };
    for (const tc &c : cases) {
        memset(hws, 0, sizeof hws);
        log_capture log;
        for (size_t i = 0; i < c.nodes.size(); ++i)
            answer(static_cast<int>(i), c.nodes[i]);
        calculate_topo(pub.client());
        EXPECT_EQ(walk(), c.placed) << c.what;
        EXPECT_EQ(log.count("topo info is wrong"), 1u) << c.what;
        EXPECT_EQ(mesh_topo.topo_version, magic) << c.what;
    }
}

TEST_F(TopoCalc, ASecondCalculationInTheCycleKeepsTheDeepLevels) {
    answer(0, re("01", "wired", cap_node.lan_mac));
    answer(1, re("02", "wireless", "re:00:00:00:01:05"));
    answer(2, re("03", "wired", "RE:00:00:00:02:01"));
    calculate_topo(pub.client());
    ASSERT_EQ(walk(), (std::vector<int>{0, 1, 2}));
    calculate_topo(pub.client());
    EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(topo_run.max_hop, 3);
    EXPECT_EQ(hws[2].topo.hop, 1u);
    EXPECT_EQ(head(2).real_hop, 3u);
    EXPECT_EQ(root.calls("topo_change.sh"), "\n\n");
}

TEST_F(TopoCalc, OnlyRespondersOfTheCycleCount) {
    answer(0, re("01", "wired", cap_node.lan_mac), magic - 1);
    log_capture log;
    calculate_topo(pub.client());
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(mesh_topo.topo_version, 0);
    EXPECT_EQ(log.count("re count is 0, set topo_version=0, trigger topo reuquest"), 1u);
    EXPECT_EQ(topo_run.max_hop, 0);
}

TEST_F(TopoCalc, ANodeWithoutUsableBssStillGetsAHead) {
    // Only a third-radio BSS, while the RE reported no second 5 GHz band.
    node n = re("01", "wired", cap_node.lan_mac);
    n.bssid_2g = n.bssid_5g = "";
    n.extra = topo_test::group("", "5gh", "RE:00:00:00:01:04");
    answer(0, n);
    hws[0].topo.has_5gh = 0;
    calculate_topo(pub.client());
    ASSERT_EQ(walk(), (std::vector<int>{0}));
    EXPECT_EQ(head(0).no_radio, 1);
    EXPECT_EQ(head(0).node_mark, topo_node_mark);
    EXPECT_EQ(mesh_topo.neighbor_count, 3);
    // Placeholders are never handed on.
    const std::string sent = topo_test::payloads_of(pub.outbox(), "topo_sync_request").at(0);
    size_t bssids = 0;
    for (size_t at = sent.find("\"bssid\""); at != std::string::npos; at = sent.find("\"bssid\"", at + 1))
        ++bssids;
    EXPECT_EQ(bssids, 2u);  // the CAP's two
}

TEST_F(TopoCalc, AFullTableStoresWholeNodesOnly) {
    // Each RE brings eight BSSes: the CAP's two and twelve REs fill 98
    // entries; the 13th RE and the ones below it do not fit.
    std::string all_groups;
    for (const char *pre : {"", "mlo_"})
        for (const char *suf : {"2g", "5g", "5gh", "6g"})
            all_groups += std::string(all_groups.empty() ? "" : ",") + topo_test::group(pre, suf, "X");
    for (int s = 0; s < 14; ++s) {
        node n = re(s < 10 ? "0" + std::to_string(s) : std::to_string(s), "wired", cap_node.lan_mac);
        n.bssid_2g = n.bssid_5g = "";
        n.extra = all_groups;
        if (s == 13)
            n.uplink = "RE:00:00:00:12:01";  // under a node that is left out
        answer(s, n);
    }
    log_capture log;
    calculate_topo(pub.client());
    EXPECT_EQ(mesh_topo.neighbor_count, 98);
    EXPECT_EQ(mesh_topo.neighbor_node_count, 12);
    EXPECT_EQ(walk().size(), 12u);
    EXPECT_EQ(log.count("left out of the topology until it changes: 192.168.10.22 RE:00:00:00:12:01 (table full), "
                        "192.168.10.23 RE:00:00:00:13:01 (no placed parent)"),
              1u);
    EXPECT_EQ(log.count("topo info is wrong"), 0u);
    EXPECT_EQ(mesh_topo.topo_version, magic);

    // Those left out hold their version 0 until the next calculation decides
    // again; the same result is not logged twice.
    EXPECT_TRUE(topo_left_out_holds(12, "192.168.10.22"));
    EXPECT_TRUE(topo_left_out_holds(13, "192.168.10.23"));
    EXPECT_FALSE(topo_left_out_holds(11, "192.168.10.21"));
    EXPECT_FALSE(topo_left_out_holds(12, "192.168.10.99"));  // another RE in the slot
    calculate_topo(pub.client());
    EXPECT_EQ(log.count("left out of the topology"), 1u);
    hws[13].used = 0;
    calculate_topo(pub.client());
    EXPECT_EQ(log.count("left out of the topology"), 2u);
    EXPECT_FALSE(topo_left_out_holds(13, "192.168.10.23"));
}

// Two REs naming each other as parent are left out, and an RE without a
// slot in the node table can never be placed: neither starts cycles.
TEST_F(TopoCalc, ALoopAndAnReWithoutSlotAreHeld) {
    answer(0, re("01", "wired", "RE:00:00:00:02:01"));
    answer(1, re("02", "wired", "RE:00:00:00:01:01"));
    answer(2, re("03", "wired", cap_node.lan_mac));
    log_capture log;
    calculate_topo(pub.client());
    EXPECT_EQ(walk(), (std::vector<int>{2}));
    EXPECT_EQ(log.count("(no placed parent), 192.168.10.11 RE:00:00:00:02:01 (no placed parent)"), 1u);
    EXPECT_TRUE(topo_left_out_holds(0, "192.168.10.10"));
    EXPECT_FALSE(topo_left_out_holds(2, "192.168.10.12"));
    EXPECT_TRUE(topo_left_out_holds(-1, "192.168.10.77"));
    EXPECT_TRUE(topo_left_out_holds(-1, "192.168.10.77"));
    EXPECT_EQ(log.count("192.168.10.77 has no slot in the node table, left out of the topology"), 1u);
    // A slot that did not answer the cycle is not held: a new cycle may place it.
    hws[0].magic = 1;
    calculate_topo(pub.client());
    EXPECT_FALSE(topo_left_out_holds(0, "192.168.10.10"));
    EXPECT_TRUE(topo_left_out_holds(1, "192.168.10.11"));
}

}  // namespace
