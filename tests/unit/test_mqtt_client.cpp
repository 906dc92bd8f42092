// The client record and its connection on the loop without a broker, the RE
// connection watchdog and the RE's repeated announcement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "config/config.h"
#include "core/clock.h"
#include "mqtt/announce.h"
#include "mqtt/client.h"
#include "mqtt/link_check.h"
#include "mqtt/publish.h"
#include "mqtt/watchdog.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

using mqtt_test::log_capture;
using namespace std::chrono_literals;

class MqttClient : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        mosquitto_lib_init();
        client = mqtt_init();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(looper.ready());
    }
    void TearDown() override {
        on_loop([this] {
            if (client && client->status == MQTT_STATUS_RUNNING)
                mqtt_stop(client.get());
        });
        looper.stop();
        mqtt_destroy(&client);
        mosquitto_lib_cleanup();
    }
    // The client belongs to the loop thread: the test calls it there.
    void on_loop(const std::function<void()> &fn) { ASSERT_TRUE(looper.call(fn)); }
    // A broker address where nothing answers.
    void point_at_nothing() {
        addr = mqtt_test::free_loopback_address();
        ASSERT_FALSE(addr.empty());
        node.set_cap_ip(addr);
        on_loop([this] { mqtt_set_conn_data(client.get(), load_mqtt_conn_data()); });
    }
    // mqtt_stop, with a bound far below any pause of the test, so that a stop
    // that sat out the pause shows as a failure.
    bool stop_within(std::chrono::seconds bound) {
        return looper.call([this] { mqtt_stop(client.get()); }, bound);
    }
    int start() {
        int rc = -2;
        on_loop([&] { rc = mqtt_start(client.get()); });
        return rc;
    }
    bool running() {
        bool yes = false;
        on_loop([&] { yes = mqtt_is_running(client.get()); });
        return yes;
    }
    test::loop_thread looper;
    mqtt_test::node node;
    mqtt_client_ptr client;
    std::string addr;
};

// Other tests lean on these defaults: the pauses of 1 to 9 seconds on the reconnect values, the
// waiting thread on the null conn_data, and the missing CA on the cafile path.
TEST_F(MqttClient, InitialRecord) {
    EXPECT_EQ(client->status, MQTT_STATUS_IDLE);
    EXPECT_EQ(client->reconnect_delay, 1);
    EXPECT_EQ(client->keepalive, 60);
    EXPECT_EQ(client->reconnect_delay_max, 10);
    EXPECT_EQ(client->qos, 2);
    EXPECT_EQ(client->message_retry, 30);
    EXPECT_EQ(client->loop_timeout, 1000);
    EXPECT_EQ(client->auth_mode, MQTT_AUTH_USER_SECRET);
    EXPECT_EQ(client->reconnect_random, 10);
    EXPECT_EQ(client->connected, 0);
    EXPECT_EQ(client->cafile, "/usr/share/vessun/cc/mq_a1");
    EXPECT_EQ(client->protocol_version, 5);
    EXPECT_EQ(client->mosq, nullptr);
    EXPECT_EQ(client->conn_data, nullptr);
}

TEST_F(MqttClient, StatusRules) {
    log_capture log;
    on_loop([this] {
        mqtt_stop(client.get());
        mqtt_reset(client.get());
    });
    EXPECT_NE(log.text().find("Wrong MQTT client status: 1"), std::string::npos);
    EXPECT_NE(log.text().find("No need to stop MQTT client, current status: 1"), std::string::npos);
    EXPECT_EQ(client->reset_pending, 0);

    // Without connection data the client waits; a stop ends the wait.
    ASSERT_EQ(start(), 0);
    EXPECT_NE(log.text().find("MQTT client started on the event loop"), std::string::npos);
    EXPECT_EQ(start(), -1);
    EXPECT_NE(log.text().find("Wrong MQTT client status: 2"), std::string::npos);
    on_loop([this] { mqtt_reset(client.get()); });
    EXPECT_EQ(client->reset_pending, 1);

    mqtt_client *running_client = client.get();
    on_loop([this] { mqtt_destroy(&client); });
    EXPECT_EQ(client.get(), running_client);
    EXPECT_NE(log.text().find("Unable to destroy a running MQTT client"), std::string::npos);

    EXPECT_FALSE(running());
    EXPECT_NE(log.text().find("is not connected"), std::string::npos);
    int rc = -1;
    bool run_status = true;
    on_loop([&] {
        client->last_rc = MOSQ_ERR_PROTOCOL;
        run_status = mqtt_is_run_status(client.get(), &rc);
    });
    EXPECT_FALSE(run_status);
    EXPECT_EQ(rc, MOSQ_ERR_PROTOCOL);

    ASSERT_TRUE(stop_within(30s));
    EXPECT_EQ(client->status, MQTT_STATUS_IDLE);
    EXPECT_EQ(log.count("Starting MQTT client with ID"), 0u);

    EXPECT_FALSE(mqtt_is_running(nullptr));
    EXPECT_FALSE(mqtt_is_run_status(nullptr, &rc));
    EXPECT_NE(log.text().find("mqtt_client context is null!"), std::string::npos);
    mqtt_set_conn_data(nullptr, mqtt_conn_data_init());
    mqtt_set_conn_data(client.get(), nullptr);
    EXPECT_EQ(client->conn_data, nullptr);
}

TEST_F(MqttClient, UnreachableBrokerPausesAndReconnects) {
    point_at_nothing();
    log_capture log;
    ASSERT_EQ(start(), 0);
    const std::string again = "Reconnecting to broker " + addr + ":8883 with same config.";
    ASSERT_TRUE(log.wait_for(again, 2)) << log.text();
    EXPECT_NE(log.text().find("Starting MQTT client with ID: vn_re_192.168.10.2"), std::string::npos);
    EXPECT_NE(log.text().find("Connecting to broker " + addr + ":8883"), std::string::npos);
    EXPECT_GE(log.count("Connection to broker lost"), 2u);
    std::string text = log.text();
    const std::string sleep_line = "Going to sleep for ";
    int pauses = 0;
    for (size_t at = text.find(sleep_line); at != std::string::npos; at = text.find(sleep_line, at + 1)) {
        int seconds = atoi(text.c_str() + at + sleep_line.size());
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 9);
        ++pauses;
    }
    EXPECT_GE(pauses, 2);
    // Only one library client: the data did not change.
    EXPECT_EQ(log.count("Starting MQTT client with ID"), 1u);
    EXPECT_FALSE(running());
}

// The kernel's own checks on a TCP socket; a socket that is not TCP refuses
// them, and says so.
TEST(MqttLinkChecks, SetOnATcpSocket) {
    mqtt_test::reset_log_and_cfg();
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(mqtt_set_link_checks(tcp));
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len), 0);
    EXPECT_EQ(value, 20000);
    ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    close(tcp);

    int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    log_capture log;
    EXPECT_FALSE(mqtt_set_link_checks(local));
    EXPECT_NE(log.text().find("Unable to set TCP_KEEPIDLE on the broker socket"), std::string::npos) << log.text();
    close(local);
    EXPECT_FALSE(mqtt_set_link_checks(-1));
}

TEST_F(MqttClient, StopEndsThePauseAtOnce) {
    // This pause is the subject: it lasts as in production.
    struct real_pauses {
        real_pauses() { set_real_pauses(true); }
        ~real_pauses() { set_real_pauses(false); }
    } real;
    point_at_nothing();
    client->reconnect_delay = 100;  // pauses of 100 s and more
    client->reconnect_delay_max = 1000;
    log_capture log;
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(log.wait_for("Going to sleep for")) << log.text();
    ASSERT_TRUE(stop_within(30s));
    EXPECT_EQ(client->status, MQTT_STATUS_IDLE);
    EXPECT_EQ(log.count("Reconnecting to broker"), 0u);
    EXPECT_EQ(log.count("mqtt conn data changed"), 0u);
    // A stopped client starts again.
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(log.wait_for("Going to sleep for", 2)) << log.text();
    ASSERT_TRUE(stop_within(30s));
}

TEST_F(MqttClient, ChangedDataMakesANewLibraryClient) {
    point_at_nothing();
    log_capture log;
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(log.wait_for("Going to sleep for")) << log.text();
    std::string second = mqtt_test::free_loopback_address();
    node.set_cap_ip(second);
    ASSERT_TRUE(log.wait_for("mqtt conn data changed, replace client->conn_data with new one.")) << log.text();
    ASSERT_TRUE(log.wait_for("Connecting to broker " + second + ":8883")) << log.text();
    EXPECT_EQ(log.count("Starting MQTT client with ID"), 2u);
    on_loop([&] { EXPECT_EQ(client->conn_data->host, second); });
}

using MqttClientDeathTest = MqttClient;

TEST_F(MqttClientDeathTest, MissingCaEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    point_at_nothing();
    unlink(node.root().path("/usr/share/vessun/cc/mq_a1").c_str());
    EXPECT_EXIT(
        {
            looper.call([this] { mqtt_start(client.get()); });
            std::this_thread::sleep_for(60s);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Error: ca or cert not exist.");
}

// The watchdog, called as the event loop would call it.
class MqttWatchdog : public MqttClient {
protected:
    void SetUp() override {
        MqttClient::SetUp();
        node.root().script("/usr/sbin/cab_meshd_reinit", "echo \"run $*\" >> \"$VN_SYSROOT/sim/calls/reinit\"\n");
        d.timer.cb = mqtt_connect_check_cb;
        d.client = client.get();
    }
    void TearDown() override {
        on_loop([this] { loop::timer_cancel(&d.timer); });
        client->status = MQTT_STATUS_IDLE;
        MqttClient::TearDown();
    }
    void check(int times) {
        on_loop([&] {
            for (int i = 0; i < times; ++i)
                d.timer.cb(&d.timer);
        });
    }
    std::string reinit_calls() { return node.root().read("/sim/calls/reinit"); }
    mqtt_connect_check_record d;
};

TEST_F(MqttWatchdog, SixFailedChecksReinitialiseTheLink) {
    client->status = MQTT_STATUS_RUNNING;
    client->last_rc = MOSQ_ERR_NO_CONN;
    log_capture log;
    check(5);
    EXPECT_EQ(d.connect_fail, 5u);
    on_loop([this] { EXPECT_TRUE(loop::timer_pending(&d.timer)); });
    EXPECT_NE(log.text().find("mqtt not conn, rc(4) connect_fail(5) protocol_fail(0)"), std::string::npos);
    check(1);
    EXPECT_EQ(d.connect_fail, 0u);
    ASSERT_TRUE(mqtt_test::wait_until([&] { return !reinit_calls().empty(); })) << log.text();
    EXPECT_EQ(reinit_calls(), "run check_ip\n");

    client->last_rc = MOSQ_ERR_PROTOCOL;
    check(6);
    EXPECT_EQ(d.protocol_fail, 0u);
    ASSERT_TRUE(mqtt_test::wait_until([&] { return reinit_calls() == "run check_ip\nrun \n"; }))
        << reinit_calls();

    // One good check clears both counters.
    check(2);
    client->last_rc = MOSQ_ERR_NO_CONN;
    check(1);
    EXPECT_EQ(d.protocol_fail, 2u);
    EXPECT_EQ(d.connect_fail, 1u);
    client->connected = 1;
    check(1);
    EXPECT_EQ(d.protocol_fail, 0u);
    EXPECT_EQ(d.connect_fail, 0u);
    client->connected = 0;
}

// Global because the publish hook is a plain function pointer without a context argument; SetUp
// empties it for each test.
std::vector<std::string> announced;

// Stands in for the library's publish and reports success, so that the announcer takes the message
// as sent.
int capture(const char *topic, const char *payload, int len, int) {
    announced.push_back(std::string(topic) + " " + std::string(payload, static_cast<size_t>(len)));
    return MOSQ_ERR_SUCCESS;
}

// The announcement timer, called as the event loop would call it, on an RE
// whose connections the test makes and ends.
class MqttAnnounce : public MqttClient {
protected:
    void SetUp() override {
        MqttClient::SetUp();
        strcpy(cfg.lan_mac, "02:56:4E:02:00:01");
        announced.clear();
        mqtt_publish_hook = capture;
        on_loop([this] { timer_make(mqtt_announce_data, mqtt_announce_cb)->client = client.get(); });
        client->status = MQTT_STATUS_RUNNING;
    }
    void TearDown() override {
        on_loop([] { timer_drop(mqtt_announce_data); });
        mqtt_publish_hook = nullptr;
        client->status = MQTT_STATUS_IDLE;
        client->connected = 0;
        MqttClient::TearDown();
    }
    void connect() {
        client->connected = 1;
        ++client->connections;
    }
    void tick() {
        on_loop([] { mqtt_announce_data.timer.cb(&mqtt_announce_data.timer); });
    }
    const std::string announcement =
        R"(CAP {"method":"mqtt_conn_re","payload":"192.168.10.2","payload2":{"mac":"02:56:4E:02:00:01"}})";
};

TEST_F(MqttAnnounce, RepeatsUntilTheCapHasAnsweredOnThatConnection) {
    connect();
    tick();  // the announcement at connection time is still under way
    EXPECT_TRUE(announced.empty());
    tick();
    tick();
    EXPECT_EQ(announced, (std::vector<std::string>{announcement, announcement}));
    on_loop([this] {
        EXPECT_TRUE(loop::timer_pending(&mqtt_announce_data.timer));
        mqtt_conn_re_answered(client.get());
    });
    tick();
    EXPECT_EQ(announced.size(), 2u);

    // An answer on an earlier connection does not count for a new one.
    client->connected = 0;
    tick();
    connect();
    tick();
    tick();
    EXPECT_EQ(announced.size(), 3u);
}

TEST_F(MqttAnnounce, SilentWhileNotConnected) {
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_TRUE(announced.empty());
    // A connection that ended between two runs is not the one seen before.
    connect();
    tick();
    // Both runs find connected at 1, but connections has gone up by one between them. The second
    // run therefore counts as the first on a new connection and sends nothing.
    client->connected = 0;
    connect();
    tick();
    EXPECT_TRUE(announced.empty());
}

}  // namespace
