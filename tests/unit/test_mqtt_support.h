// Shared by the messaging tests: a node root with the backhaul settings and
// firmware stubs the connection data needs, and a live view of the log.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"

namespace mqtt_test {

inline constexpr char bh_key[] = "mesh-backhaul-key-1";
inline constexpr char bh_mac[] = "02:56:4e:02:00:05";

// Everything written below VN_SYSROOT; PATH gets the root's bin folders and
// the built programs first while the node exists.
class node {
public:
    node();
    node(const node &) = delete;
    node &operator=(const node &) = delete;

    test::sysroot &root() { return root_; }
    // vessun.common.CAP_IP; "" leaves the option out.
    void set_cap_ip(const std::string &ip);
    // What "mesh_cmd backhaul get real_band" prints ("" prints nothing).
    void set_band(const std::string &band);
    // What "mesh_cmd bhap_iface_macaddr" prints ("" prints nothing).
    void set_bhap_mac(const std::string &mac);
    // The wireless package: the keys (and MACs) of the two backhaul interfaces;
    // an empty key leaves the interface out.
    void set_wireless(const std::string &key_5g, const std::string &key_2g, const std::string &mac);
    void set_ca(const std::string &pem);
    // Arguments of every logger call, one line each, as the stub wrote them.
    std::string logger_calls() const;
    std::string mesh_cmd_calls() const;

private:
    test::sysroot root_;
    test::path_prefix path_{{root_.path("/usr/bin"), test::uci_dir()}};
};

// Standard error goes to a file while this exists (log lines of every thread
// and of child processes), readable at any moment.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text() const;
    size_t count(const std::string &needle) const;
    // Bounded wait until the log holds needle at least n times.
    bool wait_for(const std::string &needle, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(40)) const;

private:
    std::string path_;
    int saved_fd_ = -1;
};

using test::wait_until;

// A loopback address (127.x.y.z) where nothing listens on the broker port;
// each call gives another one.
std::string free_loopback_address();
// Whether something accepts connections on addr's broker port.
bool broker_listening(const std::string &addr);
// addr's broker port, for bind or connect.
sockaddr_in broker_endpoint(const std::string &addr);

// Debug level on standard error, a zeroed node configuration and empty
// section digests.
void reset_log_and_cfg();
// The same, for an RE (product 2) at 192.168.10.2.
void reset_as_re();

}  // namespace mqtt_test
