// Wi-Fi port over files in the node root, in place of a radio and its driver:
//   sim/hw/scan/IFNAME      what a scan of IFNAME hears: "BSSID SSID CHANNEL SIGNAL_DBM" lines
//   sim/hw/stations/IFNAME  the stations on IFNAME, one MAC a line
//   sim/calls/wifi_scan, sim/calls/wifi_station   one entry per scan / driver request
//   sim/fail/wifi_scan, sim/fail/wifi_station     while present, scans / requests fail
#include "platform/wifi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/paths.h"

namespace {

// The driver's private request that removes a station (SIOCIWFIRSTPRIV + 15).
constexpr unsigned long kick_request = 0x8BEF;
constexpr uint16_t family_ether = 1;  // ARPHRD_ETHER: the record carries a MAC

// A name that can be a file name below sim/hw and a call-log argument.
bool iface_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 15 || name[0] == '.')
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// One call-log entry; the arguments hold no quote, so quoting is plain.
void record_call(const char *tool, const std::vector<std::string> &args) {
    std::string dir = sys_path("/sim/calls");
    mkdir(sys_path("/sim").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "'" : " '") + a + "'";
    line += "\n";
    fd_owner fd(open((dir + "/" + tool).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.fd < 0 || !write_all(fd.fd, line.data(), line.size()))
        VN_LOG(LOG_ERR, "wifi sim: cannot record %s: %s", tool, strerror(errno));
}

bool failing(const char *tool) {
    return access(sys_path(std::string("/sim/fail/") + tool).c_str(), F_OK) == 0;
}

std::string mac_text(const uint8_t *m) {
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

bool parse_mac(const std::string &text, uint8_t *out) {
    unsigned v[6];
    char tail;
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &tail) != 6 ||
        text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = uint8_t(v[i]);
    return true;
}

bool parse_int(const std::string &text, long lo, long hi, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// "BSSID SSID CHANNEL SIGNAL_DBM": the SSID is whatever lies between the first
// blank and the last two fields (blanks kept, empty for a hidden network).
bool parse_scan_line(const std::string &line, wifi_scan_entry &e) {
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    size_t middle = last == std::string::npos || last == 0 ? std::string::npos
                                                           : line.rfind(' ', last - 1);
    if (first == std::string::npos || middle == std::string::npos || middle < first)
        return false;
    long channel = 0, dbm = 0;
    std::string ssid = middle > first ? line.substr(first + 1, middle - first - 1) : "";
    if (!parse_mac(line.substr(0, first), e.bssid) ||
        !parse_int(line.substr(middle + 1, last - middle - 1), 1, 255, channel) ||
        !parse_int(line.substr(last + 1), -255, -1, dbm))
        return false;
    std::memset(e.ssid, 0, sizeof e.ssid);
    std::memcpy(e.ssid, ssid.data(), std::min(ssid.size(), wifi_ssid_size));
    e.channel = uint8_t(channel);
    e.signal = uint8_t(dbm + 256);
    return true;
}

// Removes mac from the station list of ifname: 0 or an errno.
int remove_station(const std::string &ifname, const uint8_t *mac) {
    std::string path = sys_path("/sim/hw/stations/" + ifname);
    std::ifstream in(path);
    if (!in)
        return ENODEV;
    std::string kept, line;
    bool found = false;
    while (std::getline(in, line)) {
        uint8_t m[6];
        if (!found && parse_mac(line, m) && std::memcmp(m, mac, 6) == 0)
            found = true;
        else
            kept += line + "\n";
    }
    if (!found)
        return EINVAL;
    return replace_file(AT_FDCWD, path, kept.data(), kept.size(), 0644);
}

}  // namespace

int wifi_scan(const char *ifname, const wifi_scan_filter &keep, wifi_scan_list &out) {
    out.count = 0;
    out.heard = 0;
    std::string name = ifname ? ifname : "";
    if (!iface_name_ok(name))
        return WIFI_ERR_NO_IFACE;
    record_call("wifi_scan", {name});
    if (failing("wifi_scan"))
        return WIFI_ERR_SCAN;
    std::string path = sys_path("/sim/hw/scan/" + name);
    std::ifstream in(path);
    if (!in)
        return WIFI_ERR_NO_IFACE;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        wifi_scan_entry e{};
        if (line.empty())
            continue;
        if (parse_scan_line(line, e))
            out.offer(e, keep);
        else
            VN_LOG(LOG_ERR, "wifi sim: %s:%d: not \"BSSID SSID CHANNEL SIGNAL_DBM\", skipped",
                   path.c_str(), n);
    }
    return WIFI_OK;
}

int wifi_driver_request(unsigned long number, wifi_request &record) {
    const char *name = reinterpret_cast<const char *>(record.data());
    std::string ifname(name, strnlen(name, 16));
    bool name_ok = record[15] == 0 && iface_name_ok(ifname);
    char num[24];
    snprintf(num, sizeof num, "0x%lx", number);
    std::vector<std::string> args{num, name_ok ? ifname : ""};
    if (number == kick_request)
        args.push_back(mac_text(&record[18]));
    record_call("wifi_station", args);

    int err = 0;
    uint16_t family;
    std::memcpy(&family, &record[16], sizeof family);
    if (failing("wifi_station"))
        err = EIO;
    else if (!name_ok)
        err = ENODEV;
    else if (number != kick_request)
        err = EOPNOTSUPP;
    else if (family != family_ether)
        err = EINVAL;
    else
        err = remove_station(ifname, &record[18]);
    if (err) {
        errno = err;
        return WIFI_ERR_REQUEST;
    }
    return WIFI_OK;
}
