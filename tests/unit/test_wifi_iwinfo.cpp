// Wi-Fi port over libiwinfo and the driver's ioctl, as far as a workstation
// without a radio can take it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/openwrt/wifi_iwinfo.h"

namespace {

// The SSID is copied with no length check, so it must fit the entry's field together with its
// terminator.
iwinfo_scanlist_entry iwinfo_entry(const char *ssid) {
    iwinfo_scanlist_entry e;
    // The filler is nonzero so that bytes past the SSID's terminator stay 0x5a; a conversion that
    // copied the whole field would then fail the padding test.
    std::memset(&e, 0x5a, sizeof e);  // what the scan left in its buffer
    const uint8_t mac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    std::memcpy(e.mac, mac, 6);
    std::strcpy(e.ssid, ssid);
    e.channel = 11;
    // Above 127 on purpose: read as a signed byte, 161 would become -95.
    e.signal = 161;
    return e;
}

TEST(WifiIwinfoEntry, CopiesBssidChannelAndSignalByte) {
    wifi_scan_entry e = wifi_entry_from_iwinfo(iwinfo_entry("mesh"));
    const uint8_t mac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(std::memcmp(e.bssid, mac, 6), 0);
    EXPECT_EQ(e.channel, 11);
    EXPECT_EQ(e.signal, 161);
}

TEST(WifiIwinfoEntry, ZeroPadsTheSsidAfterItsTerminator) {
    // The longest case fills the destination completely, leaving no zero after it; "mesh" leaves
    // zeros from index 4 on.
    const std::string full(wifi_ssid_size, 'S');
    for (const std::string &ssid : {std::string(), std::string("mesh"), full}) {
        wifi_scan_entry e = wifi_entry_from_iwinfo(iwinfo_entry(ssid.c_str()));
        char expected[wifi_ssid_size] = {};
        std::memcpy(expected, ssid.data(), ssid.size());
        EXPECT_EQ(std::memcmp(e.ssid, expected, wifi_ssid_size), 0) << ssid;
    }
}

TEST(WifiIwinfoScan, UnknownInterfaceIsNoInterface) {
    wifi_scan_list list;
    // A stale count, so the zero below shows that a failed scan resets the list.
    list.count = 3;
    EXPECT_EQ(wifi_scan("vn-none0", nullptr, list), WIFI_ERR_NO_IFACE);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(wifi_scan("", nullptr, list), WIFI_ERR_NO_IFACE);
}

TEST(WifiIwinfoRequest, TheKernelRefusesARequestForAnUnknownInterface) {
    wifi_request r{};
    // Copies no terminator; the zeroed request supplies it.
    std::memcpy(r.data(), "vn-none0", 8);
    const uint16_t family = 1;
    std::memcpy(&r[16], &family, sizeof family);
    // Cleared first, so a nonzero value afterwards comes from this request.
    errno = 0;
    EXPECT_EQ(wifi_driver_request(0x8BEF, r), WIFI_ERR_REQUEST);
    EXPECT_NE(errno, 0);
}

}  // namespace
