/*
 * Builds the command lines with which tests run the bus daemon and the bus and configuration tools
 * against a test's own socket and folders.
 */
#include "tests/unit/support/platform_tools.h"

#include <unistd.h>

#include "tests/unit/support/sysroot.h"

namespace test {

std::vector<std::string> ubusd_argv(const std::string &socket) {
    make_parents(socket);
    std::vector<std::string> argv;
    if (geteuid() != 0)
        argv = {"unshare", "--user", "--map-root-user"};
    argv.insert(argv.end(), {VN_OPENWRT_UBUSD, "-s", socket});
    return argv;
}

std::string ubus_tool(const std::string &socket) { return std::string(VN_OPENWRT_UBUS) + " -s '" + socket + "' "; }

// The trailing space lets a caller append the subcommand directly; root must hold no single quote,
// which would end the shell quoting early.
std::string uci_tool(const std::string &root) {
    return std::string(VN_OPENWRT_UCI) + " -c '" + root + "/etc/config' -C '" + root + "/var/run/uci' -t '" + root +
           "/tmp/.uci' ";
}

std::string uci_dir() { return VN_UCI_DIR; }

}  // namespace test
