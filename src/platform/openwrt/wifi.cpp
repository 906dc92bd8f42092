// Wi-Fi port over libiwinfo's scan and the wireless driver's private ioctl.
#include "platform/openwrt/wifi_iwinfo.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/fd.h"

namespace {

// The buffer the router's scan is given; libiwinfo does not bound its writes.
constexpr std::size_t scan_buffer_bytes = 81920;

// libiwinfo keeps backend state (netlink sockets, caches) between calls: it is
// released after every scan.
struct iwinfo_session {
    ~iwinfo_session() { iwinfo_finish(); }
};

}  // namespace

wifi_scan_entry wifi_entry_from_iwinfo(const iwinfo_scanlist_entry &e) {
    wifi_scan_entry out{};
    std::memcpy(out.bssid, e.mac, sizeof out.bssid);
    std::memcpy(out.ssid, e.ssid, strnlen(e.ssid, wifi_ssid_size));
    out.channel = e.channel;
    out.signal = e.signal;
    return out;
}

int wifi_scan(const char *ifname, const wifi_scan_filter &keep, wifi_scan_list &out) {
    out.count = 0;
    out.heard = 0;
    iwinfo_session session;
    const iwinfo_ops *ops = iwinfo_backend(ifname);
    if (!ops || !ops->scanlist)
        return WIFI_ERR_NO_IFACE;
    std::vector<iwinfo_scanlist_entry> buf(
        (scan_buffer_bytes + sizeof(iwinfo_scanlist_entry) - 1) / sizeof(iwinfo_scanlist_entry));
    int len = 0;
    if (ops->scanlist(ifname, reinterpret_cast<char *>(buf.data()), &len) != 0)
        return WIFI_ERR_SCAN;
    std::size_t n = len > 0 ? std::size_t(len) / sizeof(iwinfo_scanlist_entry) : 0;
    for (std::size_t i = 0; i < n && i < buf.size(); ++i)
        out.offer(wifi_entry_from_iwinfo(buf[i]), keep);
    return WIFI_OK;
}

int wifi_driver_request(unsigned long number, wifi_request &record) {
    fd_owner sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.fd < 0)
        return WIFI_ERR_SOCKET;
    if (ioctl(sock.fd, number, record.data()) < 0) {
        int err = errno;
        close(sock.release());
        errno = err;
        return WIFI_ERR_REQUEST;
    }
    return WIFI_OK;
}
