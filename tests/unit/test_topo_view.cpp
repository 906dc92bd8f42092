// "topo_dump" and "child_list" over the CAP's bus object, on a table that
// the calculation built.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <string>

#include "app/features.h"
#include "topo/topo_state.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "base/msg.h"
#include "topo/topo_calc.h"
#include "topo/topo_info.h"
#include "ubus/server.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_topo_support.h"
#include "tests/unit/test_ubus_support.h"

namespace {

using topo_test::node;
using ubus_test::bus_daemon;
using ubus_test::ubus_cli;

// Fills the global hws slots with REs, lets calculate_topo build the tree from them, then queries
// it with the ubus tool and checks the JSON replies. The calls go in the order add,
// calculate_topo, serve, call. A child finds its parent through its uplink: the parent's LAN MAC
// when wired, its backhaul BSSID when wireless. This node is the CAP at the root of the tree, and
// its text is what the stub collect_topo_info.sh prints.
const node cap_node{"CA:00:00:00:00:01", "CA:00:00:00:00:05", "CAP", "", "CA:00:00:00:00:02", "CA:00:00:00:00:03", ""};

class TopoView : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        topo_test::reset_as_cap();
        topo_run.topo_magic = 9;
        ASSERT_TRUE(bus.ready());
        topo_test::install_topo_scripts(root, cap_node.text());
    }
    void TearDown() override {
        if (server) {
            auto done = std::async(std::launch::async, [this] { ubus_stop(server); });
            EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        memset(hws, 0, sizeof hws);
    }
    void add(int slot, const std::string &id, const std::string &link, const std::string &uplink, uint32_t feature) {
        hw_node &h = hws[slot];
        h.used = 1;
        h.magic = 9;
        h.feature = feature;
        copy_text(h.ip, "192.168.10." + std::to_string(10 + slot));
        copy_text(h.description, R"({"version":"1.2","local":"en_US","channel":"C1","hardware":"H","color":2,)"
                                 R"("uplink_signal":-60,"onlines":4})");
        const node n{"RE:00:00:00:00:" + id, "re:00:00:00:05:" + id, link, uplink, "RE:00:00:00:02:" + id,
                     "RE:00:00:00:03:" + id, ""};
        ASSERT_EQ(parse_topo_info(n.text().c_str(), &h.topo, 0), 0);
    }
    void serve() {
        server = create_ubus_server("/var/run/ubus.sock");
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(start_ubus_server(server.get(), pub.client(), app_features()), UBUS_START_OK);
    }
    msg::json_ptr call(const char *method) {
        test::run_result r = ubus_cli(std::string("call vn_info_sync_mqtt ") + method);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return msg::parse(r.out.c_str());
    }
    static std::string text(json_object *o, const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "<absent>";
    }

    // Declaration order counts: path takes its directory from root, and server comes last so that
    // it is destroyed before the bus and the publish capture.
    test::sysroot root;
    test::path_prefix path{{root.path("/usr/bin")}};
    bus_daemon bus;
    sync_test::publish_capture pub;
    ubus_server_ptr server;
};

TEST_F(TopoView, NoReIsAnEmptyTree) {
    calculate_topo(pub.client());
    serve();
    // Without REs topo_dump is a bare object, while child_list keeps its key with an empty array.
    EXPECT_EQ(std::string(json_object_to_json_string_ext(call("topo_dump").get(), JSON_C_TO_STRING_PLAIN)), "{}");
    EXPECT_EQ(std::string(json_object_to_json_string_ext(call("child_list").get(), JSON_C_TO_STRING_PLAIN)),
              R"({"childMeshInfos":[]})");
}

TEST_F(TopoView, TheTreeNestsChildrenUnderTheirParents) {
    // 0a and 0c hang off the CAP by wire, and 0b hangs off 0a by its backhaul BSSID. Slot order
    // differs from tree order, so the order of the replies cannot simply be that of the slots.
    // Each RE has one feature bit, which shows up below: 0x2 as guest, 0x4 as scanForCap, 0x8 as
    // eno_sp.
    add(2, "0a", "wired", cap_node.lan_mac, 0x2);
    add(0, "0b", "wireless", "re:00:00:00:05:0a", 0x8);
    add(1, "0c", "wired", cap_node.lan_mac, 0x4);
    calculate_topo(pub.client());
    serve();

    msg::json_ptr dump = call("topo_dump");
    ASSERT_TRUE(dump);
    // Only the CAP's direct children are keys at the top; the third RE sits inside its parent's
    // "child" array.
    EXPECT_EQ(json_object_object_length(dump.get()), 2);
    json_object *a = nullptr, *c = nullptr, *children = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(dump.get(), "RE:00:00:00:00:0a", &a));
    ASSERT_TRUE(json_object_object_get_ex(dump.get(), "RE:00:00:00:00:0c", &c));
    EXPECT_EQ(text(a, "link_type"), "wired");
    // No name was given in the description, and the LAN MAC appears in its place.
    EXPECT_EQ(text(a, "router_name"), "RE:00:00:00:00:0a");
    // This wired node reports 1, although its description has an uplink_signal of -60.
    EXPECT_EQ(text(a, "signal"), "1");
    EXPECT_EQ(text(a, "verson"), "1.2");
    EXPECT_EQ(text(a, "description"),
              R"({"ip":"192.168.10.12","hardware":"H","channel":"C1","locale":"en_US","color":2,"ssid":"Home",)"
              R"("bssid1":"RE:00:00:00:02:0a","bssid2":"RE:00:00:00:03:0a","guest":1,"scanForCap":0,"eno_sp":0})");
    ASSERT_TRUE(json_object_object_get_ex(a, "child", &children));
    ASSERT_EQ(json_object_array_length(children), 1u);
    json_object *b = json_object_array_get_idx(children, 0);
    EXPECT_EQ(text(b, "hw"), "RE:00:00:00:00:0b");
    EXPECT_EQ(text(b, "link_type"), "wireless");
    // A leaf has no "child" key at all, not an empty array.
    EXPECT_EQ(text(c, "child"), "<absent>");

    msg::json_ptr list = call("child_list");
    json_object *infos = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(list.get(), "childMeshInfos", &infos));
    ASSERT_EQ(json_object_array_length(infos), 3u);
    // Table order: breadth first, siblings in slot order.
    EXPECT_EQ(text(json_object_array_get_idx(infos, 0), "lan_mac"), "RE:00:00:00:00:0c");
    // 0c in slot 1 comes before 0a in slot 2, and 0b comes last despite slot 0 because it is one
    // level deeper.
    EXPECT_EQ(text(json_object_array_get_idx(infos, 1), "lan_mac"), "RE:00:00:00:00:0a");
    json_object *deep = json_object_array_get_idx(infos, 2);
    EXPECT_EQ(text(deep, "upnode"), "RE:00:00:00:00:0a");
    EXPECT_EQ(text(deep, "eno_sp"), "1");
    EXPECT_EQ(text(deep, "status"), "online");
    EXPECT_EQ(text(deep, "locale"), "en_US");
    EXPECT_EQ(text(json_object_array_get_idx(infos, 0), "scanForCap"), "1");
}

}  // namespace
