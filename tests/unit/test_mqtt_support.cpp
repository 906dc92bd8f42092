/*
 * Gives the messaging tests a fake node and a readable log. A node fills its root with stub
 * programs and configuration files: the stubs answer from files under sim/data and append their
 * arguments under sim/calls, where the tests read them back. A log_capture points file descriptor
 * 2 at a temporary file and restores it when it ends. The remaining functions find loopback
 * addresses for a broker and reset the global configuration, which tests share and so have to
 * reset before they rely on it.
 */
#include "tests/unit/test_mqtt_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "base/log.h"
#include "mqtt/feature_hub.h"
#include "mqtt/settings.h"

namespace mqtt_test {

namespace {

// Stubs in the node root: each records its arguments and prints what the
// test put in its data file.
constexpr char mesh_cmd_stub[] = R"(echo "$*" >> "$VN_SYSROOT/sim/calls/mesh_cmd"
case "$1" in
backhaul) cat "$VN_SYSROOT/sim/data/bh_band" 2>/dev/null ;;
bhap_iface_macaddr) cat "$VN_SYSROOT/sim/data/bhap_mac" 2>/dev/null ;;
*) exit 1 ;;
esac
)";

// The first line writes the arguments in brackets without a line break and the second ends the
// line, so a call with no arguments still leaves an empty line.
constexpr char logger_stub[] = R"(for a in "$@"; do printf '[%s]' "$a"; done >> "$VN_SYSROOT/sim/calls/logger"
echo >> "$VN_SYSROOT/sim/calls/logger"
)";

}  // namespace

sockaddr_in broker_endpoint(const std::string &addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MQTT_BROKER_PORT);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

node::node() {
    root_.script("/usr/bin/mesh_cmd", mesh_cmd_stub);
    root_.script("/usr/bin/logger", logger_stub);
    // Creates the calls folder: the stubs append with a shell redirect, which makes a missing file
    // but not a missing folder.
    root_.write("/sim/calls/.keep", "");
    set_cap_ip("");
    set_band("5g");
    set_bhap_mac(bh_mac);
    set_wireless(bh_key, bh_key, bh_mac);
    set_ca("not a certificate\n");
}


// Writes the whole file anew, so a later call replaces the address set before.
void node::set_cap_ip(const std::string &ip) {
    std::string text = "config core 'common'\n\toption NETMODE 'whc_re'\n";
    if (!ip.empty())
        text += "\toption CAP_IP '" + ip + "'\n";
    root_.write("/etc/config/vessun", text);
}

void node::set_band(const std::string &band) { root_.write("/sim/data/bh_band", band.empty() ? "" : band + "\n"); }

void node::set_bhap_mac(const std::string &mac) { root_.write("/sim/data/bhap_mac", mac.empty() ? "" : mac + "\n"); }

void node::set_wireless(const std::string &key_5g, const std::string &key_2g, const std::string &mac) {
    std::string text;
    if (!key_5g.empty())
        text += "config wifi-iface 'backhaul_5g_ap_iface'\n\toption key '" + key_5g + "'\n\toption macaddr '" + mac +
                "'\n\n";
    if (!key_2g.empty())
        text += "config wifi-iface 'backhaul_2g_ap_iface'\n\toption key '" + key_2g + "'\n\toption macaddr '" + mac +
                "'\n\n";
    // The keys are in this file, so just its owner may read it.
    root_.write("/etc/config/wireless", text, 0600);
}

void node::set_ca(const std::string &pem) { root_.write("/usr/share/vessun/cc/mq_a1", pem); }

std::string node::logger_calls() const { return root_.calls("logger"); }

std::string node::mesh_cmd_calls() const { return root_.calls("mesh_cmd"); }

log_capture::log_capture() {
    char tmpl[] = "/tmp/vn-mqtt-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    // Flushed before the switch, so text already buffered goes to the old standard error and not
    // into the capture.
    fflush(stderr);
    // The copy keeps the old target open for the destructor. Captures can be nested if they end in
    // reverse order, as locals do.
    saved_fd_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

log_capture::~log_capture() {
    // Pushes out what is still buffered while descriptor 2 points at the file; after the switch it
    // would land in the restored output.
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    unlink(path_.c_str());
}

std::string log_capture::text() const {
    fflush(stderr);
    std::string out;
    // Opens the file separately, so reading does not move the position at which the log goes on
    // writing.
    if (FILE *f = fopen(path_.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

size_t log_capture::count(const std::string &needle) const {
    std::string t = text();
    size_t n = 0;
    // Goes on behind each match, so matches do not overlap: "aa" is found twice in "aaaa". The
    // needle must not be empty, as the search advances by its length.
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size()))
        ++n;
    return n;
}

bool log_capture::wait_for(const std::string &needle, size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return count(needle) >= n; }, limit);
}


std::string free_loopback_address() {
    // 127.2xx.*.*: away from the mesh launcher's 127.1xx blocks.
    static unsigned next = static_cast<unsigned>(getpid()) * 7u;
    for (int tries = 0; tries < 1000; ++tries) {
        unsigned n = next++;
        // The counter is spread over three parts of the address: 12501 gives 200 + 1, 250 % 250 =
        // 0 and 1 + 1, so 127.201.0.2.
        std::string addr = "127." + std::to_string(200 + n % 50) + "." + std::to_string((n / 50) % 250) + "." +
                           std::to_string(1 + (n / 12500) % 250);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = broker_endpoint(addr);
        // A successful bind proves that the port is free on this address; the socket is closed
        // again so that the caller can use it.
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return addr;
    }
    // Empty after 1000 addresses in a row could not be bound.
    return "";
}

bool broker_listening(const std::string &addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = broker_endpoint(addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void reset_log_and_cfg() {
    log_mode_set(LOG_MODE_STDERR);
    log_level_set(LOG_DEBUG);
    cfg = node_config{};
    // A node's section digests start empty, as its configuration does.
    for (const section_walk_step &s : hub_sections(section_order::description))
        s.key->digest[0] = '\0';
}

void reset_as_re() {
    reset_log_and_cfg();
    cfg.is_whc_re = 1;
    cfg.product = 2;
    strcpy(cfg.lan_ip, "192.168.10.2");
}

}  // namespace mqtt_test
