// Fixtures for the bus tests: a bus daemon on a test node root, stand-in
// object servers, and the `ubus` tool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"

namespace bus_test {

using test::wait_until;
bool connectable(const std::string &socket_path);

using test::child;

// A node root with its bus daemon on the default socket.
class node {
public:
    node();
    test::sysroot root;
    std::string sock;

    bool start_daemon();
    int stop_daemon(int sig) { return daemon_ ? daemon_->stop(sig) : -1; }
    std::string daemon_log() const { return root.read("/ubusd.err"); }
    // Serves object from the folder rel of the root; waits until it is listed.
    bool start_stub(const std::string &object, const std::string &rel);
    // `ubus -s SOCK args`
    test::run_result ubus(const std::string &args, const std::string &input = "") const;

private:
    std::unique_ptr<child> daemon_;
    std::vector<std::unique_ptr<child>> stubs_;
};

}  // namespace bus_test
