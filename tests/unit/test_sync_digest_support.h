// Shared by the digest, description and report-loop tests: an RE's node
// root whose bin folders come first in PATH, before the built programs
// (the uci tool).
#pragma once

#include <string>

#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/sysroot.h"

namespace sync_digest_test {

class node {
public:
    // cfg is reset to an RE at 192.168.10.2, logging at 7 to standard error.
    node();
    node(const node &) = delete;
    node &operator=(const node &) = delete;

    test::sysroot &root() { return root_; }
    std::string calls(const std::string &name) const { return root_.calls(name); }

private:
    test::sysroot root_;
    test::path_prefix path_{{root_.path("/usr/sbin"), root_.path("/usr/bin"), root_.path("/sbin"), root_.path("/bin"),
                             test::uci_dir()}};
};

}  // namespace sync_digest_test
