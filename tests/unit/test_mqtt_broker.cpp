// The client on the event loop against real mosquitto brokers with the mesh's TLS
// material and the credential plugin, on loopback addresses of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "config/config.h"
#include "mqtt/client.h"
#include "mqtt/credentials.h"
#include "mqtt/inbound.h"
#include "mqtt/re_log.h"
#include "mqtt/settings.h"
#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

// The messaging library's own feature serves what the CAP receives.
const feature *const mqtt_features[] = {&re_log_feature};

using mqtt_test::log_capture;
using mqtt_test::wait_until;

// One broker: its folder made by broker_setup.sh, and its process while it runs.
class broker {
public:
    // Creates the broker's folder but does not start it. A constructor cannot use ASSERT, so a
    // failed setup script is kept as text in error_, which the test has to check before calling
    // start().
    broker(test::sysroot &root, const std::string &name) : addr_(mqtt_test::free_loopback_address()) {
        dir_ = root.path("/" + name);
        root.write("/" + name + ".key", std::string(mqtt_test::bh_key) + "\n", 0600);
        test::run_result r = test::run("sh '" VN_BROKER_SETUP "' '" + dir_ + "' " +
                                       addr_ + " '" + root.path("/" + name + ".key") + "' '" + test::bin_dir() +
                                       "/../lib/mqtt_auth_plugin.so'");
        error_ = r.exit_code == 0 ? "" : "broker_setup.sh: " + r.err;
    }
    ~broker() { stop(); }
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;

    const std::string &addr() const { return addr_; }
    const std::string &error() const { return error_; }
    std::string ca() const { return dir_ + "/ca.crt"; }

    // Returns true only once the broker accepts connections, so a client started next does not
    // meet a closed port. The folder and the address outlive stop(), which lets a test bring the
    // same broker back with start(). The process output goes to mosquitto.out for use in failure
    // messages.
    bool start() {
        process_ = std::make_unique<test::child>(
            std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
        return wait_until([&] { return mqtt_test::broker_listening(addr_); });
    }

    // SIGKILL gives the broker no chance to end its connections in an orderly way, so clients see
    // them break. It may be called repeatedly, and the destructor relies on that.
    void stop() {
        if (process_)
            process_->stop(SIGKILL);
        process_.reset();
    }

private:
    std::string addr_, dir_, error_;
    std::unique_ptr<test::child> process_;
};

// A second client that watches the broker with a node's credentials, from
// the given address (the broker's own: the CAP).
class observer {
public:
    // When no credentials can be made mosq_ stays null, nothing connects, and the failure shows as
    // wait_subscribed() returning false.
    observer(const broker &b, const char *topic, const std::string &from) : topic_(topic) {
        std::string user, secret;
        if (mq_gen_user_name_secret(&user, &secret) != 0)
            return;
        // The library keeps this pointer and hands it to the callbacks, so the object must not
        // move or be copied.
        mosq_.reset(mosquitto_new("observer", true, this));
        mosquitto_int_option(mosq_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(mosq_.get(), user.c_str(), secret.c_str());
        // Only the match between the host name and the certificate is skipped; the certificate
        // must still lead back to the broker's own CA.
        mosquitto_tls_insecure_set(mosq_.get(), true);
        mosquitto_tls_set(mosq_.get(), b.ca().c_str(), nullptr, nullptr, nullptr, nullptr);
        // The callbacks are C function pointers, so the lambdas capture nothing and reach the
        // observer through obj. Subscribing here rather than after the connect call makes sure
        // that the broker has accepted the connection first.
        mosquitto_connect_callback_set(mosq_.get(), [](mosquitto *m, void *obj, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<observer *>(obj)->topic_, 0);
        });
        mosquitto_subscribe_callback_set(mosq_.get(), [](mosquitto *, void *obj, int, int, const int *) {
            auto *o = static_cast<observer *>(obj);
            // Callbacks run on the library's thread while the test thread reads the same members,
            // so both sides take the lock.
            std::lock_guard<std::mutex> lk(o->lock_);
            o->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_.get(), [](mosquitto *, void *obj, const mosquitto_message *m) {
            auto *o = static_cast<observer *>(obj);
            std::lock_guard<std::mutex> lk(o->lock_);
            // The payload carries a length and no terminating zero, so the string is built from
            // both.
            o->seen_.push_back(std::string(m->topic) + " " +
                               std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)));
        });
        // The source address is bound because the broker judges a node by where it connects from:
        // the broker's own address makes this the CAP, any other an RE.
        mosquitto_connect_bind(mosq_.get(), b.addr().c_str(), MQTT_BROKER_PORT, 60, from.c_str());
        // Comes last, so that all callbacks are in place before the library's thread can run them.
        mosquitto_loop_start(mosq_.get());
    }
    ~observer() {
        if (mosq_) {
            // The disconnect ends the library's thread; cancelling it instead
            // could leave one of the library's mutexes locked.
            mosquitto_disconnect(mosq_.get());
            mosquitto_loop_stop(mosq_.get(), false);
        }
    }
    observer(const observer &) = delete;
    observer &operator=(const observer &) = delete;

    // A test has to wait for this before it provokes a message. Messages are not retained, so
    // whatever is published earlier never reaches the observer.
    bool wait_subscribed() {
        return wait_until([&] {
            std::lock_guard<std::mutex> lk(lock_);
            return subscribed_;
        });
    }
    // Waits for a message "<topic> <payload>".
    bool wait_seen(const std::string &line) {
        // Searches everything received so far, so a message that came before this call counts as
        // well. Topic and payload must match in full.
        return wait_until([&] {
            std::lock_guard<std::mutex> lk(lock_);
            for (const std::string &s : seen_)
                if (s == line)
                    return true;
            return false;
        });
    }
    void publish(const char *topic, const std::string &payload) {
        mosquitto_publish(mosq_.get(), nullptr, topic, static_cast<int>(payload.size()), payload.c_str(), 0, false);
    }

private:
    mosquitto_ptr mosq_;
    const char *topic_;
    std::mutex lock_;
    bool subscribed_ = false;
    std::vector<std::string> seen_;
};

// Gives each test a running broker, a node configured as an RE and an event loop on its own
// thread. Member order matters: the broker takes its folder from node, so node has to be declared
// before it.
class MqttBroker : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        // The broker knows an RE by the address it connects from.
        strcpy(cfg.lan_ip, re_ip.c_str());
        // The announcement sent after connecting carries this address, and a test compares it
        // literally.
        strcpy(cfg.lan_mac, "02:56:4E:02:00:01");
        mosquitto_lib_init();
        ASSERT_TRUE(a.error().empty()) << a.error();
        ASSERT_TRUE(a.start()) << node.root().read("/broker_a/mosquitto.out");
        node.set_ca(node.root().read("/broker_a/ca.crt"));
        node.set_cap_ip(a.addr());
        // The connection runs on the event loop, as in the daemon.
        ASSERT_TRUE(looper.ready());
    }
    // The order is fixed: the client is stopped on its own thread, then that thread ends, and only
    // then may the test thread destroy the client. The library is cleaned up last, when nothing
    // uses it any more.
    void TearDown() override {
        on_loop([this] {
            // A test may have stopped the client itself, or have failed before making one.
            if (client && client->status == MQTT_STATUS_RUNNING)
                mqtt_stop(client.get());
        });
        looper.stop();
        mqtt_inbound_clear();
        mqtt_destroy(&client);
        mosquitto_lib_cleanup();
        // Whatever happened, neither the secret nor the key was logged.
        std::string user, secret;
        // Has to stop the check on failure: an empty secret would be found at position 0 of every
        // text.
        ASSERT_EQ(mq_gen_user_name_secret(&user, &secret), 0);
        std::string text = log.text();
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find(mqtt_test::bh_key), std::string::npos);
    }
    void start_client() {
        client = mqtt_init();
        client->features = mqtt_features;
        start_made_client();
    }
    // Separate from start_client() so that a test can adjust the client between making and
    // starting it, as with connect_limit.
    void start_made_client() {
        // Starts as a failure, so that a function that never ran on the loop does not pass for a
        // successful start.
        int rc = -1;
        on_loop([&] {
            mqtt_set_conn_data(client.get(), load_mqtt_conn_data());
            rc = mqtt_start(client.get());
        });
        ASSERT_EQ(rc, 0);
    }
    // The client belongs to the loop thread: the test calls it there.
    void on_loop(const std::function<void()> &fn) { ASSERT_TRUE(looper.call(fn)); }
    // Answers false when the call could not be run on the loop; on_loop() has then already
    // recorded the failure.
    bool on_loop_is(bool (*fn)(mqtt_client *)) {
        bool yes = false;
        on_loop([&] { yes = fn(client.get()); });
        return yes;
    }
    static bool run_status(mqtt_client *c) { return mqtt_is_run_status(c, nullptr); }
    // The exact log line for a successful connection. It includes the broker's address, so a test
    // with two brokers can tell which one was reached.
    std::string connected_line(const broker &b) { return "Connected to broker " + b.addr() + ":8883, result: 0"; }

    mqtt_test::node node;
    broker a{node.root(), "broker_a"};
    const std::string re_ip = mqtt_test::free_loopback_address();
    log_capture log;
    mqtt_client_ptr client;
    test::loop_thread looper;
};

TEST_F(MqttBroker, ReSubscribesAndAnnouncesItself) {
    // Connected from the broker's own address and subscribed before the client starts, as the
    // announcement is sent only once per connection and would otherwise be missed.
    observer cap_side(a, "CAP", a.addr());
    ASSERT_TRUE(cap_side.wait_subscribed());
    start_client();
    ASSERT_TRUE(log.wait_for(connected_line(a))) << log.text();
    EXPECT_TRUE(cap_side.wait_seen(R"(CAP {"method":"mqtt_conn_re","payload":")" + re_ip +
                                   R"(","payload2":{"mac":"02:56:4E:02:00:01"}})"));
    EXPECT_TRUE(on_loop_is(mqtt_is_running));
    std::string text = log.text();
    size_t own = text.find("RE Subscribing to (topic: RE/" + re_ip + ", QoS: 2)");
    size_t all = text.find("RE Subscribing to (topic: RE/ALL, QoS: 2)");
    EXPECT_NE(own, std::string::npos) << text;
    EXPECT_NE(all, std::string::npos) << text;
    // Both positions come from one copy of the log, so a smaller one means an earlier line: the
    // RE's own topic is requested before the broadcast.
    EXPECT_LT(own, all);

    // What arrives on the RE's topics reaches the dispatcher; another RE's
    // topic does not.
    ASSERT_TRUE(log.wait_for("Subscribed (mid: ", 2)) << log.text();
    cap_side.publish(("RE/" + re_ip).c_str(), R"({"method":"probe_own"})");
    // Sent between the two probes that must arrive. Once probe_all has been logged, this one would
    // have been logged too if the client received it, so its absence can be checked without a
    // further wait.
    cap_side.publish("RE/192.168.10.3", R"({"method":"probe_other"})");
    cap_side.publish("RE/ALL", R"({"method":"probe_all"})");
    EXPECT_TRUE(log.wait_for(R"(data:{"method":"probe_own"})")) << log.text();
    EXPECT_TRUE(log.wait_for(R"(data:{"method":"probe_all"})")) << log.text();
    EXPECT_EQ(log.count("probe_other"), 0u);
}

TEST_F(MqttBroker, CapSubscribesToItsWholeTree) {
    // Replaces the RE settings made by SetUp. The CAP's address has to be the broker's own, and
    // the client must not be started before this is done.
    cfg = node_config{};
    cfg.is_whc_cap = 1;
    strcpy(cfg.lan_ip, a.addr().c_str());
    observer re_side(a, "RE/ALL", re_ip);
    ASSERT_TRUE(re_side.wait_subscribed());
    start_client();
    ASSERT_TRUE(log.wait_for("Subscribed (mid: ")) << log.text();
    EXPECT_NE(log.text().find("CAP Subscribing to (topic: CAP/#, QoS: 2)"), std::string::npos);
    re_side.publish(("CAP/" + a.addr()).c_str(), R"({"method":"common_push","payload":"x"})");
    re_side.publish("CAP", R"({"method":"re_log","payload":"re.statd info hello mesh"})");
    EXPECT_TRUE(log.wait_for(R"(data:{"method":"common_push","payload":"x"})")) << log.text();
    // The forwarded line "re.statd info hello mesh" is split into the tag re.statd, the level info
    // and the text hello mesh, and the text stays a single argument. The logger runs as a process
    // of its own, hence the wait.
    EXPECT_TRUE(wait_until([&] { return node.logger_calls() == "[-t][re.statd][-p][local7.info][--][hello mesh]\n"; }))
        << node.logger_calls();
}

TEST_F(MqttBroker, WrongSecretIsRefusedAndRetried) {
    // Must come before the start, because the client's credentials are made from the wireless key.
    // The broker keeps the key it was set up with.
    node.set_wireless("not-the-mesh-key", "not-the-mesh-key", mqtt_test::bh_mac);
    start_client();
    ASSERT_TRUE(log.wait_for("on_connect get wrong result code. stop mqtt client.")) << log.text();
    ASSERT_TRUE(log.wait_for("Starting MQTT client with ID", 2)) << log.text();
    EXPECT_GE(log.count("Going to sleep for"), 1u);
    EXPECT_EQ(log.count("Connected to broker"), 0u);
    EXPECT_FALSE(on_loop_is(mqtt_is_running));
}

TEST_F(MqttBroker, ReconnectsAfterBrokerRestart) {
    start_client();
    ASSERT_TRUE(log.wait_for(connected_line(a))) << log.text();
    a.stop();
    // The loss has to be noticed before the broker returns; otherwise the test could not tell a
    // reconnection from a connection that never broke.
    ASSERT_TRUE(log.wait_for("Connection to broker lost")) << log.text();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(log.wait_for(connected_line(a), 2)) << log.text();
    EXPECT_TRUE(wait_until([&] { return on_loop_is(run_status); }));
    // Still a single start, so the same client reconnected and was not replaced by a new one. The
    // reset below must do the opposite.
    EXPECT_EQ(log.count("Starting MQTT client with ID"), 1u);

    // A reset on the reconnected client still makes a new one.
    on_loop([this] { mqtt_reset(client.get()); });
    ASSERT_TRUE(log.wait_for("Starting MQTT client with ID", 2)) << log.text();
    ASSERT_TRUE(log.wait_for(connected_line(a), 3)) << log.text();
}

// An address that takes the TCP connection and then says nothing (a link
// that dropped during the handshake looks the same): the attempt is given up
// after connect_limit, and a new one follows the pause.
TEST_F(MqttBroker, UnansweredAttemptIsGivenUp) {
    const std::string silent = mqtt_test::free_loopback_address();
    // The socket listens but never calls accept(). The kernel completes the TCP connection on its
    // own, so the client gets connected and then waits in vain for the first bytes of the TLS
    // handshake.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = mqtt_test::broker_endpoint(silent);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    node.set_cap_ip(silent);
    client = mqtt_init();
    client->features = mqtt_features;
    client->connect_limit = std::chrono::seconds(1);
    start_made_client();
    ASSERT_TRUE(log.wait_for("No answer from broker within 1 seconds", 5)) << log.text();
    EXPECT_TRUE(log.wait_for("Reconnecting to broker " + silent + ":8883 with same config.", 12)) << log.text();
    // Stops the client while the listener is still open, so the attempt does not end for another
    // reason first.
    on_loop([this] { mqtt_stop(client.get()); });
    close(listener);
}

// The CAP moves to another address while the old broker is down. The client must pick up the new
// address between its attempts instead of trying the old one for ever.
TEST_F(MqttBroker, NewCapAddressWhileUnreachable) {
    broker b(node.root(), "broker_b");
    ASSERT_TRUE(b.error().empty()) << b.error();
    ASSERT_TRUE(b.start());
    // One trust anchor file for both meshes' brokers.
    node.set_ca(node.root().read("/broker_a/ca.crt") + node.root().read("/broker_b/ca.crt"));
    start_client();
    ASSERT_TRUE(log.wait_for(connected_line(a))) << log.text();
    a.stop();
    ASSERT_TRUE(log.wait_for("Connection to broker lost")) << log.text();
    node.set_cap_ip(b.addr());
    ASSERT_TRUE(log.wait_for("mqtt conn data changed, replace client->conn_data with new one.")) << log.text();
    ASSERT_TRUE(log.wait_for(connected_line(b))) << log.text();
    // Once the client is stopped on its loop, nothing there writes cfg.cap_ip while the test
    // thread reads it below. It also ends the connection before broker b is destroyed at the end
    // of this test.
    on_loop([this] { mqtt_stop(client.get()); });  // the connection's reload writes cfg.cap_ip
    EXPECT_STREQ(cfg.cap_ip, b.addr().c_str());
}

}  // namespace
