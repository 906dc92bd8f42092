// Fixtures for the event-loop thread tests: a bus daemon on the test node
// root and the `ubus` tool.
#pragma once

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"

namespace ubus_test {

inline test::run_result ubus_cli(const std::string &args) {
    return test::run(test::bin_dir() + "/ubus " + args);
}

// The node's bus daemon, on the default socket of the current VN_SYSROOT.
class bus_daemon {
public:
    bus_daemon() { start(); }
    ~bus_daemon() { stop(); }
    bus_daemon(const bus_daemon &) = delete;
    bus_daemon &operator=(const bus_daemon &) = delete;

    void start() {
        std::string prog = test::bin_dir() + "/ubusd";
        pid_ = fork();
        if (pid_ == 0) {
            execl(prog.c_str(), "ubusd", (char *)nullptr);
            _exit(127);
        }
        ready_ = mqtt_test::wait_until([] { return ubus_cli("list").exit_code == 0; });
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace ubus_test
