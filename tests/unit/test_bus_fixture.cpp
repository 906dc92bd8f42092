#include "tests/unit/test_bus_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstring>

namespace bus_test {

bool wait_until(const std::function<bool()> &cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

bool connectable(const std::string &socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

child::child(const std::vector<std::string> &argv, const std::string &err_file) {
    std::string prog = test::bin_dir() + "/" + argv[0];
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(prog.c_str(), args.data());
        _exit(127);
    }
}

child::~child() {
    if (running())
        stop(SIGTERM);
}

bool child::running() {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

int child::stop(int sig) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    int status = -1;
    bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
}

node::node() : sock(root.path("/var/run/ubus.sock")) { start_daemon(); }

bool node::start_daemon() {
    daemon_ = std::make_unique<child>(std::vector<std::string>{"ubusd"}, root.path("/ubusd.err"));
    return wait_until([&] { return connectable(sock); });
}

bool node::start_stub(const std::string &object, const std::string &rel) {
    stubs_.push_back(std::make_unique<child>(std::vector<std::string>{"ubus_stub", "-s", sock, object, root.path(rel)},
                                             root.path("/stub.err")));
    return wait_until([&] { return ubus("list " + object).exit_code == 0; });
}

test::run_result node::ubus(const std::string &args, const std::string &input) const {
    return test::run(test::bin_dir() + "/ubus -s " + sock + " " + args, input);
}

}  // namespace bus_test
