// Channel utilisation on the CAP: what update_chutil stores, what
// child_chutil lists.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "mqtt/feature.h"
#include "radio/chutil.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

// Checks how channel utilisation gets into the CAP's node table and out again.
// vn_handle_update_chutil turns figures sent as text into numbers in the slot of the RE with the
// given address, and child_chutil_reply lists those numbers as JSON for the REs found through
// neighbor_table. The two REs sit in slots 2 and 5, and one address is the start of the other, so
// a prefix match would hit the wrong slot.
class Chutil : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        memset(hws, 0, sizeof hws);
        copy_text(hws[2].ip, "192.168.10.2");
        copy_text(hws[5].ip, "192.168.10.25");
        hws[2].used = hws[5].used = 1;
        copy_text(hws[2].topo.lan_mac, "02:56:4E:02:00:01");
        copy_text(hws[5].topo.lan_mac, "02:56:4E:19:00:01");
    }
    static void update(const char *args) {
        msg::json_ptr m = msg::parse(args);
        // The call only carries a plain pointer, so the parsed message must live until the handler
        // has returned.
        bus_call call;
        call.msg = m.get();
        vn_handle_update_chutil(call);
    }
};

TEST_F(Chutil, StoresTheFiguresOfTheNamedReClampedToAByte) {
    // "300" is held at 255, and "-4" and "x" become 0. The 2g and 5g figures are both required and
    // must be strings; if either is unusable, the whole update is dropped. Only the 5gh figure may
    // be left out.
    struct {
        const char *args;
        uint32_t c2, c5, c5h;
    } cases[] = {
        {R"({"ip":"192.168.10.2","chutil_2g":"30","chutil_5g":"40","chutil_5gh":"50"})", 30, 40, 50},
        {R"({"ip":"192.168.10.2","chutil_2g":"300","chutil_5g":"-4","chutil_5gh":"x"})", 255, 0, 0},
        {R"({"ip":"192.168.10.2","chutil_2g":"7","chutil_5g":"8"})", 7, 8, 9},       // the third kept
        {R"({"ip":"192.168.10.2","chutil_2g":"1"})", 11, 12, 9},                     // incomplete: nothing
        {R"({"ip":"192.168.10.9","chutil_2g":"1","chutil_5g":"1"})", 11, 12, 9},     // unknown RE
        {R"({"ip":"192.168.10.2","chutil_2g":1,"chutil_5g":"1"})", 11, 12, 9},       // not a string
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Distinct starting values make a field that was left alone differ from one that was set
        // to 0.
        hws[2].topo.chutil_2g = 11;
        hws[2].topo.chutil_5g = 12;
        hws[2].topo.chutil_5gh = 9;
        update(c.args);
        EXPECT_EQ(hws[2].topo.chutil_2g, c.c2);
        EXPECT_EQ(hws[2].topo.chutil_5g, c.c5);
        EXPECT_EQ(hws[2].topo.chutil_5gh, c.c5h);
        EXPECT_EQ(hws[5].topo.chutil_2g, 0u);  // the RE whose address shares the prefix
    }
}

TEST_F(Chutil, ListsTheResOfTheTopologyInTableOrder) {
    EXPECT_EQ(std::string(json_object_to_json_string_ext(child_chutil_reply().get(), JSON_C_TO_STRING_PLAIN)),
              R"({"childMeshChutil":[]})");

    // The CAP's two entries, then RE 5 (two entries), then RE 2.
    mesh_topo.neighbor_count = 5;
    mesh_topo.neighbor_node_count = 2;
    mesh_topo.neighbor_table[2].node_mark = 172;
    mesh_topo.neighbor_table[2].node_index = 5;
    mesh_topo.neighbor_table[4].node_mark = 172;
    mesh_topo.neighbor_table[4].node_index = 2;
    hws[2].topo.chutil_2g = 30;
    hws[5].topo.chutil_5gh = 7;
    EXPECT_EQ(std::string(json_object_to_json_string_ext(child_chutil_reply().get(), JSON_C_TO_STRING_PLAIN)),
              R"({"childMeshChutil":[)"
              R"({"ip":"192.168.10.25","lanmac":"02:56:4E:19:00:01","chutil_2g":0,"chutil_5g":0,"chutil_5gh":7},)"
              R"({"ip":"192.168.10.2","lanmac":"02:56:4E:02:00:01","chutil_2g":30,"chutil_5g":0,"chutil_5gh":0}]})");
}

}  // namespace
