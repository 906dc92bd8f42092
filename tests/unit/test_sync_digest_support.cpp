#include "tests/unit/test_sync_digest_support.h"

#include "tests/unit/test_mqtt_support.h"

namespace sync_digest_test {

node::node() {
    root_.write("/sim/calls/.keep", "");
    mqtt_test::reset_as_re();
}

std::string node::calls(const std::string &name) const {
    return root_.exists("/sim/calls/" + name) ? root_.read("/sim/calls/" + name) : "";
}

std::string node::recorder(const std::string &name) {
    return "echo \"$*\" >> \"$VN_SYSROOT/sim/calls/" + name + "\"\n";
}

}  // namespace sync_digest_test
