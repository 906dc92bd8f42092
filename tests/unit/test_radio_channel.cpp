// Channel adjustment: the CAP's computation and per-description steps, the
// RE's scan over the Wi-Fi port and its utilisation figures, and the channel
// pushes at both ends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/worker.h"
#include "mqtt/dispatch.h"
#include "radio/cap_state.h"
#include "radio/channel_adjust.h"
#include "radio/channel_sync.h"
#include "radio/neighbor_scan.h"
#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// The address of the RE in slot 0. The report payloads below spell it out again, so both have to
// change together.
constexpr char re_ip[] = "192.168.10.2";

// The code under test works on globals: the node table hws, cfg and the mask g_ac_ch_used. SetUp
// puts them into a known state with one RE in slot 0, root supplies the channel script, and pub
// collects what would be published.
class ChannelOnCap : public ::testing::Test {
protected:
    // The table is wiped before the RE is added, and the CAP starts on channel 1. Table-driven
    // tests call this again for each row, so it must not rely on a fresh fixture.
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.ch2g_adj_en = 1;
        memset(hws, 0, sizeof hws);
        g_ac_ch_used = 0;
        add_re(0, re_ip, "02:56:4E:02:00:02", 6);
        cap_channel(1);
    }
    // Sets these fields and leaves the rest of the slot alone, so a second call for the same slot
    // keeps its neighbours and figures. The reference returned lets the caller add to the entry.
    static hw_node &add_re(int i, const char *ip, const char *bssid, uint8_t chan_2g) {
        hw_node &n = hws[i];
        n.used = 1;
        copy_text(n.ip, ip);
        copy_text(n.topo.bssid_2g, bssid);
        n.chan_2g = chan_2g;
        return n;
    }
    static void utils(hw_node &n, uint8_t c1, uint8_t c6, uint8_t c11) {
        n.ch1_util = c1;
        n.ch6_util = c6;
        n.ch11_util = c11;
    }
    // Appends at neighbor_num, so the order of calls is the order in the array, which the
    // neighbor[0] check below relies on.
    static void neighbor(hw_node &n, const char *mac, uint8_t channel, int32_t rssi) {
        hw_neighbor &e = n.neighbor[n.neighbor_num++];
        copy_text(e.mac, mac);
        e.channel = channel;
        e.rssi = rssi;
    }
    // The script prints the number for get_chan_2g and nothing for other requests. The state has
    // to be invalidated afterwards, or a channel read from the earlier script could still be used.
    void cap_channel(int channel) const {
        root.script("/sbin/vnwhc_channel.sh", "[ \"$1\" = get_chan_2g ] && echo " + std::to_string(channel));
        cap_state_invalidate();
    }
    // Topic and payload are joined into one string, so a single comparison checks the number of
    // messages, their order, the receiver and the content.
    std::vector<std::string> pushes() const {
        std::vector<std::string> out;
        for (const sync_test::sent &s : pub.outbox())
            out.push_back(s.topic + " " + s.payload);
        return out;
    }
    static std::string push_2g(const char *ip, int channel) {
        return std::string("RE/") + ip + " {\"method\":\"channel_sync\",\"payload\":{\"chan_2g\":" +
               std::to_string(channel) + "}}";
    }
    test::sysroot root;
    sync_test::publish_capture pub;
};

// taken is a bit mask: 1 stands for channel 1, 2 for channel 6 and 4 for channel 11. With the CAP
// on 1 and taken at 2, channels 1 and 6 are gone and 11 is chosen despite its 90. The result is 1
// if the chosen channel differs from the current one, otherwise 0. Equal figures give 11 when 1 is
// taken, but 1 when nothing is known and the RE is on 3.
TEST_F(ChannelOnCap, ComputesTheChannelFromWhatIsTakenAndTheUtilisations) {
    struct {
        const char *what;
        int cap;
        uint32_t taken;
        uint8_t cur, c1, c6, c11;
        int result, calc;
    } cases[] = {
        {"cap on 1, equal figures", 1, 0, 6, 0, 30, 30, 1, 11},
        {"cap on 1, RE already on 11", 1, 0, 11, 0, 30, 30, 0, 11},
        {"cap on 1, 6 quieter", 1, 0, 1, 0, 20, 30, 1, 6},
        {"1 and 6 taken", 1, 2, 6, 0, 0, 90, 1, 11},
        {"6 and 11 taken", 11, 2, 6, 90, 0, 0, 1, 1},
        {"nothing known, RE on 6 keeps it", 0, 0, 6, 50, 50, 50, 0, 6},
        {"nothing known, RE on 3, all equal", 0, 0, 3, 40, 40, 40, 1, 1},
        {"nothing known, RE on 3, 11 quietest", 0, 0, 3, 40, 30, 20, 1, 11},
        {"figures above 100 leave channel 1", 0, 0, 3, 150, 120, 110, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each call stores its choice in the table, so the row needs a clean start. The row's own
        // CAP channel and mask have to follow, since SetUp resets both.
        SetUp();
        cap_channel(c.cap);
        g_ac_ch_used = c.taken;
        hw_node &n = hws[0];
        n.chan_2g = c.cur;
        utils(n, c.c1, c.c6, c.c11);
        EXPECT_EQ(cap_calc_and_adj_best_channel(0), c.result);
        EXPECT_EQ(n.calc_ch_2g, c.calc);
    }
}

TEST_F(ChannelOnCap, AnReOutsideTheSpreadThatIsChosenAgainIsSettled) {
    // All taken: the weakest neighbour's channel, which is the RE's own 3.
    g_ac_ch_used = 7;
    // Channel 3 is none of the three usual choices. It is picked because the single neighbour, at
    // -80, is on it, and the result is 0 because the RE is there already.
    hw_node &n = hws[0];
    n.neighbor_ch_used = 7;
    n.chan_2g = 3;
    add_re(1, "192.168.10.3", "02:56:4E:03:00:02", 1);
    neighbor(n, "02:56:4e:03:00:02", 3, -80);
    EXPECT_EQ(cap_calc_and_adj_best_channel(0), 0);
    EXPECT_EQ(n.calc_ch_2g, 3);
}

TEST_F(ChannelOnCap, TheREsNeighboursOfTheMeshDecideOnceEveryChannelIsTaken) {
    hw_node &r = add_re(2, "192.168.10.4", "02:56:4E:04:00:02", 6);
    // The two other REs hold 6 and 11 by assignment, and the CAP is on 1. Together that fills the
    // mask: 1 + 2 + 4 = 7.
    add_re(0, re_ip, "02:56:4E:02:00:02", 6).calc_ch_2g = 6;
    add_re(1, "192.168.10.3", "02:56:4E:03:00:02", 11).calc_ch_2g = 11;
    neighbor(r, "02:56:4e:02:00:02", 6, -60);  // lower case: still the RE of slot 0
    neighbor(r, "02:56:4E:03:00:02", 11, -80);
    neighbor(r, "0A:0B:0C:0D:0E:0F", 1, -90);  // not of the mesh
    EXPECT_EQ(cap_calc_and_adj_best_channel(2), 1);
    EXPECT_EQ(g_ac_ch_used, 7u);
    EXPECT_EQ(r.neighbor_ch_used, 6);  // 6 and 11: channel 1 is left
    EXPECT_EQ(r.calc_ch_2g, 1);
    // The call has rewritten the stored address in upper case, in place.
    EXPECT_STREQ(r.neighbor[0].mac, "02:56:4E:02:00:02");

    // With all three heard, the weakest neighbour's channel.
    r.calc_ch_2g = 0;
    // The mask is forced to 7 so that no channel is left over, and the earlier choice is cleared
    // so that the 1 expected below is a new result. Of -60, -80 and -90 the last is the weakest.
    r.neighbor_ch_used = 7;
    EXPECT_EQ(cap_calc_and_adj_best_channel(2), 1);
    EXPECT_EQ(r.calc_ch_2g, 1);  // the -90 entry
}

TEST_F(ChannelOnCap, ADescriptionAsksForAScanCountsTheWaitAndPushesTheChannel) {
    hw_node &n = hws[0];
    EXPECT_EQ(channel_adjust_process(pub.client(), re_ip, 6), 0);
    ASSERT_EQ(pub.outbox().size(), 1u);
    EXPECT_EQ(pub.outbox()[0].payload, R"({"method":"cap_neighbor_req","payload":{"version":0}})");
    // A value other than 0 marks a request as outstanding and holds back the next one. Once it has
    // returned to 0, the next description may ask again.
    EXPECT_EQ(n.stop_notify_scan, 1);

    // Unanswered: six descriptions only count, the seventh resets, the eighth asks again.
    pub.clear();
    for (int i = 0; i < 7; ++i)
        channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_TRUE(pub.outbox().empty());
    EXPECT_EQ(n.stop_notify_scan, 0);
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_EQ(pub.outbox().size(), 1u);

    // Assigned: pushed until the RE reports it.
    pub.clear();
    // Set by hand in place of a scan report. The last argument of the call is the channel the RE
    // describes itself as using: 6 differs from 11 and causes a push, 11 does not.
    n.calc_ch_2g = 11;
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_EQ(pushes(), std::vector<std::string>{push_2g(re_ip, 11)});
    pub.clear();
    channel_adjust_process(pub.client(), re_ip, 11);
    EXPECT_TRUE(pub.outbox().empty());

    // Without a client or an address the call returns -1.
    EXPECT_EQ(channel_adjust_process(nullptr, re_ip, 6), -1);
    EXPECT_EQ(channel_adjust_process(pub.client(), nullptr, 6), -1);
}

TEST_F(ChannelOnCap, AnReWithoutBssidOrOfflineIsPassedOver) {
    // With an empty BSSID the RE is not even asked for a scan.
    hws[0].topo.bssid_2g[0] = '\0';
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_TRUE(pub.outbox().empty());

    hw_node &gone = add_re(3, "192.168.10.9", "02:56:4E:09:00:02", 6);
    // The slot is out of use but still carries an old assignment. A description from another RE is
    // enough to clear it, which shows that the call goes over other slots as well.
    gone.used = 0;
    gone.calc_ch_2g = 6;
    gone.stop_notify_scan = 1;
    gone.neighbor_ch_used = 3;
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_EQ(gone.calc_ch_2g, 0);
    EXPECT_EQ(gone.stop_notify_scan, 0);
    EXPECT_EQ(gone.neighbor_ch_used, 0);
}

TEST_F(ChannelOnCap, AReportIsStoredAndAnswersWithTheComputedChannel) {
    add_re(1, "192.168.10.25", "02:56:4E:19:00:02", 6);  // an address that shares the prefix
    hws[0].stop_notify_scan = 1;
    // Forty entries, a malformed one in front and a neighborCnt of 99 all exceed the 32 neighbours
    // that are kept. The stored number therefore follows neither the count given nor the length of
    // the list.
    std::string neighbors;
    for (int i = 0; i < 40; ++i)
        neighbors += std::string(i ? "," : "") + R"({"mac":"02:00:00:00:00:01","channel":6,"rssi":-70})";
    const std::string report = std::string(R"({"ip":"192.168.10.2","ch1_util":300,"ch6_util":30,"ch11_util":20,)") +
                               R"("neighborCnt":99,"neighborinfo":[{"mac":"bad"},)" + neighbors + "]}";
    cap_handle_re_scan_neighbor_reply(pub.client(), report.c_str());
    const hw_node &n = hws[0];
    // The reported 300 does not fit the byte and is clamped; a plain conversion would have left
    // 44.
    EXPECT_EQ(n.ch1_util, 255);
    EXPECT_EQ(n.ch6_util, 30);
    EXPECT_EQ(n.neighbor_num, 32);
    EXPECT_EQ(n.stop_notify_scan, 0);
    EXPECT_EQ(n.calc_ch_2g, 11);  // the CAP is on 1, 11 is quieter than 6
    EXPECT_EQ(pushes(), std::vector<std::string>{push_2g(re_ip, 11)});
    EXPECT_EQ(hws[1].ch6_util, 0);

    // A second report changes the figures but not the channel.
    pub.clear();
    // Figures missing from a report keep their old values, so channel 6 stays at 30, while an
    // empty list does empty the neighbours. The choice remains 11, so nothing is pushed again.
    cap_handle_re_scan_neighbor_reply(pub.client(), R"({"ip":"192.168.10.2","neighborinfo":[]})");
    EXPECT_EQ(n.neighbor_num, 0);
    EXPECT_EQ(n.ch6_util, 30);
    EXPECT_TRUE(pub.outbox().empty());

    // No address, an address not in the table, an array and text that is not JSON: none of them
    // gets an answer.
    for (const char *bad : {R"({"ch1_util":1})", R"({"ip":"192.168.10.7"})", "[]", "x"})
        cap_handle_re_scan_neighbor_reply(pub.client(), bad);
    EXPECT_TRUE(pub.outbox().empty());
}

TEST_F(ChannelOnCap, SwitchingOffForgetsEveryChannelAndSwitchingOnStartsAgain) {
    hws[0].calc_ch_2g = 6;
    hws[0].neighbor_ch_used = 3;
    hws[0].ch6_util = 40;
    g_ac_ch_used = 7;
    channel_adjust_clear();
    EXPECT_EQ(hws[0].calc_ch_2g, 0);
    EXPECT_EQ(hws[0].neighbor_ch_used, 0);
    EXPECT_EQ(g_ac_ch_used, 0u);
    // The utilisation is a measurement, not an assignment, and survives the clearing.
    EXPECT_EQ(hws[0].ch6_util, 40);
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_EQ(pub.outbox().size(), 1u);  // a new scan request
}

TEST_F(ChannelOnCap, AReportArrivingWhileSwitchedOffLeavesNothingForTheNextRound) {
    // A request is outstanding when the feature is switched off, so its answer can still arrive.
    // Neither figures nor a choice may be stored then, or the description after switching on would
    // find a channel and not ask for a scan.
    hws[0].stop_notify_scan = 1;
    cfg.ch2g_adj_en = 0;
    channel_adjust_clear();
    cap_handle_re_scan_neighbor_reply(
        pub.client(), R"({"ip":"192.168.10.2","ch1_util":10,"ch6_util":20,"ch11_util":30,"neighborinfo":[]})");
    EXPECT_EQ(hws[0].calc_ch_2g, 0);
    EXPECT_EQ(hws[0].ch1_util, 0);
    EXPECT_TRUE(pub.outbox().empty());
    cfg.ch2g_adj_en = 1;
    channel_adjust_process(pub.client(), re_ip, 6);
    EXPECT_EQ(pub.outbox().size(), 1u);  // the RE is scanned again
}

TEST(ChannelSyncRequest, OneKeyPerKindToOneReOrAll) {
    mqtt_test::reset_log_and_cfg();
    sync_test::publish_capture pub;
    EXPECT_EQ(mqtt_publish_channel_sync_request(pub.client(), "192.168.10.2", CHANNEL_5G, 44), 1);
    EXPECT_EQ(mqtt_publish_channel_sync_request(pub.client(), nullptr, CHANNEL_6G, 37), 1);
    // A kind that is not known returns 0 and sends nothing, which is why two messages are expected
    // after three calls. A null address, as in the call before, goes to all REs.
    EXPECT_EQ(mqtt_publish_channel_sync_request(pub.client(), nullptr, 4, 1), 0);
    ASSERT_EQ(pub.outbox().size(), 2u);
    EXPECT_EQ(pub.outbox()[0].topic, "RE/192.168.10.2");
    EXPECT_EQ(pub.outbox()[0].payload, R"({"method":"channel_sync","payload":{"chan_5g":44}})");
    EXPECT_EQ(pub.outbox()[1].topic, "RE/ALL");
    EXPECT_EQ(pub.outbox()[1].payload, R"({"method":"channel_sync","payload":{"chan_6g":37}})");
}

// The scripts run side by side, so they may end in any order.
std::vector<std::string> sorted_lines(const std::string &text) {
    // Splits at line feeds and drops a last piece that has none. The expected text goes through
    // the same function, so both sides are in the same order.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

class ChannelSyncOnRe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        root.script("/sbin/vnwhc_channel.sh", test::sysroot::recorder("vnwhc_channel.sh"));
        // The call log has to exist before the first row, which truncates it and may then run no
        // script at all.
        root.write("/sim/calls/vnwhc_channel.sh", "");
    }
    test::sysroot root;
    sync_test::worker_env env;
};

// The result line names the last key that could not be used, even if scripts ran for others:
// chan_2g 11 is set and the line still reports chan_6g. A missing chan_2g alone does not count, as
// the row ending in success shows. Without 6 GHz the 5 GHz call gets the extra word dual. Values
// such as -1, 4096 and the string "6" start no script.
TEST_F(ChannelSyncOnRe, RunsTheScriptForEachChannelInRangeAndLogsTheResult) {
    struct {
        const char *payload;
        int has_6g;
        const char *calls;
        const char *result;
    } cases[] = {
        {R"({"chan_2g":11})", 0, "set_chan_2g 11\n", "parse param chan_6g failed"},
        {R"({"chan_5g":44})", 0, "set_chan_5g 44 dual\n", "parse param chan_6g failed"},
        {R"({"chan_5g":44})", 1, "set_chan_5g 44\n", "parse param chan_6g failed"},
        {R"({"chan_5g":36,"chan_5g_nbh":149,"chan_6g":37})", 1,
         "set_chan_5g 36\nset_chan_5g_nbh 149\nset_chan_6g 37\n", "success"},
        {R"({"chan_6g":37})", 1, "set_chan_6g 37\n", "parse param chan_5g_nbh failed"},
        {R"({"chan_2g":-1,"chan_5g":4096})", 0, "", "parse param chan_6g failed"},
        {R"({"chan_2g":"6"})", 0, "", "parse param chan_6g failed"},
        {"[1]", 0, "", "whc_channel_sync_policy blobmsg_parse error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        truncate(root.path("/sim/calls/vnwhc_channel.sh").c_str(), 0);
        channel_sync_state.sync_has_6g = c.has_6g;
        mqtt_test::log_capture log;
        const std::string data = std::string(R"({"method":"channel_sync","payload":)") + c.payload + "}";
        mqtt_dispatch(app_features(), nullptr, data.c_str(), static_cast<int>(data.size()));
        // The scripts run in workers, so the call log is complete only once these have ended.
        ASSERT_TRUE(env.run_until_idle());
        EXPECT_EQ(sorted_lines(root.calls("vnwhc_channel.sh")), sorted_lines(c.calls));
        EXPECT_EQ(log.count(std::string("resm: ") + c.result + " !"), 1u);
    }
}

// The figure is the third field as a percentage of the second: 50 of 200 gives 25, and 1 of 1000
// rounds down to 0. 30 of 10 would be 300 and is clamped to 255. A second field of 0 gives 0
// rather than a division by zero.
TEST(ChannelUtilisation, TakesTheLinesOfChannelsOneSixAndElevenClampedToAByte) {
    struct {
        const char *text;
        uint8_t c1, c6, c11;
    } cases[] = {
        {"1,200,50,\n6,100,100,\n11,1000,1,\n", 25, 100, 0},
        {"2,100,50,\n5,100,50,\n10,100,50,\n15,100,50,\n-3,100,50,\n", 0, 0, 0},  // other channels
        {"1,0,50,\n6,10,30,\n", 0, 255, 0},  // no time counted; 300 %
        {"1,100,10,\n1,100,20,\n", 20, 0, 0},  // the later line wins
        {"garbage\n11,4,1,\n", 0, 0, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t util[3] = {};
        parse_2g_chutil(c.text, util, 3);
        EXPECT_EQ(util[0], c.c1);
        EXPECT_EQ(util[1], c.c6);
        EXPECT_EQ(util[2], c.c11);
    }
}

TEST(NeighbourScan, KeepsTheMeshBssesHeardWellEnoughInUpperCase) {
    mqtt_test::reset_as_re();
    test::sysroot root;
    // The SSID itself contains a space, and VN MESH2 differs from it only at the end, so the name
    // has to match whole. The limit lies between -95, which is kept, and -96.
    std::string lines = "02:56:4e:01:00:02 VN MESH 1 -40\n"
                        "02:56:4e:03:00:02 VN MESH 11 -95\n"
                        "02:56:4e:04:00:02 VN MESH 6 -96\n"   // too weak
                        "0a:0b:0c:0d:0e:0f Neighbour 6 -30\n"  // another network
                        "02:56:4e:05:00:02 VN MESH2 6 -30\n";
    // With the two entries kept above this makes 42 matches for 32 places. The first of these
    // lands at index 2, since the dropped lines leave no gaps.
    for (int i = 0; i < 40; ++i)
        lines += "02:00:00:00:00:01 VN MESH 6 -70\n";
    root.write("/sim/hw/scan/wl1", lines);
    wifi_ssid ssid{};
    // Copies the 7 characters without a terminator; the rest of the array is already zero.
    memcpy(ssid.data(), "VN MESH", 7);
    scan_neighbor_info info{};
    ASSERT_EQ(get_ap_neighbor_info("wl1", scan_mesh_bsses("wl1", ssid), &info), 0);
    EXPECT_EQ(info.neighbor_num, 32);
    EXPECT_STREQ(info.neighbor[0].mac, "02:56:4E:01:00:02");
    EXPECT_EQ(info.neighbor[0].channel, 1);
    EXPECT_EQ(info.neighbor[0].rssi, -40);
    EXPECT_STREQ(info.neighbor[1].mac, "02:56:4E:03:00:02");
    EXPECT_EQ(info.neighbor[1].rssi, -95);
    EXPECT_STREQ(info.neighbor[2].mac, "02:00:00:00:00:01");

    root.write("/sim/hw/scan/wl1", "");
    info = {};
    EXPECT_EQ(get_ap_neighbor_info("wl1", scan_mesh_bsses("wl1", ssid), &info), 0);  // nothing heard
    EXPECT_EQ(info.neighbor_num, 0);
    // An empty scan is a success with no neighbours, whereas an interface without scan results is
    // an error. The caller can tell the two apart by the return value.
    EXPECT_EQ(get_ap_neighbor_info("wl9", scan_mesh_bsses("wl9", ssid), &info), -1);
    root.write("/sim/fail/wifi_scan", "");
    EXPECT_EQ(get_ap_neighbor_info("wl1", scan_mesh_bsses("wl1", ssid), &info), -1);
}

// An RE whose front-haul SSID is "VN MESH", scanning on wl1, whose channel
// script prints chutil_lines for the utilisation.
void scanning_re(const test::sysroot &root, const std::string &chutil_lines) {
    mqtt_test::reset_as_re();
    copy_text(cfg.ifname_2G, "wl1");
    root.script("/usr/sbin/mesh_connect.sh", "echo 'VN MESH'");
    // The lines become a printf format inside single quotes, so callers write a backslash and an n
    // for each line break and must avoid quotes and percent signs.
    root.script("/sbin/vnwhc_channel.sh", "[ \"$1 $2\" = 'get_chan_util if2G' ] && printf '" + chutil_lines + "'");
}

TEST(NeighbourScan, ARequestReportsTheStartAndThenTheScanToTheCap) {
    test::sysroot root;
    scanning_re(root, "1,100,10,\\n6,100,20,\\n");
    root.write("/sim/hw/scan/wl1", "02:56:4e:01:00:02 VN MESH 1 -40\n");
    sync_test::publish_capture pub;
    sync_test::worker_env env;
    // The start is reported first and the result follows when the scan has ended. Channel 11 has
    // no line from the script and is reported as 0.
    re_handle_cap_scan_neighbor_request(pub.client(), R"({"version":0})");
    ASSERT_TRUE(env.run_until_idle());  // the report is sent from the loop
    ASSERT_EQ(pub.outbox().size(), 2u);
    EXPECT_EQ(pub.outbox()[0].payload,
              std::string(R"({"method":"get_re_scan_status","payload":{"scan_status":1,"ip":")") + cfg.lan_ip +
                  R"(","type":2}})");
    EXPECT_EQ(pub.outbox()[1].payload,
              std::string(R"({"method":"scan_info_list","payload":{"ip":")") + cfg.lan_ip +
                  R"(","ch1_util":10,"ch6_util":20,"ch11_util":0,"neighborCnt":1,"neighborinfo":[)"
                  R"({"mac":"02:56:4E:01:00:02","channel":1,"rssi":-40}]}})");

    pub.clear();
    // Without the version key the request is dropped: neither a start message nor a scan follows.
    re_handle_cap_scan_neighbor_request(pub.client(), R"({"other":0})");
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_TRUE(pub.outbox().empty());
}

// A radio that never finishes its scan: the scan file is a FIFO nobody
// writes, so the scan child waits in its open for good. Cut off at its time
// limit, or ended by the feature's stop or the pool's release, the child is
// killed and reaped (only the cut-off is a failure worth a line), and the
// next request scans again.
worker *scanning_worker() {
    // wk may be null when there is no pool. The first slot in use is the scan, because the second
    // request in the test below starts no worker.
    for (size_t i = 0; wk && i < WORKER_COUNT; ++i)
        if (wk[i].in_use)
            return &wk[i];
    return nullptr;
}

// Global because the check below takes no argument.
pid_t g_scan_pid = -1;
bool scan_child_reaped() {
    siginfo_t info = {};
    // WNOWAIT leaves an ended child in place, so this check never reaps it itself. The call fails
    // with ECHILD only after the owner of the child has collected it; a running or uncollected
    // child gives false.
    return waitid(P_PID, g_scan_pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(NeighbourScan, AScanThatHangsIsEndedAndTheNextRequestScans) {
    // end is the way the scan is cut short. The first row calls the timer's callback directly
    // instead of waiting for the limit, and is the one that expects a failure line.
    struct {
        const char *how;
        void (*end)(worker *w);
        size_t failure_lines;
    } cases[] = {
        {"time limit", [](worker *w) { worker_timeout_cb(&w->timer); }, 1},
        {"stop", [](worker *) { neighbor_scan_feature.stop(); }, 0},
        {"the pool's release at shutdown",
         [](worker *) {
             worker_done();
             worker_init();  // for the request that follows
         },
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        test::sysroot root;
        scanning_re(root, "1,100,10,\\n");
        root.write("/sim/hw/scan/other", "");  // the folder for the FIFO
        const std::string scan_file = root.path("/sim/hw/scan/wl1");
        ASSERT_EQ(mkfifo(scan_file.c_str(), 0644), 0);
        sync_test::publish_capture pub;
        sync_test::worker_env env;
        mqtt_test::log_capture log;

        re_handle_cap_scan_neighbor_request(pub.client(), R"({"version":0})");
        // The second request arrives while the first scan hangs; it is turned away with a log line
        // and starts no second child.
        re_handle_cap_scan_neighbor_request(pub.client(), R"({"version":0})");
        EXPECT_EQ(log.count("[ch_adj] a scan is under way"), 1u);
        worker *w = scanning_worker();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(loop::timer_pending(&w->timer)) << "the scan has a time limit";
        // Taken before the worker is ended, because its slot may not hold the pid afterwards.
        g_scan_pid = w->proc.pid;
        // Killed inside the scan, not before it.
        ASSERT_TRUE(test::wait_until([&] { return root.calls("wifi_scan") == "'wl1'\n"; }));
        c.end(w);
        {
            // The loop has to run for the child to be collected. The poll ends it once that has
            // happened, and the guard bounds the wait. Both are gone before the loop is used again
            // below.
            test::loop_guard guard;
            test::poll_until reaped(scan_child_reaped);
            loop::run();
            EXPECT_FALSE(guard.fired) << "the scan child was not reaped";
        }
        EXPECT_EQ(log.count("[ch_adj] get ap neighbor failed, ret = -1"), c.failure_lines);
        // An ended scan must not deliver a result: only start messages may have been sent.
        for (const auto &m : pub.outbox())
            EXPECT_EQ(sync_test::json_string_member(m.payload, "method"), "get_re_scan_status");

        // The FIFO has to go first, since opening it for writing would block without a reader. The
        // new request then yields both messages, which shows that the ended scan no longer counts
        // as under way.
        unlink(scan_file.c_str());
        root.write("/sim/hw/scan/wl1", "02:56:4e:01:00:02 VN MESH 1 -40\n");
        pub.clear();
        re_handle_cap_scan_neighbor_request(pub.client(), R"({"version":0})");
        ASSERT_TRUE(env.run_until_idle());
        ASSERT_EQ(pub.outbox().size(), 2u);
        EXPECT_EQ(sync_test::json_string_member(pub.outbox()[1].payload, "method"), "scan_info_list");
    }
}

}  // namespace
