// Wi-Fi port on the sim platform: scans from sim/hw/scan, station removal
// from sim/hw/stations, call logs and failure switches.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/wifi.h"
#include "tests/unit/support/sysroot.h"

namespace {

// The one request number the sim acts on in these tests; another number is refused with
// EOPNOTSUPP.
constexpr unsigned long kick = 0x8BEF;

// Reads at most wifi_ssid_size bytes, so a name that fills the field without a closing NUL doesn't
// run into the next member.
std::string ssid_of(const wifi_scan_entry &e) {
    return std::string(e.ssid, strnlen(e.ssid, wifi_ssid_size));
}

// The record as the radio feature builds it: name, family 1, MAC, zeros.
wifi_request kick_record(const char *ifname, const uint8_t (&mac)[6], uint16_t family = 1) {
    wifi_request r{};
    // At most 15 bytes are copied into the 16-byte name field. The record starts as zeros, so byte
    // 15 stays zero and ends even a name that was cut.
    std::memcpy(r.data(), ifname, strnlen(ifname, 15));
    // Copied in the host's byte order to bytes 16 and 17, right after the name; the MAC follows in
    // bytes 18 to 23.
    std::memcpy(&r[16], &family, sizeof family);
    std::memcpy(&r[18], mac, 6);
    return r;
}

constexpr uint8_t sta[6] = {0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22};

TEST(WifiSimScan, ReadsEachFieldOfAnEntry) {
    test::sysroot root;
    // Upper and lower case are mixed in the MAC on purpose: both must read as the same hex digits.
    root.write("/sim/hw/scan/wl1", "A0:b1:C2:d3:E4:f5 vn-mesh 6 -95\n");
    wifi_scan_list list;
    ASSERT_EQ(wifi_scan("wl1", nullptr, list), WIFI_OK);
    ASSERT_EQ(list.count, 1u);
    const wifi_scan_entry &e = list.entries[0];
    const uint8_t bssid[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    EXPECT_EQ(std::memcmp(e.bssid, bssid, 6), 0);
    EXPECT_EQ(ssid_of(e), "vn-mesh");
    EXPECT_EQ(e.channel, 6);
    EXPECT_EQ(e.signal, 161);  // -95 dBm as the driver's byte
    EXPECT_EQ(root.calls("wifi_scan"), "'wl1'\n");
}

TEST(WifiSimScan, TakesTheSsidBetweenTheFirstAndTheLastTwoFields) {
    struct row {
        const char *line;
        std::string ssid;
    };
    // The MAC is taken from the front and channel and signal from the back; what is left between
    // them is the SSID, spaces included. So "1 2 -3" is SSID 1, channel 2, signal -3, and a line
    // with nothing in between is a hidden network, not a malformed line.
    const row rows[] = {
        {"00:00:00:00:00:01 my home net 11 -40", "my home net"},
        {"00:00:00:00:00:01 1 2 -3", "1"},
        {"00:00:00:00:00:01 6 -50", ""},  // hidden
        {"00:00:00:00:00:01 0123456789abcdef0123456789abcdefXYZ 1 -60",
         "0123456789abcdef0123456789abcdef"},  // cut to 32 bytes
    };
    for (const row &r : rows) {
        test::sysroot root;
        root.write("/sim/hw/scan/wl1", std::string(r.line) + "\n");
        wifi_scan_list list;
        ASSERT_EQ(wifi_scan("wl1", nullptr, list), WIFI_OK) << r.line;
        ASSERT_EQ(list.count, 1u) << r.line;
        EXPECT_EQ(ssid_of(list.entries[0]), r.ssid) << r.line;
    }
}

TEST(WifiSimScan, SkipsMalformedLinesAndKeepsTheRest) {
    test::sysroot root;
    // Only the first and last lines are good. The others sit just past the limits: channels 0 and
    // 256, and signals 0 and -256, which can't be stored as a nonzero byte.
    root.write("/sim/hw/scan/wl1",
               "00:00:00:00:00:01 a 1 -50\n"
               "00:00:00:00:00:0g a 1 -50\n"      // not a MAC
               "00:00:00:00:00:001 a 1 -50\n"     // too long
               "00:00:00:00:00:02 a 0 -50\n"      // channel 0
               "00:00:00:00:00:02 a 256 -50\n"    // channel past a byte
               "00:00:00:00:00:02 a 1 0\n"        // not a dBm figure
               "00:00:00:00:00:02 a 1 -256\n"
               "00:00:00:00:00:02 a 1 -5x\n"
               "00:00:00:00:00:02 -50\n"          // fields missing
               "garbage\n"
               "\n"
               "00:00:00:00:00:03 b 11 -1\n");
    wifi_scan_list list;
    ASSERT_EQ(wifi_scan("wl1", nullptr, list), WIFI_OK);
    ASSERT_EQ(list.count, 2u);
    // Malformed lines aren't counted as heard either.
    EXPECT_EQ(list.heard, 2u);
    EXPECT_EQ(list.entries[0].bssid[5], 1);
    EXPECT_EQ(list.entries[1].bssid[5], 3);
    // The dBm figure is stored modulo 256, so -1 becomes 255.
    EXPECT_EQ(list.entries[1].signal, 255);
}

TEST(WifiSimScan, KeepsWhatTheFilterAcceptsInOrderUpToThirtyTwo) {
    test::sysroot root;
    std::string lines;
    // Odd numbers are "mesh", giving 40 matches out of 80, more than the list can hold.
    for (int i = 0; i < 80; ++i) {
        char line[64];
        snprintf(line, sizeof line, "00:00:00:00:00:%02x %s 1 -50\n", i, i % 2 ? "mesh" : "other");
        lines += line;
    }
    root.write("/sim/hw/scan/wl1", lines);
    wifi_scan_list list;
    auto mesh_only = [](const wifi_scan_entry &e) { return ssid_of(e) == "mesh"; };
    ASSERT_EQ(wifi_scan("wl1", mesh_only, list), WIFI_OK);
    // Counts every well-formed line, including those the filter turned down and those that came
    // after the list was full.
    EXPECT_EQ(list.heard, 80u);
    ASSERT_EQ(list.count, wifi_scan_max);
    for (size_t i = 0; i < list.count; ++i)
        EXPECT_EQ(list.entries[i].bssid[5], 2 * i + 1) << i;
}

TEST(WifiSimScan, AnEmptyFileIsAScanThatHeardNothing) {
    test::sysroot root;
    root.write("/sim/hw/scan/wl1", "");
    wifi_scan_list list;
    // A leftover count from earlier use; the scan has to reset it even when it finds nothing.
    list.count = 5;
    EXPECT_EQ(wifi_scan("wl1", nullptr, list), WIFI_OK);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.heard, 0u);
}

TEST(WifiSimScan, UnknownOrUnsafeInterfacesAreNoInterface) {
    test::sysroot root;
    root.write("/sim/hw/scan/wl1", "00:00:00:00:00:01 a 1 -50\n");
    // "../x" would lead here from the scan folder. As the file exists and holds a good line, that
    // name can only fail because it is refused, not because nothing is there.
    root.write("/sim/hw/x", "00:00:00:00:00:01 a 1 -50\n");
    for (const char *name : {"wl0", "", "../x", ".", "wl1/", "a-very-long-name0", "w l1"}) {
        wifi_scan_list list;
        EXPECT_EQ(wifi_scan(name, nullptr, list), WIFI_ERR_NO_IFACE) << name;
        EXPECT_EQ(list.count, 0u) << name;
    }
    wifi_scan_list list;
    EXPECT_EQ(wifi_scan(nullptr, nullptr, list), WIFI_ERR_NO_IFACE);
}

TEST(WifiSimScan, FailureSwitchMakesTheScanFailAfterRecordingIt) {
    test::sysroot root;
    root.write("/sim/hw/scan/wl1", "00:00:00:00:00:01 a 1 -50\n");
    // The file is empty: its presence alone turns the failure on.
    root.write("/sim/fail/wifi_scan", "");
    wifi_scan_list list;
    EXPECT_EQ(wifi_scan("wl1", nullptr, list), WIFI_ERR_SCAN);
    EXPECT_EQ(list.count, 0u);
    // The call is logged even though it fails, so a test can still see that a scan was attempted.
    EXPECT_EQ(root.calls("wifi_scan"), "'wl1'\n");
}

TEST(WifiSimStation, KickRemovesTheStationAndRecordsTheRequest) {
    test::sysroot root;
    // The station is listed in upper case while the request carries raw bytes, so the match can't
    // depend on the case of the text. The other two lines must keep their order.
    root.write("/sim/hw/stations/wl0", "00:00:00:00:00:01\nAA:BB:CC:00:11:22\n00:00:00:00:00:02\n");
    wifi_request r = kick_record("wl0", sta);
    ASSERT_EQ(wifi_driver_request(kick, r), WIFI_OK);
    EXPECT_EQ(root.read("/sim/hw/stations/wl0"), "00:00:00:00:00:01\n00:00:00:00:00:02\n");
    EXPECT_EQ(root.calls("wifi_station"), "'0x8bef' 'wl0' 'aa:bb:cc:00:11:22'\n");

    // Cleared first so that the EINVAL below can only come from the second call.
    errno = 0;
    EXPECT_EQ(wifi_driver_request(kick, r), WIFI_ERR_REQUEST);  // no longer there
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(root.read("/sim/hw/stations/wl0"), "00:00:00:00:00:01\n00:00:00:00:00:02\n");
}

TEST(WifiSimStation, RefusedRequestsLeaveTheStationsAsTheyWere) {
    // All rows return the same WIFI_ERR_REQUEST, so errno is what tells the causes apart.
    // fail_switch has a default, and only the last row sets it.
    struct row {
        const char *what;
        unsigned long number;
        wifi_request record;
        int error;
        const char *logged;
        bool fail_switch = false;
    };
    const uint8_t other[6] = {0, 0, 0, 0, 0, 9};
    wifi_request unterminated = kick_record("wl0", sta);
    // Fills all 16 name bytes, including the closing zero, and leaves the family and MAC after
    // them intact. The log then shows an empty name, as it does for an unsafe one.
    std::memset(unterminated.data(), 'w', 16);
    const row rows[] = {
        {"station not there", kick, kick_record("wl0", other), EINVAL,
         "'0x8bef' 'wl0' '00:00:00:00:00:09'\n"},
        {"no such interface", kick, kick_record("wl9", sta), ENODEV,
         "'0x8bef' 'wl9' 'aa:bb:cc:00:11:22'\n"},
        {"name not terminated", kick, unterminated, ENODEV, "'0x8bef' '' 'aa:bb:cc:00:11:22'\n"},
        {"name unsafe", kick, kick_record("../x", sta), ENODEV,
         "'0x8bef' '' 'aa:bb:cc:00:11:22'\n"},
        {"another request", 0x8BE0, kick_record("wl0", sta), EOPNOTSUPP, "'0x8be0' 'wl0'\n"},
        {"not a MAC address", kick, kick_record("wl0", sta, 2), EINVAL,
         "'0x8bef' 'wl0' 'aa:bb:cc:00:11:22'\n"},
        {"failure switch", kick, kick_record("wl0", sta), EIO,
         "'0x8bef' 'wl0' 'aa:bb:cc:00:11:22'\n", true},
    };
    for (const row &t : rows) {
        // A new root per row, so the log holds just this call and a failure switch can't carry
        // over.
        test::sysroot root;
        const std::string stations = "aa:bb:cc:00:11:22\n";
        root.write("/sim/hw/stations/wl0", stations);
        // The target of "../x" from the stations folder, listing the same station, so the unsafe
        // name has to be turned down by its form.
        root.write("/sim/hw/x", stations);
        if (t.fail_switch)
            root.write("/sim/fail/wifi_station", "");
        // The rows are const, so the request gets a copy it can write to.
        wifi_request r = t.record;
        errno = 0;
        EXPECT_EQ(wifi_driver_request(t.number, r), WIFI_ERR_REQUEST) << t.what;
        EXPECT_EQ(errno, t.error) << t.what;
        EXPECT_EQ(root.read("/sim/hw/stations/wl0"), stations) << t.what;
        EXPECT_EQ(root.calls("wifi_station"), t.logged) << t.what;
    }
}

}  // namespace
