// The IPTV block of the node configuration: port_service and port_map.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "base/log.h"
#include "tests/unit/support/sysroot.h"

namespace {

std::string service(const char *enable_1, const char *ports_1, const char *enable_2,
                    const char *ports_2, const char *vlan = "45") {
    return std::string("config service 'iptv'\n\toption enable '") + enable_1 +
           "'\n\toption ports '" + ports_1 + "'\n\nconfig service 'iptv_2'\n\toption enable '" +
           enable_2 + "'\n\toption vlan '" + vlan + "'\n\toption ports '" + ports_2 + "'\n";
}

// Ports 1 to 9 map to eth1 to eth9.
std::string port_map_1_to_9() {
    std::string text;
    for (int i = 1; i <= 9; ++i)
        text += "config port '" + std::to_string(i) + "'\n\toption ifname 'eth" +
                std::to_string(i) + "'\n\n";
    return text;
}

// One scenario with its expected outcome: the two packages and the role go in, while rc, enable,
// vlan and ports are what config_get_iptv() must return or leave in cfg.
struct iptv_case {
    const char *name;
    std::string port_service;  // empty: package missing
    std::string port_map;      // empty: package missing
    bool cap;
    int rc;
    int enable;
    int vlan;
    std::vector<std::string> ports;
    const char *log;  // a line that must be logged, or nullptr
};

class config_iptv : public ::testing::TestWithParam<iptv_case> {
protected:
    test::sysroot root;

    // The test reads log lines from captured standard error, so logging has to go there, at a
    // level that lets debug lines through. Both settings are globals shared with other tests and
    // are put back in TearDown.
    void SetUp() override {
        old_level_ = log_level;
        old_mode_ = log_mode;
        log_level = LOG_DEBUG;
        log_mode = LOG_MODE_STDERR;
    }
    void TearDown() override {
        log_level = old_level_;
        log_mode = old_mode_;
    }

private:
    int old_level_ = LOG_NOTICE;
    int old_mode_ = LOG_MODE_SYSLOG;
};

TEST_P(config_iptv, reads_services_and_ports) {
    const iptv_case &c = GetParam();
    if (!c.port_service.empty())
        root.write("/etc/config/port_service", c.port_service);
    if (!c.port_map.empty())
        root.write("/etc/config/port_map", c.port_map);
    // cfg is a global, so it is zeroed first and then gets exactly one of the two roles.
    std::memset(&cfg, 0, sizeof cfg);
    cfg.is_whc_cap = c.cap;
    cfg.is_whc_re = !c.cap;
    // What an earlier refresh left behind must not survive.
    cfg.iptv_enable = 1;
    cfg.iptv_vlan = 7;
    cfg.iptv_port_num = 3;
    // The fill has no terminator, so the later checks for empty strings in unused slots pass only
    // if config_get_iptv() cleared those slots itself.
    std::memset(cfg.iptv_ports, 'x', sizeof cfg.iptv_ports);

    testing::internal::CaptureStderr();
    EXPECT_EQ(config_get_iptv(), c.rc);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(cfg.iptv_enable, c.enable);
    EXPECT_EQ(cfg.iptv_vlan, c.vlan);
    // A wrong count ends the test here, because the loops below take their bounds from the
    // expected list. The captured log is printed to show why the count differs.
    ASSERT_EQ(cfg.iptv_port_num, c.ports.size()) << err;
    for (size_t i = 0; i < c.ports.size(); ++i)
        EXPECT_STREQ(cfg.iptv_ports[i], c.ports[i].c_str());
    // The table has eight names, and the ones past the expected count must be empty, not merely
    // uncounted.
    for (size_t i = c.ports.size(); i < 8; ++i)
        EXPECT_STREQ(cfg.iptv_ports[i], "");
    if (c.log) {
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
}

// Shared by the cases that need a complete map. It is defined above the instantiation because the
// cases copy it into their port_map field.
const std::string map_1_to_9 = port_map_1_to_9();

INSTANTIATE_TEST_SUITE_P(
    cases, config_iptv,
    ::testing::Values(
        iptv_case{"second_service_disabled", service("1", "1 2", "0", "3"), map_1_to_9, true, 0,
                  0, 45, {}, nullptr},
        iptv_case{"both_enabled_on_cap", service("1", "1 2", "1", "3"), map_1_to_9, true, 0, 1,
                  45, {"eth1", "eth2", "eth3"}, "get iptv enable:1, vlan:45, port_num:3\n"},
        iptv_case{"both_enabled_on_re", service("1", "1 2", "1", "3"), map_1_to_9, false, 0, 1, 45,
                  {}, nullptr},
        iptv_case{"unknown_port_skipped", service("1", "1 12", "1", "x"), map_1_to_9, true, 0, 1,
                  45, {"eth1"}, "get iptv port 0 ifname:eth1\n"},
        iptv_case{"port_without_ifname", service("1", "1 2", "1", "3"),
                  "config port '1'\n\toption ifname 'eth1'\nconfig port '2'\n"
                  "\toption speed '1000'\nconfig other '3'\n\toption ifname 'eth3'\n",
                  true, 0, 1, 45, {"eth1"}, "Failed to get iptv port 2 ifname\n"},
        // The port list keeps 15 characters: "89" becomes "8" and "10" falls off.
        iptv_case{"port_list_cut", service("1", "1 2 3 4 5 6 7 89", "1", "10"), map_1_to_9, true,
                  0, 1, 45, {"eth1", "eth2", "eth3", "eth4", "eth5", "eth6", "eth7", "eth8"},
                  nullptr},
        iptv_case{"ifname_cut",
                  service("1", "1", "1", ""), "config port '1'\n\toption ifname 'eth0.100.200.3000'\n",
                  true, 0, 1, 45, {"eth0.100.200.30"}, nullptr},
        iptv_case{"no_port_map", service("1", "1 2", "1", "3"), "", true, 0, 1, 45, {}, nullptr},
        // The walk stops at a service without "enable".
        iptv_case{"enable_missing",
                  "config service 'iptv'\n\toption ports '1'\nconfig service 'iptv_2'\n"
                  "\toption enable '1'\n\toption vlan '45'\n",
                  map_1_to_9, true, 0, 0, 0, {}, "Failed to get iptv enable\n"},
        iptv_case{"enable_not_numeric", service("on", "1", "1", "2"), map_1_to_9, true, 0, 0, 45,
                  {}, nullptr},
        // A VLAN the port service cannot take switches IPTV off and says so.
        iptv_case{"vlan_not_a_number", service("1", "1", "1", "2", "abc"), map_1_to_9, true, 2, 0, 0,
                  {}, "iptv vlan abc is not 0..4094, iptv off\n"},
        iptv_case{"vlan_4095", service("1", "1", "1", "2", "4095"), map_1_to_9, true, 2, 0, 0, {},
                  "iptv vlan 4095 is not 0..4094, iptv off\n"},
        iptv_case{"vlan_signed", service("1", "1", "1", "2", "-1"), map_1_to_9, true, 2, 0, 0, {},
                  nullptr},
        iptv_case{"vlan_4094", service("1", "1", "1", "2", "4094"), map_1_to_9, true, 0, 1, 4094,
                  {"eth1", "eth2"}, nullptr},
        iptv_case{"vlan_0", service("1", "1", "1", "2", "0"), map_1_to_9, true, 0, 1, 0,
                  {"eth1", "eth2"}, nullptr},
        iptv_case{"no_port_service", "", map_1_to_9, true, 1, 0, 0, {},
                  "Failed to load iptv config\n"}),
    [](const ::testing::TestParamInfo<iptv_case> &info) { return std::string(info.param.name); });

}  // namespace
