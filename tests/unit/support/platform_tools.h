// The router's bus daemon and its `ubus` and `uci` tools for tests (built by
// scripts/openwrt_libs.sh).
#pragma once

#include <string>
#include <vector>

namespace test {

// Command line of a bus daemon on socket, whose folder it creates. ubusd lets only root in unless an
// access file owned by root says otherwise; an ordinary user cannot write
// such a file, so for one the daemon runs in a user namespace of its own in
// which that user is root: the kernel then reports every client of that
// user to the daemon as root.
std::vector<std::string> ubusd_argv(const std::string &socket);

// "ubus -s SOCKET " for a shell command line.
std::string ubus_tool(const std::string &socket);

// The exit code of `ubus call` (standard error not a terminal) when the
// method answers with status; a missing object exits with the status itself.
inline int ubus_tool_exit(int status) { return -status & 0xff; }

// "uci -c ... -C ... -t ... " with the config, override and save folders of
// the node root, for a shell command line.
std::string uci_tool(const std::string &root);

// A folder whose `uci` is the router's CLI on the folders of $VN_SYSROOT, for
// code under test that runs `uci` by name (through PATH).
std::string uci_dir();

}  // namespace test
