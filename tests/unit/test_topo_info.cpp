// Topology texts into records, band names, the cycle markers and the walk
// over the REs of the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/node_table.h"
#include "topo/topo_info.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_topo_support.h"

namespace {

using mqtt_test::log_capture;
using topo_test::group;

// The four keys that every text must have. With link type CAP neither snr nor eth_link_rate is
// required, so tests can add just the members they are about.
const std::string base = R"("lan_mac":"AA:00:00:00:00:01","link_type":"CAP","backhaul_ap_bssid_5g":"AA:00:00:00:00:05","uplink_mac":"")";

// Joins extra members to the base. An empty string adds no comma, which would break the JSON.
std::string text(const std::string &members) { return "{" + base + (members.empty() ? "" : "," + members) + "}"; }

class TopoInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // The parser reads cfg.product, so a product set by an earlier test must not carry over.
        mqtt_test::reset_log_and_cfg();
        rec = topo_info{};
    }
    topo_info rec{};
};

// The keys are checked in a fixed order and the first one missing is named: the second row also
// lacks the backhaul BSSID and the uplink, but the log speaks of lanmac alone. Text that is not
// JSON ends in the same message.
TEST_F(TopoInfo, FailuresNameTheMissingKeyAndKeepTheRecord) {
    struct tc {
        std::string text;
        const char *log;
    } cases[] = {
        {"not json", "Parse failed:no lanmac\n"},
        {R"({"link_type":"CAP"})", "Parse failed:no lanmac\n"},
        {R"({"lan_mac":"m","backhaul_ap_bssid_5g":"b","uplink_mac":"u"})", "Parse failed:no link_type\n"},
        {R"({"lan_mac":"m","link_type":"CAP","uplink_mac":"u"})", "Parse failed:no backhaul_ap_bssid_5g\n"},
        {R"({"lan_mac":"m","link_type":"CAP","backhaul_ap_bssid_5g":"b"})", "Parse failed:no uplink_mac\n"},
        {R"({"lan_mac":"m","link_type":"wireless","backhaul_ap_bssid_5g":"b","uplink_mac":"u"})",
         "Parse failed:no snr\n"},
        {R"({"lan_mac":"m","link_type":"wired","backhaul_ap_bssid_5g":"b","uplink_mac":"u"})",
         "Parse failed:no eth_link_rate\n"},
    };
    for (const tc &c : cases) {
        log_capture log;
        rec = topo_info{};
        // A marker in a field these texts do not set, showing that a failed parse does not wipe
        // the record.
        strcpy(rec.router_name, "kept");
        EXPECT_EQ(parse_topo_info(c.text.c_str(), &rec, 0), -1) << c.text;
        EXPECT_EQ(log.count(c.log), 1u) << c.text;
        EXPECT_STREQ(rec.router_name, "kept");
    }
    // A null text or a null record is refused with -1 before either is used.
    EXPECT_EQ(parse_topo_info(nullptr, &rec, 0), -1);
    EXPECT_EQ(parse_topo_info("{}", nullptr, 0), -1);
}

TEST_F(TopoInfo, LinkTypesAndWhatEachNeeds) {
    struct tc {
        const char *link;
        uint32_t code;
    } cases[] = {{"wired", 0}, {"wireless", 1}, {"CAP", 2}, {"mixed", 3}, {"Wireless", 4}, {"", 4}};
    // The comparison is exact, so "Wireless" and an empty text both fall to code 4. snr and the
    // rate are present in all rows, so wired and wireless parse too.
    for (const tc &c : cases) {
        const std::string t = R"({"lan_mac":"m","backhaul_ap_bssid_5g":"b","uplink_mac":"u","snr":30,"eth_link_rate":"1000","link_type":")" +
                              std::string(c.link) + "\"}";
        ASSERT_EQ(parse_topo_info(t.c_str(), &rec, 0), 0) << c.link;
        EXPECT_EQ(rec.link_type, c.code) << c.link;
    }
    // Codes other than wired and wireless need neither snr nor a rate.
    EXPECT_EQ(parse_topo_info(R"({"lan_mac":"m","backhaul_ap_bssid_5g":"b","uplink_mac":"u","link_type":"mixed"})", &rec, 0), 0);
    // "WIRED" is code 4 and not 0, so the missing eth_link_rate does not matter.
    EXPECT_EQ(parse_topo_info(R"({"lan_mac":"m","backhaul_ap_bssid_5g":"b","uplink_mac":"u","link_type":"WIRED"})", &rec, 0), 0);
}

TEST_F(TopoInfo, BandGroupsLandInTheirSlots) {
    const std::string t = text(group("", "2g", "B2") + "," + group("", "5g", "B5") + "," + group("", "6g", "B6") + "," +
                               group("mlo_", "5g", "M5"));
    ASSERT_EQ(parse_topo_info(t.c_str(), &rec, 0), 0);
    // The no_ fields are inverted: 0 means the group was present and complete, 1 that it is
    // absent. The width 80 and the nss of 2 are fixed values written by group().
    EXPECT_EQ(rec.no_2g, 0);
    EXPECT_STREQ(rec.bssid_2g, "B2");
    EXPECT_STREQ(rec.width_2g, "80");
    EXPECT_EQ(rec.nss_2g, 2u);
    EXPECT_STREQ(rec.bssid_5g, "B5");
    EXPECT_STREQ(rec.bssid_6g, "B6");
    EXPECT_EQ(rec.no_5gh, 1);
    // Nothing in the text describes a third radio, so besides no_5gh the has_5gh flag stays 0 as
    // well.
    EXPECT_EQ(rec.has_5gh, 0u);
    EXPECT_EQ(rec.no_mlo_2g, 1);
    EXPECT_EQ(rec.no_mlo_5g, 0);
    EXPECT_STREQ(rec.mlo_bssid_5g, "M5");
    EXPECT_EQ(rec.no_mlo_6g, 1);
}

TEST_F(TopoInfo, AChannelGivenAsTextMakesTheGroupAbsentAndKeepsItsFields) {
    strcpy(rec.bssid_2g, "OLD");
    std::string g = group("", "2g", "NEW", "Home", 6);
    // 14 is the length of "channel_2g":6 with its quotes, colon and digit. The same channel then
    // stands there as a string.
    g.replace(g.find("\"channel_2g\":6"), 14, "\"channel_2g\":\"6\"");
    ASSERT_EQ(parse_topo_info(text(g).c_str(), &rec, 0), 0);
    EXPECT_EQ(rec.no_2g, 1);
    // A group is taken whole or not at all: the new BSSID was readable, but one key of the wrong
    // type keeps it out of the record.
    EXPECT_STREQ(rec.bssid_2g, "OLD");
}

TEST_F(TopoInfo, AnAcProductDropsItsOwnMainBandsOnly) {
    // Product 1 is the AC device. The last argument of parse_topo_info says whether the text is
    // the node's own, and the bands are dropped just when it is 1.
    cfg.product = 1;
    const std::string t = text(group("", "2g", "B2") + "," + group("", "5g", "B5"));
    {
        log_capture log;
        ASSERT_EQ(parse_topo_info(t.c_str(), &rec, 1), 0);
        EXPECT_EQ(log.count("AC device, local 2g is disabled!\n"), 1u);
        EXPECT_EQ(log.count("AC device, local 5g is disabled!\n"), 1u);
    }
    EXPECT_EQ(rec.no_2g, 1);
    EXPECT_EQ(rec.no_5g, 1);
    // The same text read as another node's keeps both bands, so this device's product does not
    // affect what it stores about others.
    ASSERT_EQ(parse_topo_info(t.c_str(), &rec, 0), 0);
    EXPECT_EQ(rec.no_2g, 0);
    EXPECT_EQ(rec.no_5g, 0);
}

TEST_F(TopoInfo, ThirdRadioPrefersACompleteGameGroup) {
    // Both groups compete for the one set of 5gh fields, and the game group wins although a 5gh
    // group is there too.
    ASSERT_EQ(parse_topo_info(text(group("", "game", "G") + "," + group("", "5gh", "H")).c_str(), &rec, 0), 0);
    EXPECT_STREQ(rec.bssid_5gh, "G");
    EXPECT_EQ(rec.has_5gh, 1u);
    // Without a fresh record the G of the first parse could still be in bssid_5gh.
    rec = topo_info{};
    // A game BSSID on its own is not a complete group, so the parser falls back to the 5gh group.
    ASSERT_EQ(parse_topo_info(text(R"("bssid_game":"G",)" + group("", "5gh", "H")).c_str(), &rec, 0), 0);
    EXPECT_STREQ(rec.bssid_5gh, "H");
    EXPECT_EQ(rec.no_5gh, 0);
}

TEST_F(TopoInfo, DualBandMessageOnlyWithoutSixGigahertz) {
    const char *dual = "Topo info don't include 5gh or 6g, dual-band device!\n";
    {
        log_capture log;
        parse_topo_info(text("").c_str(), &rec, 0);
        EXPECT_EQ(log.count(dual), 1u);
    }
    log_capture log;
    parse_topo_info(text(group("", "6g", "B6")).c_str(), &rec, 0);
    EXPECT_EQ(log.count(dual), 0u);
}

TEST_F(TopoInfo, OptionalKeysAndCutTexts) {
    const std::string name(70, 'n');
    // The name is cut to 63 characters, leaving room for the ending zero. supp_new_topo must be an
    // integer: true is not one and gives 0, while 3 gives 1.
    ASSERT_EQ(parse_topo_info(text("\"router_name\":\"" + name + "\",\"supp_new_topo\":true,\"ap_mlo\":\"mlo0\"").c_str(), &rec, 0), 0);
    EXPECT_EQ(std::string(rec.router_name), name.substr(0, 63));
    EXPECT_EQ(rec.supp_new_topo, 0);
    EXPECT_STREQ(rec.ap_mlo, "mlo0");
    ASSERT_EQ(parse_topo_info(text("\"supp_new_topo\":3").c_str(), &rec, 0), 0);
    EXPECT_EQ(rec.supp_new_topo, 1);
    EXPECT_STREQ(rec.router_name, name.substr(0, 63).c_str());  // kept when absent
}

TEST(TopoBand, Names) {
    EXPECT_STREQ(band2str(0), "2g");
    EXPECT_STREQ(band2str(1), "5g");
    EXPECT_STREQ(band2str(2), "5g2");
    EXPECT_STREQ(band2str(3), "6g");
    // Numbers above 3 have no name and yield a null pointer, so a caller has to check before using
    // the result as text.
    EXPECT_EQ(band2str(4), nullptr);
    EXPECT_EQ(band2str(255), nullptr);
}

TEST(TopoMarkers, ClearTouchesUsedSlotsOnly) {
    memset(hws, 0, sizeof hws);
    // All slots get the same values whether used or not, so a change shows which ones the clearing
    // reached.
    for (hw_node &n : hws) {
        n.magic = 7;
        n.topo.hop = 3;
    }
    hws[0].used = hws[5].used = 1;
    clear_hws_magic_and_hop();
    for (int i = 0; i < hw_node_max; ++i) {
        // Free slots keep 7 and 3, while used ones get magic 0 and hop 255, the value for not
        // placed.
        const bool used = i == 0 || i == 5;
        EXPECT_EQ(hws[i].magic, used ? 0u : 7u) << i;
        EXPECT_EQ(hws[i].topo.hop, used ? 255u : 3u) << i;
    }
    // There is no fixture here to tidy up, and hws is shared with the other tests.
    memset(hws, 0, sizeof hws);
}

TEST(TopoWalk, VisitsReHeadsInOrderAndSkipsBadIndexes) {
    mqtt_test::reset_log_and_cfg();
    memset(hws, 0, sizeof hws);
    hws[2].used = hws[4].used = hws[6].used = 1;
    auto head = [](int i, int slot) {
        mesh_topo.neighbor_table[i].node_mark = topo_node_mark;
        mesh_topo.neighbor_table[i].node_index = slot;
    };
    // The CAP's two entries, then REs in slots 4, 2, a head outside the
    // slots, one naming a free slot, and one past neighbor_node_count.
    head(2, 4);
    head(4, 2);
    head(5, 40);
    head(6, 9);
    head(7, 6);
    head(50, 6);  // past neighbor_count
    mesh_topo.neighbor_count = 9;
    mesh_topo.neighbor_node_count = 4;
    std::vector<int> seen;
    topo_walk_res([&seen](int slot, int) { seen.push_back(slot); });
    EXPECT_EQ(seen, (std::vector<int>{4, 2}));
    mesh_topo.neighbor_node_count = 10;
    seen.clear();
    topo_walk_res([&seen](int slot, int) { seen.push_back(slot); });
    EXPECT_EQ(seen, (std::vector<int>{4, 2, 6}));
    memset(hws, 0, sizeof hws);
}

TEST(TopoMac, CaseBlindAndEmptyMatchesNothing) {
    EXPECT_TRUE(topo_mac_equal("aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"));
    // If two empty texts were equal, an RE without an uplink would match any node without a MAC.
    EXPECT_FALSE(topo_mac_equal("", ""));
    EXPECT_FALSE(topo_mac_equal("aa", nullptr));
    EXPECT_FALSE(topo_mac_equal("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:fe"));
}

}  // namespace
