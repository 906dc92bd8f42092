// Loading the node configuration from UCI files and firmware commands in a
// temporary node root.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/topo_table.h"
#include "base/log.h"
#include "config/node_table.h"
#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/sysroot.h"

namespace {

// A complete CAP configuration; tests change single packages before loading.
std::map<std::string, std::string> base_packages() {
    return {
        {"vessun", "config core 'common'\n"
                   "\toption NETMODE 'whc_cap'\n"
                   "\toption MESH_VERSION '2'\n"
                   "\toption bhap_enable '1'\n"},
        {"misc", "config hardware 'hardware'\n"
                 "\toption model 'VX3000'\n"
                 "\n"
                 "config wireless 'wireless'\n"
                 "\toption ifname_2G 'ra0'\n"
                 "\toption ifname_5G 'rai0'\n"
                 "\toption ifname_5GH 'rai1'\n"
                 "\n"
                 "config features 'features'\n"
                 "\toption supportNewTopo '1'\n"
                 "\toption product 'ap'\n"
                 "\toption is_support_6G '1'\n"
                 "\toption supportScanForCAP '1'\n"
                 "\toption wifi_eno '0'\n"
                 "\n"
                 "config mesh 'mesh'\n"
                 "\toption iptv '0'\n"
                 "\toption guest '1'\n"},
        {"network", "config interface 'loopback'\n"
                    "\toption ipaddr '127.0.0.1'\n"
                    "\n"
                    "config interface 'lan'\n"
                    "\toption ipaddr '192.168.20.1'\n"
                    "\toption gateway '192.168.20.254'\n"
                    "\toption macaddr '02:aa:bb:cc:dd:ee'\n"
                    "\n"
                    "config interface 'guest'\n"
                    "\toption ipaddr '10.0.5.1'\n"},
        {"bind", "config global\n"
                 "\toption status '1'\n"
                 "\toption record '3'\n"},
    };
}

uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A raw standard-error line, as opposed to a log line ("func(line):text").
bool raw_line(const std::string &err, const std::string &line) {
    // The text must start the capture or follow a newline. A log line such as "f(12):Failed to
    // load bind config" therefore does not match, since its message follows "):".
    return err.compare(0, line.size(), line) == 0 || err.find("\n" + line) != std::string::npos;
}

// Fixture that gives a test its own node root, stub commands and editable package texts. A test
// changes packages or stubs first, then calls load(), then checks cfg, the return code and the
// captured err. The log settings and cfg are process globals, which is why the fixture sets them
// up itself.
class config_test : public ::testing::Test {
protected:
    test::sysroot root;
    // Must stay declared after root: its initializer calls root.path(), and members are
    // initialized in declaration order.
    test::path_prefix path_{{root.path("/bin"), test::uci_dir()}};
    // Edits here reach the disk only through write_packages(), so they must be made before load().
    std::map<std::string, std::string> packages = base_packages();
    std::string err;  // standard error (log lines included) of the last load

    // Log lines have to go to standard error at debug level, because logged() searches the
    // captured standard error. With the syslog mode the expected texts would never get there.
    void SetUp() override {
        old_level_ = log_level;
        old_mode_ = log_mode;
        log_level = LOG_DEBUG;
        log_mode = LOG_MODE_STDERR;
        // The version file lies outside /etc/config, so it is not part of packages. A test that
        // needs another version overwrites it before load().
        root.write("/usr/share/vessun/vessun_version",
                   "config version 'version'\n\toption ROM 'V1.2.3'\n");
        // For any argument but is_tri_band the stub prints nothing and exits with 1, so a changed
        // command word shows up as a failed load.
        root.script("/bin/mesh_cmd", "[ \"$1\" = is_tri_band ] && echo 1\n");
        // Supplies the fallback MAC, used when the lan section has no macaddr. The trailing blanks
        // must not end up in cfg.lan_mac.
        root.script("/bin/ifconfig",
                    "[ \"$1\" = br-lan ] && echo 'br-lan    Link encap:Ethernet  "
                    "HWaddr 02:11:22:33:44:55  '\n");
        root.script("/sbin/vnwhc_channel.sh", "[ \"$1\" = get_ch2g_adj_en ] && echo 1\n");
    }

    // Runs even after a failed ASSERT, so later tests in the same process do not inherit the debug
    // level or the stderr mode.
    void TearDown() override {
        log_level = old_level_;
        log_mode = old_mode_;
    }

    void write_packages() {
        // Files are written or overwritten, never deleted. Erasing a package therefore works
        // before the first load() of a test, but after one the old file would still be there.
        for (const auto &[name, text] : packages)
            root.write("/etc/config/" + name, text);
    }

    // Writes the packages and runs config_init over a record full of garbage.
    int load() {
        write_packages();
        // Makes the later checks for zero meaningful: an int that config_init left alone would
        // read 0x5a5a5a5a, and a string would not be empty.
        std::memset(&cfg, 0x5a, sizeof cfg);
        // Capturing starts after the files are written, so err holds what config_init itself
        // produced. GoogleTest allows one capture of standard error at a time, so it has to end
        // before load() returns; that lets a test load twice.
        testing::internal::CaptureStderr();
        int rc = config_init();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    // Matches anywhere in the capture, including raw lines. Callers add "\n" to pin the end of a
    // message and "):" to pin its start.
    bool logged(const std::string &text) const { return err.find(text) != std::string::npos; }

private:
    int old_level_ = LOG_NOTICE;
    int old_mode_ = LOG_MODE_SYSLOG;
};

TEST_F(config_test, complete_configuration_fills_every_source) {
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.is_whc_cap, 1);
    EXPECT_EQ(cfg.is_router, 0);
    EXPECT_STREQ(cfg.model, "VX3000");
    EXPECT_EQ(cfg.has_lan, 1);
    EXPECT_STREQ(cfg.lan_ip, "192.168.20.1");
    EXPECT_EQ(cfg.lan_ipaddr, ipv4(192, 168, 20, 1));
    EXPECT_EQ(cfg.lan_netmask, ipv4(255, 255, 255, 0));
    EXPECT_STREQ(cfg.lan_gateway, "192.168.20.254");
    EXPECT_STREQ(cfg.lan_mac, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(cfg.has_guest, 1);
    EXPECT_EQ(cfg.guest_ipaddr, ipv4(10, 0, 5, 1));
    EXPECT_EQ(cfg.guest_netmask, ipv4(255, 255, 255, 0));
    EXPECT_STREQ(cfg.ifname_2G, "ra0");
    EXPECT_STREQ(cfg.ifname_5GH, "rai1");
    EXPECT_STREQ(cfg.apclient_2G, "apcli0");
    EXPECT_EQ(cfg.support_new_topo, 1);
    EXPECT_EQ(cfg.mesh_iptv, 0);
    EXPECT_EQ(cfg.mesh_guest, 1);
    EXPECT_EQ(cfg.bind_status, 1);
    EXPECT_EQ(cfg.bind_record, 3);
    EXPECT_EQ(cfg.mesh_version, 2);
    EXPECT_EQ(cfg.is_tri_band, 1);
    EXPECT_EQ(cfg.support_6g, 1);
    EXPECT_STREQ(cfg.rom_version, "V1.2.3");
    EXPECT_TRUE(logged("get version:V1.2.3\n"));
    EXPECT_EQ(cfg.support_scan_for_cap, 1);
    EXPECT_EQ(cfg.wifi_eno, 0);
    EXPECT_EQ(cfg.product, 2);
    EXPECT_EQ(cfg.ch2g_adj_en, 1);
    EXPECT_EQ(cfg.bhap_enable, 1);
    // Fields that no loader fills start from zero.
    EXPECT_EQ(mesh_topo.topo_version, 0);
    EXPECT_EQ(mesh_topo.neighbor_count, 0);
    EXPECT_EQ(mesh_topo.neighbor_table[98].node_index, 0);
    EXPECT_STREQ(cfg.cap_ip, "");
    EXPECT_EQ(cfg.iptv_enable, 0);
}

TEST_F(config_test, clears_the_node_table) {
    // load() fills cfg with garbage but not hws, so the table is dirtied by hand; otherwise it
    // could pass just by being empty already.
    for (hw_node &n : hws) {
        std::strcpy(n.ip, "192.168.20.7");
        std::strcpy(n.description, "{}");
        n.used = 1;
    }
    ASSERT_EQ(load(), 0) << err;
    for (const hw_node &n : hws) {
        EXPECT_STREQ(n.ip, "");
        EXPECT_STREQ(n.description, "");
        EXPECT_EQ(n.used, 0);
    }
}

// One row sets exactly one of the five flags, so the test also catches a loader that sets two
// roles at once.
struct role_case {
    const char *netmode;  // nullptr: no NETMODE option
    const char *mesh_version;
    uint8_t is_router, is_wifiap, is_lanap, is_whc_re, is_whc_cap;
};

class config_role : public config_test, public ::testing::WithParamInterface<role_case> {};

TEST_P(config_role, follows_netmode_and_mesh_version) {
    const role_case &c = GetParam();
    // Replaces the whole package, bhap_enable included. The parentheses are needed because + binds
    // tighter than ?:, and a null netmode must not reach the std::string.
    packages["vessun"] = "config core 'common'\n" +
                         (c.netmode ? std::string("\toption NETMODE '") + c.netmode + "'\n" : "") +
                         "\toption MESH_VERSION '" + c.mesh_version + "'\n";
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.is_router, c.is_router);
    EXPECT_EQ(cfg.is_wifiap, c.is_wifiap);
    EXPECT_EQ(cfg.is_lanap, c.is_lanap);
    EXPECT_EQ(cfg.is_whc_re, c.is_whc_re);
    EXPECT_EQ(cfg.is_whc_cap, c.is_whc_cap);
}

// The version matters for lanapmode but not for whc_cap, which is a controller even at version 1.
// "two" is not a number and counts as below 2. Matching is case sensitive, so WHC_CAP falls back
// to router, just like a missing option.
INSTANTIATE_TEST_SUITE_P(
    netmodes, config_role,
    ::testing::Values(
        // A LAN access point joins a mesh as its controller from version 2 on.
        role_case{"lanapmode", "2", 0, 0, 0, 0, 1}, role_case{"lanapmode", "1", 0, 0, 1, 0, 0},
        role_case{"lanapmode", "two", 0, 0, 1, 0, 0}, role_case{"whc_cap", "1", 0, 0, 0, 0, 1},
        role_case{"whc_re", "2", 0, 0, 0, 1, 0}, role_case{"wifiapmode", "2", 0, 1, 0, 0, 0},
        role_case{"routermode", "2", 1, 0, 0, 0, 0}, role_case{"WHC_CAP", "2", 1, 0, 0, 0, 0},
        role_case{nullptr, "2", 1, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<role_case> &info) {
        // GoogleTest needs unique names made of letters, digits and underscores. The version is
        // appended because lanapmode occurs three times.
        const role_case &c = info.param;
        return std::string(c.netmode ? c.netmode : "none") + "_" + c.mesh_version;
    });

TEST_F(config_test, without_netmode_no_role_and_a_line_names_the_file) {
    for (const char *vessun : {"config misc 'common'\n\toption NETMODE 'whc_re'\n\toption MESH_VERSION '2'\n",
                               "config core 'common'\n\toption MESH_VERSION '2'\n"}) {
        packages["vessun"] = vessun;
        ASSERT_EQ(load(), 0) << err;
        EXPECT_EQ(cfg.is_router, 1) << vessun;
        EXPECT_EQ(cfg.is_whc_re, 0) << vessun;
        EXPECT_EQ(cfg.mesh_version, 2) << vessun;  // the version is read by section name alone
        EXPECT_TRUE(logged("/etc/config/vessun has no option NETMODE")) << err;
    }
}

TEST_F(config_test, without_lan_section_uses_default_address_and_br_lan_mac) {
    packages["network"] = "config interface 'wan'\n\toption ipaddr '10.1.1.1'\n";
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.has_lan, 0);
    EXPECT_STREQ(cfg.lan_ip, "");
    EXPECT_STREQ(cfg.lan_gateway, "");
    EXPECT_EQ(cfg.lan_netmask, 0u);
    // The number gets the default address while the text in lan_ip stays empty, so the two fields
    // do not mirror each other when lan is missing.
    EXPECT_EQ(cfg.lan_ipaddr, ipv4(192, 168, 10, 1));
    EXPECT_STREQ(default_lan_gateway, "192.168.10.1");
    EXPECT_STREQ(cfg.lan_mac, "02:11:22:33:44:55");
    EXPECT_EQ(cfg.has_guest, 0);
    EXPECT_EQ(cfg.guest_netmask, 0u);
    EXPECT_TRUE(logged("get network/interface s->e.name[wan]\n"));
}

// The lan section exists but lacks both options, so has_lan is 1 while the address and MAC still
// come from the fallbacks.
TEST_F(config_test, lan_without_address_or_mac) {
    packages["network"] = "config interface 'lan'\n\toption proto 'static'\n"
                          "\nconfig interface 'guest'\n\tlist ipaddr '10.0.5.1'\n";
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.has_lan, 1);
    EXPECT_STREQ(cfg.lan_ip, "");
    EXPECT_EQ(cfg.lan_ipaddr, ipv4(192, 168, 10, 1));
    EXPECT_STREQ(cfg.lan_mac, "02:11:22:33:44:55");
    // A list counts as absent.
    EXPECT_EQ(cfg.has_guest, 1);
    // Guest has no default address, unlike lan: the number stays 0 although has_guest is 1.
    EXPECT_EQ(cfg.guest_ipaddr, 0u);
}

// Octet 300 exceeds 255, so the number cannot be formed. The text is kept as configured, the
// default number stays in place, and the load still succeeds with a logged message.
TEST_F(config_test, unreadable_lan_address_keeps_the_default) {
    packages["network"] = "config interface 'lan'\n\toption ipaddr '192.168.300.1'\n"
                          "\toption macaddr '02:aa:bb:cc:dd:ee'\n";
    ASSERT_EQ(load(), 0) << err;
    EXPECT_STREQ(cfg.lan_ip, "192.168.300.1");
    EXPECT_EQ(cfg.lan_ipaddr, ipv4(192, 168, 10, 1));
    EXPECT_TRUE(logged("network.lan ipaddr '192.168.300.1' is not an IPv4 address"));
}

TEST_F(config_test, misc_defaults_and_switches) {
    packages["misc"] = "config hardware 'hardware'\n"
                       "\toption model 'ABCDEFGHIJKLMNOPQRST'\n"
                       "\nconfig wireless 'wireless'\n"
                       "\toption ifname_2G 'ra0'\n"
                       "\tlist apclient_2G 'x'\n"
                       "\nconfig features 'features'\n"
                       "\toption supportNewTopo 'yes'\n"
                       "\toption product 'ac'\n"
                       "\toption is_support_6G '0'\n"
                       "\nconfig mesh 'mesh'\n"
                       "\toption guest 'x'\n";
    ASSERT_EQ(load(), 0) << err;
    // The 20 letters are cut to 15, ending at O.
    EXPECT_STREQ(cfg.model, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(cfg.ifname_2G, "ra0");
    EXPECT_STREQ(cfg.ifname_5G, "wl0");
    // The only interface name checked here that has no default: without the option it stays empty,
    // where ifname_5G becomes wl0.
    EXPECT_STREQ(cfg.ifname_5GH, "");
    EXPECT_STREQ(cfg.apclient_2G, "apcli0");
    EXPECT_STREQ(cfg.apclient_5G, "apclii0");
    EXPECT_STREQ(cfg.ifname_guest_2G, "wl14");
    EXPECT_STREQ(cfg.ifname_guest_5G, "wl15");
    EXPECT_STREQ(cfg.ifname_lan_ap, "eth0.2");
    EXPECT_STREQ(cfg.wifi5_bk_2G, "wl17");
    EXPECT_STREQ(cfg.wifi5_bk_5G, "wl16");
    EXPECT_STREQ(cfg.ifname_mlo_2G, "wl31");
    EXPECT_STREQ(cfg.ifname_mlo_5G, "wl30");
    EXPECT_EQ(cfg.support_new_topo, 0);
    EXPECT_EQ(cfg.product, 1);
    EXPECT_EQ(cfg.support_6g, 0);
    EXPECT_EQ(cfg.support_scan_for_cap, 0);
    EXPECT_EQ(cfg.mesh_guest, 0);
}

TEST_F(config_test, misc_without_wireless_section_takes_all_defaults) {
    packages["misc"] = "config hardware 'hardware'\n\toption model 'VX'\n";
    ASSERT_EQ(load(), 0) << err;
    EXPECT_STREQ(cfg.ifname_2G, "wl1");
    EXPECT_STREQ(cfg.ifname_5G, "wl0");
    EXPECT_STREQ(cfg.ifname_mlo_5G, "wl30");
    // An unknown product is logged but does not fail the load, even though get_product() itself
    // returns -1 for it.
    EXPECT_EQ(cfg.product, 0);
    EXPECT_TRUE(logged("unknown product.\n"));
}

struct product_case {
    const char *text;  // nullptr: no product option
    int product;
    int rc;
};

class config_product : public config_test, public ::testing::WithParamInterface<product_case> {};

// Calls get_product() directly instead of load(), since load() hides its return code. The test
// therefore writes the files and captures standard error itself, storing it in err for logged().
TEST_P(config_product, reads_the_product_prefix) {
    const product_case &c = GetParam();
    packages["misc"] = std::string("config features 'features'\n") +
                       (c.text ? std::string("\toption product '") + c.text + "'\n" : "");
    write_packages();
    // 77 is no valid result, so it shows that the function also writes its output on failure: for
    // "router" it must become 0.
    int product = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_product(&product), c.rc);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(logged("unknown product.\n"), c.rc != 0);
}

// Only the first two letters decide: ap9000x gives 2 and acme gives 1. A lone "a" is too short to
// match either prefix.
INSTANTIATE_TEST_SUITE_P(products, config_product,
                         ::testing::Values(product_case{"ap", 2, 0}, product_case{"ap9000x", 2, 0},
                                           product_case{"ac", 1, 0}, product_case{"acme", 1, 0},
                                           product_case{"router", 0, -1}, product_case{"a", 0, -1},
                                           product_case{nullptr, 0, -1}),
                         [](const ::testing::TestParamInfo<product_case> &info) {
                             return std::string(info.param.text ? info.param.text : "none");
                         });

TEST_F(config_test, command_helpers_without_output_location_fail) {
    EXPECT_EQ(get_product(nullptr), -1);
    EXPECT_EQ(get_ap_bh_enable_status(nullptr), -1);
    // No result is checked here; the test only needs the call to return.
    get_channel_adj_enable(nullptr);
}

// Two commands that deliver no value, one for an unset option and one for a removed script. Both
// leave zero and the load succeeds, unlike a silent mesh_cmd, which stops it.
TEST_F(config_test, unset_and_missing_command_values) {
    packages["vessun"] = "config core 'common'\n\toption NETMODE 'whc_re'\n\toption MESH_VERSION '2'\n";
    std::remove(root.path("/sbin/vnwhc_channel.sh").c_str());
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.bhap_enable, 0);  // an unset option prints nothing
    EXPECT_EQ(cfg.ch2g_adj_en, 0);
}

struct dev_type_case {
    const char *name;
    const char *stub;  // nullptr: no mesh_cmd at all
    int rc;
    int is_tri_band;
};

class config_dev_type : public config_test, public ::testing::WithParamInterface<dev_type_case> {};

TEST_P(config_dev_type, reads_mesh_cmd) {
    const dev_type_case &c = GetParam();
    // SetUp() has already installed a working mesh_cmd, so the row must overwrite or remove it
    // before load().
    if (c.stub)
        root.script("/bin/mesh_cmd", c.stub);
    else
        std::remove(root.path("/bin/mesh_cmd").c_str());
    EXPECT_EQ(load(), c.rc) << err;
    EXPECT_EQ(cfg.is_tri_band, c.is_tri_band);
    EXPECT_EQ(logged("get dev_type failed!\n"), c.rc != 0);
    if (c.rc != 0) {
        // misc sets is_support_6G to '1', so a zero proves that the step did not run.
        EXPECT_EQ(cfg.support_6g, 0);  // later steps are skipped
    }
}

// Any text on the line counts as an answer, and just "1" means tri-band: "2" and "tri" load fine
// with 0. An empty line, no output or no command fails the load.
INSTANTIATE_TEST_SUITE_P(outputs, config_dev_type,
                         ::testing::Values(dev_type_case{"one", "echo 1\n", 0, 1},
                                           dev_type_case{"two", "echo 2\n", 0, 0},
                                           dev_type_case{"text", "echo tri\n", 0, 0},
                                           dev_type_case{"empty_line", "echo\n", -1, 0},
                                           dev_type_case{"silent_failure", "exit 1\n", -1, 0},
                                           dev_type_case{"missing", nullptr, -1, 0}),
                         [](const ::testing::TestParamInfo<dev_type_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(config_test, missing_bind_package_stops_loading) {
    packages.erase("bind");
    EXPECT_EQ(load(), -1);
    EXPECT_TRUE(raw_line(err, "Failed to load bind config\n")) << err;
    EXPECT_TRUE(logged("get bind error\n"));
    // Earlier steps are kept; everything after stays zero.
    EXPECT_STREQ(cfg.model, "VX3000");
    EXPECT_EQ(cfg.bind_status, 0);
    EXPECT_EQ(cfg.mesh_version, 0);
    EXPECT_EQ(cfg.is_tri_band, 0);
    EXPECT_EQ(cfg.support_6g, 0);
    EXPECT_STREQ(cfg.rom_version, "");
    EXPECT_EQ(cfg.product, 0);
    EXPECT_EQ(cfg.bhap_enable, 0);
}

// A failure leaves two messages: one from the loader that could not read its package, and
// step_error, which names the step that gave up.
struct broken_case {
    const char *package;
    const char *message;
    bool on_stderr;  // written to standard error rather than logged
    const char *step_error;
};

class config_broken : public config_test, public ::testing::WithParamInterface<broken_case> {};

// An unterminated quote makes the package unreadable; the file stays as it was.
TEST_P(config_broken, malformed_package_fails_its_loader) {
    const broken_case &c = GetParam();
    const std::string text = "config wrong 'x'\n\toption broken 'no end\n";
    packages[c.package] = text;
    EXPECT_EQ(load(), -1);
    // The "):" prefix pins the message to the start of a log text, so a raw line with the same
    // words would not pass as logged.
    if (c.on_stderr)
        EXPECT_TRUE(raw_line(err, c.message)) << err;
    else
        EXPECT_TRUE(logged(std::string("):") + c.message)) << err;
    EXPECT_TRUE(logged(c.step_error)) << err;
    EXPECT_EQ(root.read(std::string("/etc/config/") + c.package), text);
}

INSTANTIATE_TEST_SUITE_P(
    packages, config_broken,
    ::testing::Values(
        broken_case{"vessun", "Failed to load vessun config\n", false, "get netmode error\n"},
        broken_case{"misc", "Failed to load misc config\n", false, "get model error\n"},
        broken_case{"network", "Failed to load network config\n", true, "get network error\n"},
        broken_case{"bind", "Failed to load bind config\n", true, "get bind error\n"}),
    [](const ::testing::TestParamInfo<broken_case> &info) {
        return std::string(info.param.package);
    });

// An absent package is not the same as an absent NETMODE: the latter makes the node a router,
// while here even is_router stays 0 and the load fails.
TEST_F(config_test, unreadable_vessun_leaves_no_role) {
    packages.erase("vessun");
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(cfg.is_router, 0);
    EXPECT_EQ(cfg.is_whc_cap, 0);
    EXPECT_EQ(cfg.is_whc_re, 0);
}

TEST_F(config_test, rom_version_is_cut_to_19_characters) {
    root.write("/usr/share/vessun/vessun_version",
               "config version 'version'\n\toption ROM 'V1.2.3.4567890123456789'\n");
    ASSERT_EQ(load(), 0) << err;
    // "V1.2.3." takes 7 characters and 12 of the 16 following digits fit, which makes 19.
    EXPECT_STREQ(cfg.rom_version, "V1.2.3.456789012345");
}

TEST_F(config_test, iptv_is_read_at_start_when_the_mesh_carries_it) {
    // The setting is spread over three sections: 'iptv' holds the port number, 'iptv_2' the VLAN,
    // and port_map turns port 4 into eth4. These files are not in packages, so they stay in place
    // for both loads.
    root.write("/etc/config/port_service",
               "config service 'iptv'\n\toption enable '1'\n\toption ports '4'\n"
               "config service 'iptv_2'\n\toption enable '1'\n\toption vlan '85'\n");
    root.write("/etc/config/port_map", "config port '4'\n\toption ifname 'eth4'\n");
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.iptv_enable, 0);

    std::string &misc = packages["misc"];
    // Old and new text are both 8 characters long. The edit changes the map entry through the
    // reference, and the next load() writes it out.
    misc.replace(misc.find("iptv '0'"), 8, "iptv '1'");
    ASSERT_EQ(load(), 0) << err;
    EXPECT_EQ(cfg.mesh_iptv, 1);
    EXPECT_EQ(cfg.iptv_enable, 1);
    EXPECT_EQ(cfg.iptv_vlan, 85);
    // An ASSERT, because the first port entry means nothing unless one was stored.
    ASSERT_EQ(cfg.iptv_port_num, 1);
    EXPECT_STREQ(cfg.iptv_ports[0], "eth4");
}

}  // namespace
