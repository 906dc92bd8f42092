/*
 * Prepares a test node: creates its calls folder, then resets cfg.
 */
#include "tests/unit/test_sync_digest_support.h"

#include "tests/unit/test_mqtt_support.h"

namespace sync_digest_test {

node::node() {
    root_.write("/sim/calls/.keep", "");
    mqtt_test::reset_as_re();
}


}  // namespace sync_digest_test
