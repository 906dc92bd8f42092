// Shared by the membership tests: a node root laid out as on a router (/var
// a link to /tmp), its bus daemon with the discovery daemon's stand-in,
// outbound messages at the publish seam, the loop and the worker pool.
#pragma once

#include <memory>
#include <string>

#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_ubus_support.h"
#include "ubus/server.h"

namespace mesh_test {

class node {
public:
    node();
    ~node();
    node(const node &) = delete;
    node &operator=(const node &) = delete;

    test::sysroot root;
private:
    // Before the bus daemon makes /var/run: /var must be the link.
    struct router_layout {
        explicit router_layout(const test::sysroot &root);
    } layout_{root};

public:
    mqtt_test::log_capture err;
    ubus_test::bus_daemon bus;
    sync_test::publish_capture out;
    sync_test::worker_env loop_env;

    // Starts the stand-in objects (orvane-discovery, trafficd) answering from
    // /sim/objects/<object>/ of the root; false when they are not listed.
    bool start_objects();
    // What a stand-in object was called with: "METHOD ARGS" lines.
    std::string object_calls(const std::string &object) const;
    // Makes orvane-discovery's add_node or del_node fail (or succeed again).
    void fail_discovery(const std::string &method, bool fail) const;
    // A status file's content ("<missing>" when absent).
    std::string file(const std::string &path) const;
    // Runs the loop until the removals of the status check are done (bounded).
    void run_removals();

    // The daemon's bus object for this node's role (cfg) on its own loop
    // thread, publishing into out; call() gives a reply as compact JSON (or
    // the tool's error); stop_serving() ends the thread, after which out may
    // be read.
    bool serve();
    std::string call(const std::string &method, const std::string &args);
    void stop_serving();

private:
    std::unique_ptr<test::child> discovery_, trafficd_;
    ubus_server_ptr server_;
    test::path_prefix path_;
};

}  // namespace mesh_test
