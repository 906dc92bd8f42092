#include "tests/unit/test_bus_fixture.h"

#include "tests/unit/support/platform_tools.h"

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

bool connectable(const std::string &socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the final zero of the cleared address.
    strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

node::node() : sock(root.path("/var/run/ubus.sock")) { start_daemon(); }

bool node::start_daemon() {
    // The new child starts before the assignment destroys the old one, so a running daemon must be
    // stopped first.
    daemon_ = std::make_unique<child>(test::ubusd_argv(sock), root.path("/ubusd.err"));
    return wait_until([&] { return connectable(sock); });
}

bool node::start_stub(const std::string &object, const std::string &rel) {
    stubs_.push_back(std::make_unique<child>(std::vector<std::string>{"ubus_stub", "-s", sock, object, root.path(rel)},
                                             root.path("/stub.err")));
    return wait_until([&] { return ubus("list " + object).exit_code == 0; });
}

test::run_result node::ubus(const std::string &args, const std::string &input) const {
    return test::run(test::ubus_tool(sock) + args, input);
}

}  // namespace bus_test
