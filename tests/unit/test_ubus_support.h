// Fixtures for the event-loop thread tests: a bus daemon on the test node
// root and the `ubus` tool.
#pragma once

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/support/platform_tools.h"
#include "tests/unit/test_mqtt_support.h"

namespace ubus_test {

// The node's default socket in the current VN_SYSROOT.
inline std::string bus_socket() {
    const char *root = getenv("VN_SYSROOT");
    return std::string(root ? root : "") + "/var/run/ubus.sock";
}

inline test::run_result ubus_cli(const std::string &args) { return test::run(test::ubus_tool(bus_socket()) + args); }

// The node's bus daemon, on the default socket of the current VN_SYSROOT.
class bus_daemon {
public:
    bus_daemon() { start(); }
    bus_daemon(const bus_daemon &) = delete;
    bus_daemon &operator=(const bus_daemon &) = delete;

    void start() {
        const char *root = getenv("VN_SYSROOT");
        daemon_ = std::make_unique<test::child>(test::ubusd_argv(bus_socket()),
                                                std::string(root ? root : "/tmp") + "/ubusd.out");
        ready_ = test::wait_until([] { return ubus_cli("list").exit_code == 0; });
    }
    void stop() {
        if (daemon_)
            daemon_->stop(SIGKILL);
        daemon_.reset();
    }
    bool ready() const { return ready_; }

private:
    std::unique_ptr<test::child> daemon_;
    bool ready_ = false;
};

// A stand-in object answering from a folder; its output goes beside the folder.
class stub_object {
public:
    stub_object(const std::string &object, const std::string &dir)
        : server_({"ubus_stub", object, dir}, dir + "/../" + object + ".out") {
        ready_ = test::wait_until([&object] { return ubus_cli("list " + object).exit_code == 0; });
    }
    bool ready() const { return ready_; }

private:
    test::child server_;
    bool ready_ = false;
};

}  // namespace ubus_test
