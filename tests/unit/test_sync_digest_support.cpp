#include "tests/unit/test_sync_digest_support.h"

#include <cstdlib>

#include "tests/unit/test_mqtt_support.h"

namespace sync_digest_test {

node::node() {
    const char *path = getenv("PATH");
    old_path_ = path ? path : "";
    std::string dirs;
    for (const char *d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        dirs += root_.path(d) + ":";
    setenv("PATH", (dirs + test::bin_dir() + ":" + old_path_).c_str(), 1);
    root_.write("/sim/calls/.keep", "");
    mqtt_test::reset_as_re();
}

node::~node() { setenv("PATH", old_path_.c_str(), 1); }

std::string node::calls(const std::string &name) const {
    return root_.exists("/sim/calls/" + name) ? root_.read("/sim/calls/" + name) : "";
}

std::string node::recorder(const std::string &name) {
    return "echo \"$*\" >> \"$VN_SYSROOT/sim/calls/" + name + "\"\n";
}

}  // namespace sync_digest_test
