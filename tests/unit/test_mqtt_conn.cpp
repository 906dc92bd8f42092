// Connection data and credentials over a node root with stub firmware tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "mqtt/conn_data.h"
#include "mqtt/credentials.h"
#include "mqtt/settings.h"
#include "sim/mqtt_auth/credentials.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

using mqtt_test::log_capture;

// client_id stays unset in the result, so the rows that come out ready show that readiness does
// not depend on it.
mqtt_conn_data make(std::optional<std::string> user, std::optional<std::string> secret,
                    std::optional<std::string> host, int port) {
    mqtt_conn_data d;
    d.user_name = std::move(user);
    d.secret = std::move(secret);
    d.host = std::move(host);
    d.port = port;
    return d;
}

// A missing host or a port of 0 makes the data not ready, even with both credentials present.
// Beyond that, mode 0 asks for no credentials, mode 1 for a secret only, and mode 2 for user name
// and secret. A mode outside this range, such as 3 or -1, is refused even when every field is
// filled.
TEST(MqttConnData, IsReadyByAuthMode) {
    struct row {
        mqtt_conn_data data;
        int mode;
        bool ready;
    };
    // Unset and empty differ: mode 2 refuses a user name that is std::nullopt but accepts "" for
    // both credentials. The loader's fallback to empty credentials depends on this.
    const row rows[] = {
        {make("u", "s", std::nullopt, 8883), 0, false},
        {make("u", "s", "h", 0), 2, false},
        {make("u", "s", "h", 0), 0, false},
        {make(std::nullopt, std::nullopt, "h", 1), 0, true},
        {make("u", std::nullopt, "h", 8883), 1, false},
        {make(std::nullopt, "s", "h", 8883), 1, true},
        {make(std::nullopt, "s", "h", 8883), 2, false},
        {make("", "", "h", 8883), 2, true},
        {make("u", "s", "h", 8883), 3, false},
        {make("u", "s", "h", 8883), -1, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(mqtt_conn_data_is_ready(&r.data, r.mode), r.ready)
            << "mode " << r.mode << " port " << r.data.port;
    EXPECT_FALSE(mqtt_conn_data_is_ready(nullptr, 0));
}

TEST(MqttConnData, CloneReplacesEveryFieldAndClearResets) {
    mqtt_conn_data_ptr src = mqtt_conn_data_init();
    EXPECT_FALSE(src->client_id || src->user_name || src->secret || src->host);
    EXPECT_EQ(src->port, 0);
    src->client_id = "vn_re_1";
    src->host = "10.0.0.1";
    src->port = 8883;
    mqtt_conn_data_ptr dst = mqtt_conn_data_init();
    // The target starts with values the source lacks, so a clone that copied only the set fields
    // would leave "old" behind and fail below.
    dst->user_name = "old";
    dst->secret = "old";
    mqtt_conn_data_clone(dst.get(), src.get());
    EXPECT_EQ(dst->client_id, "vn_re_1");
    EXPECT_EQ(dst->host, "10.0.0.1");
    EXPECT_EQ(dst->port, 8883);
    EXPECT_FALSE(dst->user_name.has_value());
    EXPECT_FALSE(dst->secret.has_value());
    // A null source leaves the target as it was instead of clearing it.
    mqtt_conn_data_clone(dst.get(), nullptr);
    EXPECT_EQ(dst->host, "10.0.0.1");

    // Clearing takes the address of the owning pointer and leaves it null, so repeating the call,
    // or passing no pointer, must do nothing.
    mqtt_conn_data_clear(&dst);
    EXPECT_EQ(dst, nullptr);
    mqtt_conn_data_clear(&dst);
    mqtt_conn_data_clear(nullptr);
}

TEST(MqttConnData, CheckFileExist) {
    test::sysroot root;
    root.write("/ca", "x");
    EXPECT_EQ(mqtt_check_file_exist(root.path("/ca").c_str()), 0);
    EXPECT_EQ(mqtt_check_file_exist(root.path("/missing").c_str()), -1);
    EXPECT_EQ(mqtt_check_file_exist(nullptr), -1);
}

// The node member is built before SetUp runs, so the stub tools and settings files are in place
// before a test body loads anything. Each test gets a new node, and SetUp makes it an RE again,
// because cfg is global and keeps what the previous test wrote.
class MqttLoad : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
    }
    mqtt_test::node node;
};

TEST_F(MqttLoad, ReCredentialsFollowTheBackhaulSettings) {
    node.set_cap_ip("192.168.10.1");
    log_capture log;
    mqtt_conn_data_ptr d = load_mqtt_conn_data();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->client_id, "vn_re_192.168.10.2");
    EXPECT_EQ(d->host, "192.168.10.1");
    // Loading also stores the CAP address in the global configuration, so it has an effect besides
    // the returned data.
    EXPECT_STREQ(cfg.cap_ip, "192.168.10.1");
    EXPECT_EQ(d->port, 8883);
    ASSERT_TRUE(d->user_name && d->secret);
    // The first 16 characters differ between runs, so only the fixed tail is compared: separator,
    // device field, separator, backhaul MAC.
    EXPECT_EQ(d->user_name->substr(16), std::string("_") + MQTT_DEVICE_FIELD + "_" + mqtt_test::bh_mac);
    std::string random;
    ASSERT_TRUE(mqtt_auth::user_name_random(*d->user_name, &random));
    // The expected secret is recomputed from the random part of the user name and the wireless
    // key, which ties the two credentials together without knowing the random value beforehand.
    EXPECT_EQ(*d->secret, mqtt_auth::expected_secret(random, mqtt_test::bh_key));

    // The same random part on every later load of the process.
    mqtt_conn_data_ptr again = load_mqtt_conn_data();
    EXPECT_EQ(again->user_name, d->user_name);
    EXPECT_EQ(again->secret, d->secret);

    std::string text = log.text();
    EXPECT_NE(text.find("MQTT connection data: cid:vn_re_192.168.10.2, user_name:" + *d->user_name +
                        ", secret:********, host:192.168.10.1, port:8883"),
              std::string::npos)
        << text;
    // Neither the derived secret nor the key it came from may show up anywhere in the log, not
    // just in the masked line.
    EXPECT_EQ(text.find(*d->secret), std::string::npos);
    EXPECT_EQ(text.find(mqtt_test::bh_key), std::string::npos);
}

// CAP_IP is set here, yet the host comes out empty while lan_ip is empty: a CAP takes the host
// from its own address and does not fall back to the option.
TEST_F(MqttLoad, CapUsesItsOwnAddress) {
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    cfg.lan_ip[0] = '\0';
    node.set_cap_ip("192.168.10.1");
    mqtt_conn_data_ptr d = load_mqtt_conn_data();
    EXPECT_EQ(d->client_id, "vn_cap_");
    EXPECT_EQ(d->host, "");
    strcpy(cfg.lan_ip, "192.168.10.1");
    EXPECT_EQ(load_mqtt_conn_data()->host, "192.168.10.1");
}

TEST_F(MqttLoad, ReWithoutCapAddressUsesTheControllerName) {
    for (const char *ip : {"", "0.0.0.0", "0.0", "0"}) {
        node.set_cap_ip(ip);
        log_capture log;
        mqtt_conn_data_ptr d = load_mqtt_conn_data();
        EXPECT_EQ(d->host, MQTT_CAP_HOST_NAME) << "CAP_IP '" << ip << "'";
        EXPECT_NE(log.text().find("CAP_IP is not set"), std::string::npos) << "CAP_IP '" << ip << "'";
    }
    node.set_cap_ip("0.0.0.1");
    EXPECT_EQ(load_mqtt_conn_data()->host, "0.0.0.1");
}

TEST_F(MqttLoad, MacSourceDependsOnProduct) {
    // This address differs from the macaddr option in the wireless settings, so the user name
    // reveals which source was read.
    node.set_bhap_mac("02:00:00:00:00:99");
    cfg.product = 1;  // the interface's own macaddr option comes first
    std::string user, secret;
    ASSERT_EQ(mq_gen_user_name_secret(&user, &secret), 0);
    EXPECT_NE(user.find(std::string("_") + mqtt_test::bh_mac), std::string::npos) << user;
    // The record of stub calls grows over the whole test, so this absence has to be checked before
    // product 2 makes its call.
    EXPECT_EQ(node.mesh_cmd_calls().find("bhap_iface_macaddr"), std::string::npos);
    cfg.product = 2;
    ASSERT_EQ(mq_gen_user_name_secret(&user, &secret), 0);
    EXPECT_NE(user.find("_02:00:00:00:00:99"), std::string::npos) << user;
    EXPECT_NE(node.mesh_cmd_calls().find("bhap_iface_macaddr backhaul_5g_ap_iface"), std::string::npos);
}

// The reload after a lost connection runs on the loop: it reads the MAC once,
// and credentials it cannot derive now are no result rather than a wait.
TEST_F(MqttLoad, AReloadReadsTheMacOnce) {
    cfg.product = 2;
    node.set_cap_ip("192.168.10.1");
    node.set_bhap_mac("02:00:00:00:00:99");
    mqtt_conn_data_ptr d = reload_mqtt_conn_data();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->user_name, load_mqtt_conn_data()->user_name);
    EXPECT_EQ(d->host, "192.168.10.1");

    node.set_bhap_mac("");
    auto mac_reads = [&] {
        const std::string calls = node.mesh_cmd_calls();
        size_t n = 0;
        for (size_t at = calls.find("bhap_iface_macaddr"); at != std::string::npos;
             at = calls.find("bhap_iface_macaddr", at + 1))
            ++n;
        return n;
    };
    const size_t before = mac_reads();
    log_capture log;
    EXPECT_EQ(reload_mqtt_conn_data(), nullptr);
    EXPECT_EQ(mac_reads(), before + 1);
    EXPECT_NE(log.text().find("Error: can not read the MAC of backhaul_5g_ap_iface now"), std::string::npos)
        << log.text();
}

TEST_F(MqttLoad, BandDecidesTheInterfaceAndThe2gKeyStandsIn) {
    node.set_band("2g");
    std::string user, secret;
    ASSERT_EQ(mq_gen_user_name_secret(&user, &secret), 0);
    EXPECT_NE(node.mesh_cmd_calls().find("bhap_iface_macaddr backhaul_2g_ap_iface"), std::string::npos);

    // The MAC still resolves because the stub prints the same address for whatever interface it is
    // asked about, so only the key lookup falls back.
    node.set_band("6g");  // no such interface: its key is missing, the 2g one is used
    log_capture log;
    ASSERT_EQ(mq_gen_user_name_secret(&user, &secret), 0);
    std::string random;
    ASSERT_TRUE(mqtt_auth::user_name_random(user, &random));
    EXPECT_EQ(secret, mqtt_auth::expected_secret(random, mqtt_test::bh_key));
    EXPECT_NE(log.text().find("Error: get 5pass failed."), std::string::npos);
    EXPECT_EQ(log.text().find("Error: get 2pass failed."), std::string::npos);
}

// Every way of failing leaves empty credentials and the note.
TEST_F(MqttLoad, UnderivableCredentialsAreEmpty) {
    const std::string long_band(70, 'b');
    struct row {
        std::string band, key_5g, key_2g;
        const char *expect_log;
    } rows[] = {
        {long_band, mqtt_test::bh_key, mqtt_test::bh_key, "bufsize too small, need: 70, current: 64, content: "},
        {"", mqtt_test::bh_key, mqtt_test::bh_key, "exec: mesh_cmd backhaul get real_band failed!"},
        {"5g", "", "", "/etc/config/wireless holds no backhaul key: neither backhaul_5g_ap_iface.key nor"},
    };
    for (const row &r : rows) {
        node.set_band(r.band);
        node.set_wireless(r.key_5g, r.key_2g, mqtt_test::bh_mac);
        node.set_cap_ip("192.168.10.1");
        log_capture log;
        mqtt_conn_data_ptr d = load_mqtt_conn_data();
        EXPECT_EQ(d->user_name, "") << r.expect_log;
        EXPECT_EQ(d->secret, "") << r.expect_log;
        EXPECT_EQ(d->host, "192.168.10.1");
        EXPECT_TRUE(mqtt_conn_data_is_ready(d.get(), MQTT_AUTH_USER_SECRET));
        std::string text = log.text();
        EXPECT_NE(text.find(r.expect_log), std::string::npos) << text;
        EXPECT_NE(text.find("======NOTE: set NULL username/passwd.==========="), std::string::npos) << text;
    }
}

TEST_F(MqttLoad, BandBufferLimits) {
    char buf[4] = {};
    EXPECT_EQ(orvane_get_bh_band(nullptr, 4), nullptr);
    EXPECT_EQ(orvane_get_bh_band(buf, 0), nullptr);
    node.set_band("5g");
    // Three bytes hold "5g" and its terminator, and the line break printed by the stub does not
    // count. "5gx" would need four bytes and is refused rather than cut short.
    EXPECT_EQ(orvane_get_bh_band(buf, 3), buf);
    EXPECT_STREQ(buf, "5g");
    node.set_band("5gx");
    EXPECT_EQ(orvane_get_bh_band(buf, 3), nullptr);
    EXPECT_EQ(orvane_get_bhap_iface_mac("backhaul_5g_ap_iface"), std::optional<std::string>(mqtt_test::bh_mac));
    node.set_bhap_mac("");
    EXPECT_EQ(orvane_get_bhap_iface_mac("backhaul_5g_ap_iface"), std::nullopt);
}

}  // namespace
