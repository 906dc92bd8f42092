// Station roaming: the notice each node sends, which notices kick, and the
// driver request of a kick over the Wi-Fi port.
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "mqtt/dispatch.h"
#include "radio/sta_roam.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// Checks a station kick at three levels: the bytes of the driver request, the kickout over both
// interfaces, and the notices that lead to one. The interfaces are text files of MAC addresses
// under a test sysroot, so a kick shows as a MAC that has gone from its file. Kickout calls the
// kick functions directly, while AssocNotice sends whole envelopes through mqtt_dispatch and
// captures what a node publishes. Both fixtures configure the node as an RE and rewrite the
// station files, and tests that need another role or product change cfg after that.
constexpr uint8_t sta[6] = {0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22};

// The record holds the name in bytes 0 to 15, the family in 16 and 17, the MAC in 18 to 23, and
// zeros up to byte 31. The padding is checked too, so leftover bytes after a short name such as
// "wl1" would fail here.
TEST(KickRecord, HoldsNameFamilyAndMacInTheirBytes) {
    const wifi_request r = kick_sta_record("wl1", sta);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data())), "wl1");
    for (size_t i = 3; i < 16; ++i)
        EXPECT_EQ(r[i], 0) << i;
    // Copied out with memcpy because the record is a plain byte array; the value is therefore
    // compared in the host's byte order.
    uint16_t family;
    memcpy(&family, &r[16], sizeof family);
    EXPECT_EQ(family, 1);
    EXPECT_EQ(memcmp(&r[18], sta, 6), 0);
    for (size_t i = 24; i < 32; ++i)
        EXPECT_EQ(r[i], 0) << i;

    // The name has 22 characters and the field 16 bytes, so 15 characters stay and byte 15 remains
    // the terminator. Without the cut the name would run into the family at byte 16.
    const wifi_request longname = kick_sta_record("a-name-of-twenty-chars", sta);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(longname.data())), "a-name-of-twent");
    EXPECT_EQ(longname[15], 0);
}

class Kickout : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        // The other station comes first on wl0, so the target has to be found beyond the first
        // line.
        root.write("/sim/hw/stations/wl0", "00:00:00:00:00:01\naa:bb:cc:00:11:22\n");
        root.write("/sim/hw/stations/wl1", "aa:bb:cc:00:11:22\n");
    }
    // The search is for the lower-case form, which is how SetUp writes the lists, whatever
    // spelling a test passes to the kick.
    bool on(const char *ifname) const {
        return root.read(std::string("/sim/hw/stations/") + ifname).find("aa:bb:cc:00:11:22") != std::string::npos;
    }
    static uint64_t now() { return static_cast<uint64_t>(time(nullptr)); }
    test::sysroot root;
};

TEST_F(Kickout, RemovesTheStationFromBothInterfacesInOrder) {
    EXPECT_EQ(wlan_kickout_sta(sta), 0);
    EXPECT_FALSE(on("wl0"));
    EXPECT_FALSE(on("wl1"));
    EXPECT_EQ(root.calls("wifi_station"),
              "'0x8bef' 'wl0' 'aa:bb:cc:00:11:22'\n'0x8bef' 'wl1' 'aa:bb:cc:00:11:22'\n");
}

// The result is that of wl1 alone. With the station missing on wl0, one failure is logged and the
// call still returns 0; once wl1 has lost it too, the same call returns -1.
TEST_F(Kickout, AFailureOnTheFirstInterfaceStillTriesTheSecondAndTheSecondDecides) {
    root.write("/sim/hw/stations/wl0", "00:00:00:00:00:01\n");
    mqtt_test::log_capture log;
    EXPECT_EQ(wlan_kickout_sta(sta), 0);
    EXPECT_FALSE(on("wl1"));
    EXPECT_EQ(log.count("ioctl failed"), 1u);

    EXPECT_EQ(wlan_kickout_sta(sta), -1);  // gone from both now
}

// The age limit lies between 4 seconds, which kicks, and 5, which does not. It applies to the
// distance in either direction: a clock 10 seconds ahead is refused and logged as 10 seconds.
TEST_F(Kickout, OnlyAFreshNoticeWithAColonMacKicks) {
    struct {
        const char *what;
        const char *mac;
        int64_t age;  // seconds before now; negative: the sender's clock is ahead
        int product;
        bool kicks;
        const char *log;
    } cases[] = {
        {"fresh", "aa:bb:cc:00:11:22", 4, 2, true, "success"},
        {"upper case", "AA:BB:CC:00:11:22", 0, 2, true, "success"},
        {"five seconds old", "aa:bb:cc:00:11:22", 5, 2, false, "Time interval too large (5 seconds)"},
        {"clock ahead", "aa:bb:cc:00:11:22", -10, 2, false, "Time interval too large (10 seconds)"},
        {"no colons", "aabbcc001122", 0, 2, false, "Invalid MAC format: aabbcc001122"},
        {"ac product", "aa:bb:cc:00:11:22", 0, 1, false, "PRODUCT_AC, return"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A kick empties the lists, so they are restored for each case. The product is set
        // afterwards, because SetUp also resets the configuration.
        SetUp();
        cfg.product = c.product;
        mqtt_test::log_capture log;
        // The subtraction is signed so that an age of -10 gives a time 10 seconds ahead; the cast
        // to unsigned comes last.
        mqtt_do_kickout_sta(c.mac, static_cast<uint64_t>(static_cast<int64_t>(now()) - c.age));
        EXPECT_EQ(on("wl0"), !c.kicks);
        EXPECT_EQ(on("wl1"), !c.kicks);
        // A kick logs its success once per interface, hence two lines, while a refusal ends before
        // the interfaces and logs one.
        EXPECT_EQ(log.count(c.log), c.kicks ? 2u : 1u);
    }
    SetUp();
    mqtt_test::log_capture log;
    // Time 0 makes the notice as old as the clock's whole count of seconds, so the age check
    // refuses it without a special case.
    mqtt_do_kickout_sta("aa:bb:cc:00:11:22", 0);  // a notice without a time
    EXPECT_TRUE(on("wl0"));
    EXPECT_EQ(log.count("Time interval too large"), 1u);
}

class AssocNotice : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        root.write("/sim/hw/stations/wl0", "aa:bb:cc:00:11:22\n");
        // The station is on wl0 alone, which lets kicked() judge by that one file being empty.
        root.write("/sim/hw/stations/wl1", "");
    }
    static void deliver(const std::string &envelope) {
        mqtt_dispatch(app_features(), nullptr, envelope.c_str(), static_cast<int>(envelope.size()));
    }
    // A null sender leaves the sender_ip member out altogether instead of sending it empty. The
    // timestamp is the current time, so the age limit does not decide these tests.
    static std::string notice(const char *sender) {
        std::string env = R"({"method":"assoc_notice","payload":"aa:bb:cc:00:11:22")";
        if (sender)
            env += std::string(R"(,"sender_ip":")") + sender + "\"";
        return env + ",\"timestamp\":" + std::to_string(time(nullptr)) + "}";
    }
    bool kicked() const { return root.read("/sim/hw/stations/wl0").empty(); }
    test::sysroot root;
    sync_test::publish_capture cap;
};

// RE/ALL is published first and the CAP's topic second, with the same payload. The result is 1 for
// a sent notice, 0 when the publish fails, and -1 for a null client or MAC.
TEST_F(AssocNotice, GoesToAllRemoteNodesWithSenderAndTimeAndToTheCapWithTheBackhaulOn) {
    cfg.bhap_enable = 1;
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    EXPECT_EQ(mqtt_publish_sta_assoc_notice(cap.client(), "aa:bb:cc:00:11:22"), 1);
    ASSERT_EQ(cap.outbox().size(), 2u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.outbox()[1].topic, std::string("CAP/") + cfg.lan_gateway);
    const std::string &p = cap.outbox()[0].payload;
    const std::string head = std::string(R"({"method":"assoc_notice","payload":"aa:bb:cc:00:11:22","sender_ip":")") +
                             cfg.lan_ip + "\",\"timestamp\":";
    ASSERT_EQ(p.substr(0, head.size()), head);
    // The conversion stops at the closing brace, so the digits after the head are the whole
    // timestamp.
    const uint64_t ts = std::stoull(p.substr(head.size()));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, before + 2);
    EXPECT_EQ(cap.outbox()[1].payload, p);

    cap.clear();
    cfg.bhap_enable = 0;
    // A MAC without colons is accepted here and sent with them: aabbcc001122 leaves as
    // aa:bb:cc:00:11:22. The receiving side needs this, since it refuses the bare form.
    EXPECT_EQ(mqtt_publish_sta_assoc_notice(cap.client(), "aabbcc001122"), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);  // RE/ALL only
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "payload"), "aa:bb:cc:00:11:22");

    EXPECT_EQ(mqtt_publish_sta_assoc_notice(nullptr, "aa:bb:cc:00:11:22"), -1);
    EXPECT_EQ(mqtt_publish_sta_assoc_notice(cap.client(), nullptr), -1);
    cap.set_rc(1);
    EXPECT_EQ(mqtt_publish_sta_assoc_notice(cap.client(), "aa:bb:cc:00:11:22"), 0);
}

// The two refused notices come first, because the accepted one empties the list and kicked() would
// stay true from then on. A notice without a sender counts as not coming from another node.
TEST_F(AssocNotice, AnReKicksOnlyForNoticesOfOtherNodes) {
    deliver(notice(cfg.lan_ip));
    EXPECT_FALSE(kicked());
    deliver(notice(nullptr));
    EXPECT_FALSE(kicked());
    deliver(notice("192.168.10.9"));
    EXPECT_TRUE(kicked());
}

// This is the notice without a sender that an RE ignores; on the CAP the sender does not matter.
TEST_F(AssocNotice, TheCapKicksForEveryNotice) {
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    deliver(notice(nullptr));
    EXPECT_TRUE(kicked());
}

}  // namespace
