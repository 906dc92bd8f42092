#include "tests/unit/test_mesh_support.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/features.h"
#include "base/msg.h"
#include "mesh/re_status.h"
#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"

namespace mesh_test {

namespace {

// A discovery method that records nothing of its own (the stand-in logs
// every call) and fails while its fail file exists.
constexpr char discovery_method[] = R"SH(cat >/dev/null
[ -e "$VN_SYSROOT/sim/fail/orvane-discovery.${0##*/}" ] && exit 1
exit 0
)SH";

}  // namespace

// The link target is the relative name tmp, so /var stays inside the root. It must be made while
// /var does not exist, since symlink() fails on a name already taken.
node::router_layout::router_layout(const test::sysroot &root) {
    root.write("/tmp/run/.keep", "");
    EXPECT_EQ(symlink("tmp", (root.root() + "/var").c_str()), 0);
}

node::node() : path_({root.path("/usr/bin")}) {
    signal(SIGPIPE, SIG_IGN);
    mqtt_test::reset_log_and_cfg();
    root.write("/sim/calls/.keep", "");
    root.script("/usr/bin/logger", test::sysroot::recorder("logger"));
    for (const char *m : {"add_node", "del_node"})
        root.script(std::string("/sim/objects/orvane-discovery/") + m, discovery_method);
    root.write("/sim/objects/trafficd/hw.json", "{}");
}

node::~node() { stop_serving(); }

bool node::start_objects() {
    discovery_ = std::make_unique<test::child>(
        std::vector<std::string>{"ubus_stub", "orvane-discovery", root.path("/sim/objects/orvane-discovery")},
        root.path("/ubus_stub.out"));
    trafficd_ = std::make_unique<test::child>(
        std::vector<std::string>{"ubus_stub", "trafficd", root.path("/sim/objects/trafficd")},
        root.path("/ubus_stub.out"));
    // A started process has not necessarily registered its object yet, so both must be listed
    // before a test calls them.
    return test::wait_until([] {
        return ubus_test::ubus_cli("list orvane-discovery").exit_code == 0 &&
               ubus_test::ubus_cli("list trafficd").exit_code == 0;
    });
}

std::string node::object_calls(const std::string &object) const {
    return root.exists("/sim/objects/" + object + "/calls.log") ? root.read("/sim/objects/" + object + "/calls.log")
                                                                : "";
}

void node::fail_discovery(const std::string &method, bool fail) const {
    const std::string rel = "/sim/fail/orvane-discovery." + method;
    if (fail)
        root.write(rel, "");
    else
        unlink(root.path(rel).c_str());
}

std::string node::file(const std::string &path) const {
    return root.exists(path) ? root.read(path) : "<missing>";
}

void node::run_removals() {
    test::loop_guard guard;
    test::poll_until done([] { return re_status_removals_queued() == 0; });
    loop::run();
}

bool node::serve() {
    server_ = create_ubus_server("/var/run/ubus.sock");
    return server_ && start_ubus_server(server_.get(), out.client(), app_features()) == UBUS_START_OK;
}

std::string node::call(const std::string &method, const std::string &args) {
    // args stands between single quotes, so it must not hold one itself.
    test::run_result r = ubus_test::ubus_cli("call vn_info_sync_mqtt " + method + " '" + args + "'");
    msg::json_ptr o = msg::parse(r.out.c_str());
    return o ? json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN) : "exit " + r.err;
}

// The destructor calls this too, so it has to do nothing when serve() never ran or the server is
// already stopped.
void node::stop_serving() {
    if (server_)
        ubus_stop(server_);
    server_.reset();
}

}  // namespace mesh_test
