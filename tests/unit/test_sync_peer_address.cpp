// Addresses other nodes name: only hosts of the CAP's LAN count, and each
// has the CAP do costly work at most once per period.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/node_table.h"
#include "core/clock.h"
#include "sync/description_reconcile.h"
#include "sync/peer_address.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

class PeerAddress : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 2;
        cfg.lan_ipaddr = 0xc0a80a01;  // 192.168.10.1
        cfg.lan_netmask = 0xffffff00;
        memset(hws, 0, sizeof hws);
        set_real_pauses(true);
    }
    void TearDown() override { set_real_pauses(false); }
    mqtt_test::log_capture log;
};

TEST_F(PeerAddress, OnlyHostsOfTheLanOtherThanTheCap) {
    // The refused rows cover the CAP's own address, the network address .0, the broadcast address
    // .255, hosts of other networks, and spellings such as a leading zero, a missing part or a
    // leading space.
    const struct {
        const char *text;
        bool ok;
    } rows[] = {
        {"192.168.10.2", true},    {"192.168.10.254", true}, {"192.168.10.1", false},
        {"192.168.10.0", false},   {"192.168.10.255", false}, {"192.168.11.2", false},
        {"10.99.0.1", false},      {"192.168.10.02", false},  {"192.168.10", false},
        {" 192.168.10.2", false},  {"re1", false},            {"", false},
    };
    for (const auto &r : rows) {
        uint32_t addr = 0;
        EXPECT_EQ(lan_re_address(r.text, "test", &addr), r.ok) << r.text;
    }
    uint32_t addr = 0;
    EXPECT_FALSE(lan_re_address(nullptr, "test", &addr));
    EXPECT_TRUE(lan_re_address("192.168.10.7", "test", &addr));
    // Same byte order as cfg.lan_ipaddr: the last octet, 7, is the lowest byte.
    EXPECT_EQ(addr, 0xc0a80a07u);
    EXPECT_EQ(log.count("test: 10.99.0.1 is no RE address of this LAN"), 1u);
    EXPECT_EQ(log.count("test: re1 is not an IPv4 address"), 1u);
}

TEST_F(PeerAddress, OnePassPerAddressWithinThePeriod) {
    address_throttle t(std::chrono::seconds(60));
    EXPECT_TRUE(t.pass(1));
    EXPECT_FALSE(t.pass(1));
    EXPECT_TRUE(t.pass(2));
    // More addresses than slots: the oldest is forgotten first.
    for (uint32_t a = 3; a < 3 + hw_node_max; ++a)
        EXPECT_TRUE(t.pass(a));
    // The loop passed hw_node_max new addresses, 3 to hw_node_max + 2, which pushed out 1, so it
    // passes again inside its period. The newest is still remembered and refused.
    EXPECT_TRUE(t.pass(1));
    EXPECT_FALSE(t.pass(3 + hw_node_max - 1));
    // A period of zero switches the throttle off: the same address passes twice in a row.
    address_throttle none(std::chrono::seconds(0));
    EXPECT_TRUE(none.pass(1));
    EXPECT_TRUE(none.pass(1));
}

TEST_F(PeerAddress, ABurstOfAWholeMeshThenOneAPeriod) {
    burst_budget b(std::chrono::seconds(60));
    for (int i = 0; i < hw_node_max; ++i)
        EXPECT_TRUE(b.take()) << i;
    EXPECT_FALSE(b.take());
    EXPECT_FALSE(b.take());
    burst_budget none(std::chrono::seconds(0));
    // One take more than the burst allowed above, so the last step is the one that tells an
    // unlimited budget apart.
    for (int i = 0; i <= hw_node_max; ++i)
        EXPECT_TRUE(none.take());
}

// A description of an address outside the LAN is refused before any entry
// or command; one address has its sections compared once per period.
TEST_F(PeerAddress, DescriptionsOfOtherAddressesAndRepeatsCostNothing) {
    const std::string outside = R"({"ip":"10.99.0.1","mesh_version":2,"access_md5":"stale"})";
    EXPECT_EQ(cap_whc_des(nullptr, outside.c_str(), nullptr), -1);
    for (const hw_node &n : hws)
        EXPECT_FALSE(n.used);
    EXPECT_EQ(log.count("description: 10.99.0.1 is no RE address of this LAN"), 1u);

    const std::string stale = R"({"ip":"192.168.10.20","mesh_version":2,"access_md5":"stale"})";
    des_result first, second;
    ASSERT_EQ(cap_whc_des(nullptr, stale.c_str(), &first), 0);
    ASSERT_EQ(cap_whc_des(nullptr, stale.c_str(), &second), 0);
    EXPECT_TRUE(first.was_sent("access"));
    EXPECT_FALSE(second.was_sent("access"));
    EXPECT_EQ(second.index, first.index);
}

}  // namespace
