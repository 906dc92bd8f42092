// The router's scan entries (libiwinfo) as the Wi-Fi port's entries.
#pragma once

// A C header without C++ linkage guards.
extern "C" {
#include <iwinfo.h>
}

#include "platform/wifi.h"

// The port's entry for one libiwinfo scan entry: the SSID cut to 32 bytes at
// its terminator and zero-padded, BSSID, channel and signal byte as reported.
wifi_scan_entry wifi_entry_from_iwinfo(const iwinfo_scanlist_entry &e);
