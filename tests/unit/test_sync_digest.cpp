// Section digests and the access and backhaul texts they are built over.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/fixed_text.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/digest.h"
#include "sync/ozled_sync.h"
#include "sync/section_text.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_digest_support.h"

namespace {

using sync_digest_test::node;

// These are the full 32 digits for the empty text and for "abc"; tests of the short form compare
// with their first 31.
constexpr char md5_empty[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr char md5_abc[] = "900150983cd24fb0d6963f7d28e17f72";

// Expected digests of the cfg fields are made with doMd5 itself, which leaves 31 digits. Whether
// those digits are right is checked in ShortAndFullForms, against the constants above.
std::string short_md5(const std::string &text) {
    char out[33] = {};
    doMd5(text.c_str(), out);
    return out;
}

TEST(SyncDigest, ShortAndFullForms) {
    char out[33] = {};
    doMd5("", out);
    EXPECT_EQ(std::string(out), std::string(md5_empty, 31));
    doFullMd5("", out);
    EXPECT_EQ(std::string(out), md5_empty);
    // The buffer still holds 32 digits from the full form, so the short form has to end its text
    // after 31 digits for this comparison to pass.
    doMd5("abc", out);
    EXPECT_EQ(std::string(out), std::string(md5_abc, 31));
    doFullMd5("abc", out);
    EXPECT_EQ(std::string(out), md5_abc);
}

TEST(SyncDigest, NullPointersChangeNothing) {
    // The text is a marker: a null input must leave out as it was, not make it empty.
    char out[33] = "unchanged";
    doMd5(nullptr, out);
    doFullMd5(nullptr, out);
    EXPECT_STREQ(out, "unchanged");
    doMd5("abc", nullptr);
    doFullMd5("abc", nullptr);
}

TEST(SyncDigest, StoreCutsToTheField) {
    char field[33] = {};
    // The field has 33 bytes, so 32 of the 40 characters fit before the terminator.
    copy_text(field, std::string(40, 'a'));
    EXPECT_EQ(std::string(field), std::string(32, 'a'));
}

// The access walk: the wireless sections in file order and devicelist's auth.
TEST(SyncAccessText, Walk) {
    const std::string deny_wl0 = "config wifi-iface\n\toption ifname 'wl0'\n\toption macfilter 'deny'\n";
    const std::string allow_wl1 =
        "config wifi-iface\n\toption ifname 'wl1'\n\toption macfilter 'allow'\n"
        "\tlist maclist 'AA:BB:CC:00:00:01'\n\tlist maclist 'AA:BB:CC:00:00:02'\n";
    struct {
        const char *name;
        std::string wireless, devicelist, text;
    } cases[] = {
        {"guest interface first ends the walk",
         "config wifi-iface\n\toption ifname 'wl0.1'\n\toption macfilter 'deny'\n" + allow_wl1, "",
         R"({"policy":0,"list":""})"},
        {"guest interface first, auth set", "config wifi-iface\n\toption ifname 'guest0'\n" + allow_wl1,
         "config settings 'settings'\n\toption auth '1'\n", R"({"policy":0,"list":"","auth":1})"},
        {"deny without list, then allow with list", deny_wl0 + allow_wl1, "",
         R"({"policy":1,"list":"AA:BB:CC:00:00:01;AA:BB:CC:00:00:02"})"},
        {"other section types are skipped",
         "config wifi-device 'radio0'\n\toption channel '36'\n" + deny_wl0, "", R"({"policy":2,"list":""})"},
        {"a filter that is off ends the walk",
         "config wifi-iface\n\toption ifname 'wl0'\n\toption macfilter 'disable'\n" + allow_wl1, "",
         R"({"policy":0,"list":""})"},
        {"missing ifname ends the walk", "config wifi-iface\n\toption macfilter 'deny'\n" + allow_wl1, "",
         R"({"policy":0,"list":""})"},
        {"a plain maclist is no list", deny_wl0 + "\toption maclist 'AA:BB:CC:00:00:09'\n" + allow_wl1, "",
         R"({"policy":1,"list":"AA:BB:CC:00:00:01;AA:BB:CC:00:00:02"})"},
        {"auth 0 carries no auth", allow_wl1, "config settings 'settings'\n\toption auth '0'\n",
         R"({"policy":1,"list":"AA:BB:CC:00:00:01;AA:BB:CC:00:00:02"})"},
        {"auth of another section is not read", allow_wl1, "config settings 'global'\n\toption auth '2'\n",
         R"({"policy":1,"list":"AA:BB:CC:00:00:01;AA:BB:CC:00:00:02"})"},
        {"auth 2", allow_wl1, "config settings 'settings'\n\toption auth '2'\n",
         R"({"policy":1,"list":"AA:BB:CC:00:00:01;AA:BB:CC:00:00:02","auth":2})"},
        {"a value that would break the JSON is escaped",
         "config wifi-iface\n\toption ifname 'wl0'\n\toption macfilter 'allow'\n\tlist maclist 'a\"b\\c'\n", "",
         R"({"policy":1,"list":"a\"b\\c"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        n.root().write("/etc/config/wireless", c.wireless);
        n.root().write("/etc/config/devicelist", c.devicelist);
        std::string text;
        ASSERT_TRUE(build_access_text(&text, true));
        EXPECT_EQ(text, c.text);
        init_access_md5();
        EXPECT_EQ(std::string(access_sync_state.access_md5), short_md5(c.text));
    }
}

// An address takes 17 characters and its ";" one more, so the next one would bring 2034 to 2052.
// The list then ends after a whole address; none is cut in the middle.
TEST(SyncAccessText, ListStopsBeforeTheValueThatNoLongerFits) {
    node n;
    // 113 addresses with their ";" fill 2034 bytes; the 114th would pass 2048.
    std::string wireless = "config wifi-iface\n\toption ifname 'wl0'\n\toption macfilter 'allow'\n";
    std::string expected;
    // The loop offers seven addresses more than fit, so the cut falls inside the list and not at
    // its end.
    for (int i = 0; i < 120; ++i) {
        char mac[18];
        // The 18 bytes hold 17 characters and the terminator. With i up to 119 the fifth pair
        // stays 00 and the last runs to 77.
        snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", i / 256, i % 256);
        wireless += std::string("\tlist maclist '") + mac + "'\n";
        if (i < 113)
            expected += std::string(expected.empty() ? "" : ";") + mac;
    }
    n.root().write("/etc/config/wireless", wireless);
    n.root().write("/etc/config/devicelist", "");
    std::string text;
    ASSERT_TRUE(build_access_text(&text, true));
    EXPECT_EQ(text, R"({"policy":1,"list":")" + expected + "\"}");
}

TEST(SyncAccessText, MissingPackageLeavesTheDigest) {
    for (const char *missing : {"wireless", "devicelist"}) {
        SCOPED_TRACE(missing);
        node n;
        mqtt_test::log_capture log;
        n.root().write("/etc/config/wireless", "");
        n.root().write("/etc/config/devicelist", "");
        std::remove(n.root().path(std::string("/etc/config/") + missing).c_str());
        strcpy(access_sync_state.access_md5, "previous");
        std::string text;
        EXPECT_FALSE(build_access_text(&text, true));
        init_access_md5();
        EXPECT_STREQ(access_sync_state.access_md5, "previous");
        EXPECT_NE(log.text().find(std::string("Failed to load ") + missing + " config"), std::string::npos);
    }
}

// The backhaul walk: misc names the band and the interface, wireless holds its filter.
TEST(SyncBackhaulText, Walk) {
    // The firmware's own spelling of the interface option.
    const std::string misc_5g =
        "config backhauls 'backhauls'\n\toption backhaul '5g'\n\toption backhual_5g_ap_iface 'wl2'\n";
    const std::string bh_allow =
        "config wifi-iface\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n"
        "\tlist maclist '02:00:00:00:00:01'\n\tlist maclist '02:00:00:00:00:02'\n";
    struct {
        const char *name;
        std::string misc, wireless;
        std::string text;
    } cases[] = {
        {"allow with two addresses", misc_5g, "config wifi-iface\n\toption ifname 'wl0'\n" + bh_allow,
         R"({"policy_5g":"allow","list_5g":"02:00:00:00:00:01;02:00:00:00:00:02"})"},
        {"no filter on the interface", misc_5g, "config wifi-iface\n\toption ifname 'wl2'\n" + bh_allow,
         R"({"policy_5g":"","list_5g":""})"},
        {"filter without a list goes on to the next section",
         misc_5g, "config wifi-iface\n\toption ifname 'wl2'\n\toption macfilter 'deny'\n" + bh_allow,
         R"({"policy_5g":"allow","list_5g":"02:00:00:00:00:01;02:00:00:00:00:02"})"},
        {"mode cut to seven characters", misc_5g,
         "config wifi-iface\n\toption ifname 'wl2'\n\toption macfilter 'disabled'\n",
         R"({"policy_5g":"disable","list_5g":""})"},
        {"band without an interface option", "config backhauls 'backhauls'\n\toption backhaul '2g'\n", bh_allow,
         R"({"policy_5g":"","list_5g":""})"},
        {"the sender's spelling is not the digest's",
         "config backhauls 'backhauls'\n\toption backhaul '5g'\n\toption backhaul_5g_ap_iface 'wl2'\n", bh_allow,
         R"({"policy_5g":"","list_5g":""})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        n.root().write("/etc/config/misc", c.misc);
        n.root().write("/etc/config/wireless", c.wireless);
        std::string text;
        ASSERT_TRUE(build_backhaul_text(&text));
        EXPECT_EQ(text, c.text);
        init_backhaul_md5();
        EXPECT_EQ(std::string(backhaul_sync_state.backhaul_md5), short_md5(c.text));
    }
}

TEST(SyncBackhaulText, NotSetOrNotLoadableLeavesTheDigest) {
    struct {
        const char *name;
        const char *misc;  // nullptr: no package
        const char *message;
    } cases[] = {
        {"no backhaul option", "config backhauls 'backhauls'\n\toption backhaul_5g_ap_iface 'wl2'\n",
         "backhaul not set, return"},
        {"empty backhaul option", "config backhauls 'backhauls'\n\toption backhaul ''\n", "backhaul not set, return"},
        {"no misc package", nullptr, "Failed to load misc config"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        mqtt_test::log_capture log;
        if (c.misc)
            n.root().write("/etc/config/misc", c.misc);
        n.root().write("/etc/config/wireless", "");
        strcpy(backhaul_sync_state.backhaul_md5, "previous");
        init_backhaul_md5();
        EXPECT_STREQ(backhaul_sync_state.backhaul_md5, "previous");
        EXPECT_NE(log.text().find(c.message), std::string::npos);
    }
}

TEST(SyncWifiDigest, SyncbufOf15CharactersOrFewerLeavesTheDigest) {
    node n;
    mqtt_test::log_capture log;
    strcpy(wifi_sync_state.wifi_md5, "previous");
    n.root().script("/usr/bin/mesh_cmd", "[ \"$1\" = syncbuf ] && printf '%s\\n' '{\"ssid\":\"ab12\"}'");
    init_wifi_md5();
    EXPECT_STREQ(wifi_sync_state.wifi_md5, "previous");
    EXPECT_NE(log.text().find("\tjsonbuf invalid len: 15! "), std::string::npos);

    const std::string settings = R"({"ssid":"ab123"})";  // 16 characters
    n.root().script("/usr/bin/mesh_cmd", "[ \"$1\" = syncbuf ] && printf '%s\\n' '" + settings + "'");
    init_wifi_md5();
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), short_md5(settings));
}

TEST(SyncWifictlDigest, FirstThirtyTwoCharactersOfTheTool) {
    node n;
    strcpy(wifictl_sync_state.wifictl_md5, "previous");
    n.root().script("/usr/bin/lua", "echo short");
    init_wifictl_md5();
    EXPECT_STREQ(wifictl_sync_state.wifictl_md5, "previous");
    n.root().script("/usr/bin/lua",
                    "[ \"$1\" = \"$VN_SYSROOT/sbin/WifiAccessCtl.lua\" ] && [ \"$2\" = md5sum ] && echo " +
                        std::string(md5_abc) + "ffff");
    init_wifictl_md5();
    EXPECT_STREQ(wifictl_sync_state.wifictl_md5, md5_abc);
}

TEST(SyncSmartDigest, FirstThirtyOneDigitsOfTheTaskFile) {
    node n;
    n.root().write("/etc/smartcontroller/SmartTask.sc", "abc");
    init_smartcontroller_md5();
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), std::string(md5_abc, 31));
    std::remove(n.root().path("/etc/smartcontroller/SmartTask.sc").c_str());
    init_smartcontroller_md5();
    EXPECT_STREQ(smart_sync_state.smart_md5, "");
}

TEST(SyncLedTag, RenewedTagInBothFieldsAndInUci) {
    node n;
    n.root().write("/etc/config/ozled", "config settings 'settings'\n\toption led_on '1'\n");
    ozled_tag_renew();
    const std::string first = ozled_sync_state.ozled_md5;
    EXPECT_EQ(first.size(), 31u);
    EXPECT_EQ(first, ozled_sync_state.ozled_md5_timer);
    std::string stored = n.root().read("/etc/config/ozled");
    EXPECT_NE(stored.find("option ozled_md5 '" + first + "'"), std::string::npos) << stored;
    EXPECT_NE(stored.find("option ozled_md5_timer '" + first + "'"), std::string::npos) << stored;
    ozled_tag_renew();
    EXPECT_NE(std::string(ozled_sync_state.ozled_md5), first);
}

TEST(SyncLedTag, SetValueFailsWithoutThePackage) {
    node n;
    mqtt_test::log_capture log;
    // No ozled file has been written to this new node yet, so the load fails.
    EXPECT_EQ(uci_set_ozled_value("ozled_md5", "x"), -1);
    n.root().write("/etc/config/ozled", "config settings 'settings'\n");
    // The same call works once the package has a section "settings", and the value is in the file
    // when it returns.
    EXPECT_EQ(uci_set_ozled_value("ozled_md5", "x"), 0);
    EXPECT_NE(n.root().read("/etc/config/ozled").find("option ozled_md5 'x'"), std::string::npos);
}

}  // namespace
