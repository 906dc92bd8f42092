// Wi-Fi port: the scan of a 2.4 GHz interface and the wireless driver's
// private requests (station removal). A request record is built by its
// caller; the port hands it to the driver unchanged, so the record's layout
// lives with the feature that needs it. One scan at a time (the router's
// scan library keeps state between calls); a request may run beside a scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr std::size_t wifi_ssid_size = 32;
inline constexpr std::size_t wifi_scan_max = 32;  // entries a scan keeps

// One BSS as the router's scan reports it.
struct wifi_scan_entry {
    uint8_t bssid[6];
    char ssid[wifi_ssid_size];  // zero-padded; no terminator when 32 bytes long
    uint8_t channel;
    uint8_t signal;  // dBm as an unsigned byte: signal - 256 is the dBm figure
};

using wifi_scan_filter = std::function<bool(const wifi_scan_entry &)>;

struct wifi_scan_list {
    wifi_scan_entry entries[wifi_scan_max];
    std::size_t count = 0;  // entries kept
    std::size_t heard = 0;  // entries the scan reported, kept or not

    // Counts e as heard; keeps it when there is room and keep (empty: every
    // entry) accepts it.
    void offer(const wifi_scan_entry &e, const wifi_scan_filter &keep) {
        ++heard;
        if (count < wifi_scan_max && (!keep || keep(e)))
            entries[count++] = e;
    }
};

enum : int {
    WIFI_OK = 0,
    WIFI_ERR_NO_IFACE = -1,  // no wireless interface of that name
    WIFI_ERR_SCAN = -2,      // the interface cannot scan now
    WIFI_ERR_SOCKET = -3,    // no socket for the request (errno tells why)
    WIFI_ERR_REQUEST = -4,   // the driver refused the request (errno tells why)
};

// Scans ifname and fills out (cleared first) with the entries keep accepts,
// in scan order, at most wifi_scan_max. May take seconds on a radio.
// WIFI_OK, also for a scan that heard nothing (out.heard 0),
// WIFI_ERR_NO_IFACE or WIFI_ERR_SCAN.
int wifi_scan(const char *ifname, const wifi_scan_filter &keep, wifi_scan_list &out);

// A wireless request record (struct iwreq): interface name in bytes 0-15,
// the request's data after it.
inline constexpr std::size_t wifi_request_size = 32;
using wifi_request = std::array<uint8_t, wifi_request_size>;

// Issues the private driver request number with record on a socket of its
// own (the driver may write its answer into record). WIFI_OK, or
// WIFI_ERR_SOCKET or WIFI_ERR_REQUEST with errno set by the failing step.
int wifi_driver_request(unsigned long number, wifi_request &record);
