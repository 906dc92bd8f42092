// The event-loop thread over a real bus daemon: the object by role, the
// "log_level" method, a lost bus and its return, shutdown, the timers.
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "base/log.h"
#include "base/msg.h"
#include "core/timers.h"
#include "mqtt/watchdog.h"
#include "platform/loop.h"
#include "sync/description.h"
#include "sync/quire.h"
#include "sync/report_loop.h"
#include "sync/wifi_sync.h"
#include "ubus/log_level.h"
#include "ubus/object.h"
#include "ubus/server.h"
#include "tests/unit/test_ubus_support.h"

namespace {

using mqtt_test::log_capture;
using mqtt_test::wait_until;
using ubus_test::bus_daemon;
using ubus_test::ubus_cli;

// Runs the server's event-loop thread against a real bus daemon and checks it from outside with
// the ubus tool and from inside with tasks posted to the loop. The global cfg decides which object
// role_object builds, so set_role must come before start_ubus_server. A server goes through
// create, start, calls and stop; ubus_stop also nulls the pointer, which lets one test run several
// servers in turn. While the thread runs, its state, such as log_level and the timer records, is
// reached through on_loop.
enum class role { cap, re, none };

// Replaces cfg as a whole, so nothing of an earlier role is left. For role::none both flags end up
// false.
void set_role(role r, int product = 0) {
    cfg = node_config{};
    cfg.product = product;
    cfg.mesh_version = 2;
    cfg.is_whc_cap = r == role::cap;
    cfg.is_whc_re = r == role::re;
}

// Runs fn on the loop thread and waits for it.
void on_loop(const std::function<void()> &fn) {
    // The promise is shared with the posted task so that it still exists if the wait below times
    // out and this function returns first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    loop::post([fn, done] {
        fn();
        done->set_value();
    });
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Calls ubus_stop on another thread; false when it did not return in time
// (the thread is then left behind).
bool stop_in_time(ubus_server_ptr *server) {
    // Shared because the detached thread may outlive this call and still has to set it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([server, done] {
        ubus_stop(*server);
        // Set only after ubus_stop has returned, so once the future is ready the caller also sees
        // *server as the stop left it.
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

class UbusServer : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // log_level is a global that LogLevelMethod changes, so TearDown has to put it back for
        // the other tests.
        saved_level_ = log_level;
        log_mode_set(LOG_MODE_STDERR);
        ASSERT_TRUE(bus.ready());
    }
    void TearDown() override {
        // A test that stopped its own server leaves a null pointer here. Otherwise the stop has to
        // come before log_level is restored, as the loop thread uses it until then.
        if (server) {
            EXPECT_TRUE(stop_in_time(&server));
        }
        log_level = saved_level_;
    }
    // Starts a server for the role with no MQTT client, which is still expected to give
    // UBUS_START_OK.
    void start(role r, int product = 0) {
        set_role(r, product);
        server = create_ubus_server("/var/run/ubus.sock");
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(start_ubus_server(server.get(), nullptr, app_features()), UBUS_START_OK);
    }
    // The single quotes carry the JSON through the shell as one word, so args must not contain a
    // single quote.
    std::string call(const std::string &method, const std::string &args = "") {
        return "call vn_info_sync_mqtt " + method + (args.empty() ? "" : " '" + args + "'");
    }

    test::sysroot root;
    log_capture err;
    bus_daemon bus;
    ubus_server_ptr server;
    int saved_level_ = LOG_NOTICE;
};

TEST_F(UbusServer, ObjectFollowsTheRole) {
    struct row {
        role r;
        const char *method;
        int exit_code;
    };
    // A method that belongs to the other role is reported as an unknown method. With role::none no
    // object is registered at all, so the lookup of the object itself fails.
    const row rows[] = {
        {role::cap, "log_level", 0},
        {role::cap, "iptv_query", test::ubus_tool_exit(bus::STATUS_METHOD_NOT_FOUND)},
        {role::re, "log_level", 0},
        {role::re, "topo_dump", test::ubus_tool_exit(bus::STATUS_METHOD_NOT_FOUND)},
        {role::none, "log_level", bus::STATUS_NOT_FOUND},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.method);
        start(c.r);
        EXPECT_EQ(ubus_cli(call(c.method, R"({"level":"notice"})")).exit_code, c.exit_code);
        // Stops within the loop because the next row rewrites cfg and registers the same object
        // name again.
        ASSERT_TRUE(stop_in_time(&server));
        EXPECT_EQ(server, nullptr);
    }
}

TEST_F(UbusServer, LogLevelMethod) {
    struct row {
        const char *args;
        int level_after;  // -1: unchanged
        int success;
        const char *logged;
    };
    // "info" is well formed but not accepted: success is 0 and the level stays. A missing level or
    // one that is not a string is also logged as a format error.
    const row rows[] = {
        {R"({"level":"debug"})", LOG_DEBUG, 1, nullptr},
        {R"({"level":"notice"})", LOG_NOTICE, 1, nullptr},
        {R"({"level":"error"})", LOG_ERR, 1, nullptr},
        {R"({"level":"info"})", -1, 0, nullptr},
        {R"({})", -1, 0, "format error"},
        {R"({"level":7})", -1, 0, "format error"},
    };
    for (role r : {role::cap, role::re}) {
        start(r);
        for (const row &c : rows) {
            SCOPED_TRACE(c.args);
            // The level belongs to the loop thread while it runs.
            on_loop([] { log_level = LOG_NOTICE + 1; });
            auto out = ubus_cli(call("log_level", c.args));
            // A refusal is told by the success member alone; the call itself ends with status 0 in
            // every row.
            ASSERT_EQ(out.exit_code, 0) << out.err;
            msg::json_ptr reply = msg::parse(out.out.c_str());
            ASSERT_TRUE(reply) << out.out;
            json_object *success = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(reply.get(), "success", &success));
            // success must be an integer on the wire, not a JSON boolean.
            EXPECT_EQ(msg::type_of(success), msg::type::int32);
            EXPECT_EQ(json_object_get_int(success), c.success);
            int level = -1;
            // Read on the loop thread, which owns the value. Capturing a local by reference works
            // because on_loop waits for the task.
            on_loop([&level] { level = log_level; });
            // LOG_NOTICE + 1 is a level that no row sets, so finding it again proves that a
            // refused request changed nothing.
            EXPECT_EQ(level, c.level_after < 0 ? LOG_NOTICE + 1 : c.level_after);
            if (c.logged) {
                EXPECT_NE(err.text().find(c.logged), std::string::npos);
            }
        }
        ASSERT_TRUE(stop_in_time(&server));
    }
}

TEST_F(UbusServer, LogLevelWithoutARequestLogsAndReturns0) {
    // Called directly with an empty bus_call, without a server or a loop thread.
    EXPECT_EQ(vn_set_log_level(bus_call{}), 0);
    EXPECT_NE(err.text().find("invalid param"), std::string::npos);
}

TEST_F(UbusServer, LostBusIsReconnectedAndTheObjectServedAgain) {
    start(role::re);
    bus.stop();
    EXPECT_TRUE(err.wait_for("Messaging agent ubus server connection lost.\n"));
    // Waits for the second such message: one failed attempt must not end the retries.
    EXPECT_TRUE(err.wait_for("Unable to reconnect to ubus service\n", 2));
    bus.start();
    ASSERT_TRUE(bus.ready());
    // Polled, because the reconnection comes at a time the test does not control. The call
    // succeeds only once the object is registered again, not merely when the connection is back.
    EXPECT_TRUE(wait_until([&] { return ubus_cli(call("log_level", R"({"level":"notice"})")).exit_code == 0; }));
}

// ubusd started after the daemon (or restarted while it started): the first
// connection is tried again until the object can be served.
TEST_F(UbusServer, BusStartedLaterServesTheObjectOnceItIsThere) {
    set_role(role::re);
    bus.stop();
    server = create_ubus_server("/var/run/ubus.sock");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(start_ubus_server(server.get(), nullptr, app_features()), UBUS_START_NO_BUS);
    bus.start();
    ASSERT_TRUE(bus.ready());
    EXPECT_TRUE(err.wait_for("Connected to ubus at " + root.path("/var/run/ubus.sock") + "\n"));
    EXPECT_TRUE(wait_until([&] { return ubus_cli(call("log_level", R"({"level":"notice"})")).exit_code == 0; }));
    EXPECT_TRUE(err.wait_for("Uloop start running\n"));
}

TEST_F(UbusServer, StopEndsAReconnectionInProgress) {
    start(role::cap);
    bus.stop();
    // Makes sure that the server is already retrying when the stop is asked for; the stop must not
    // wait for a bus that never returns.
    ASSERT_TRUE(err.wait_for("Unable to reconnect to ubus service\n"));
    EXPECT_TRUE(stop_in_time(&server));
    EXPECT_EQ(server, nullptr);
}

void idle_cb(loop::timer *) {}

TEST_F(UbusServer, StopIsPromptAndFreesEveryTimer) {
    start(role::cap);
    EXPECT_TRUE(err.wait_for("Uloop start running\n"));
    on_loop([] {
        for (auto *slot : {&sync_data, &des_data})
            arm(timer_make(*slot, idle_cb), 120000);
        arm(timer_make(mqtt_connect_check_data, idle_cb), 120000);
        for (auto *slot : {&quire_data, &re_report_data}) {
            fast_loop_timer *t = timer_make(*slot, idle_cb, idle_cb);
            arm(t, 120000);
            loop::timer_set(&t->fast_timeout, 120000);
        }
    });
    ASSERT_TRUE(stop_in_time(&server));
    EXPECT_EQ(server, nullptr);
    EXPECT_FALSE(timer_made(sync_data));
    EXPECT_FALSE(timer_made(des_data));
    EXPECT_FALSE(timer_made(mqtt_connect_check_data));
    EXPECT_FALSE(timer_made(quire_data));
    EXPECT_FALSE(timer_made(re_report_data));
    for (const loop::timer *t : {&sync_data.timeout, &des_data.timeout, &mqtt_connect_check_data.timer,
                                 &quire_data.timeout, &quire_data.fast_timeout, &re_report_data.timeout,
                                 &re_report_data.fast_timeout})
        EXPECT_FALSE(loop::timer_pending(t));
}

TEST_F(UbusServer, ConnectionWatchdogOnlyOnAnApRe) {
    struct row {
        role r;
        int product;
        bool armed;
    };
    const row rows[] = {{role::re, 2, true}, {role::re, 1, false}, {role::cap, 2, false}, {role::none, 2, false}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.product);
        start(c.r, c.product);
        on_loop([&] {
            mqtt_connect_check_record *check = timer_made(mqtt_connect_check_data);
            ASSERT_EQ(check != nullptr, c.armed);
            if (!c.armed)
                return;
            EXPECT_TRUE(loop::timer_pending(&check->timer));
            EXPECT_LE(loop::timer_remaining(&check->timer), MQTT_CONNECT_CHECK_MS);
            EXPECT_EQ(check->timer.cb, mqtt_connect_check_cb);
            EXPECT_EQ(check->protocol_fail, 0u);
            EXPECT_EQ(check->connect_fail, 0u);
            EXPECT_EQ(check->client, server->client);
        });
        ASSERT_TRUE(stop_in_time(&server));
    }
}

// A record with a field beyond its timer.
struct counted_timer {
    loop::timer timeout;
    uint32_t countdown;
};

TEST_F(UbusServer, MakeReplacesTheRecordWithAZeroedOne) {
    start(role::re);
    on_loop([] {
        static counted_timer record;
        counted_timer *first = timer_make(record, idle_cb);
        first->countdown = 80;
        arm(first, 1000);
        counted_timer *second = timer_make(record, idle_cb);
        EXPECT_EQ(second->countdown, 0u);
        EXPECT_FALSE(loop::timer_pending(&second->timeout));
        timer_drop(record);
        mqtt_connect_check_data.protocol_fail = 3;
        mqtt_connect_check_data.connect_fail = 4;
        mqtt_connect_check_record *check = timer_make(mqtt_connect_check_data, idle_cb);
        EXPECT_EQ(check->protocol_fail, 0u);
        EXPECT_EQ(check->connect_fail, 0u);
        timer_drop(mqtt_connect_check_data);
    });
}

TEST_F(UbusServer, StartResults) {
    EXPECT_EQ(create_ubus_server(nullptr), nullptr);

    set_role(role::cap);
    EXPECT_EQ(start_ubus_server(nullptr, nullptr, app_features()), UBUS_START_NO_SERVER);
    EXPECT_NE(err.text().find("start_ubus_server server is NULL\n"), std::string::npos);
    // A missing client is only logged: the fixture's start() passes none either and still
    // succeeds.
    EXPECT_NE(err.text().find("client is NULL\n"), std::string::npos);

    // The object's name is taken by another connection.
    bus::connection *other = bus::connect(root.path("/var/run/ubus.sock").c_str());
    ASSERT_NE(other, nullptr);
    bus_object cap_object;
    ASSERT_TRUE(role_object(app_features(), &cap_object));
    // Holds the name on a second connection, so that the server below can connect but cannot add
    // its object.
    ASSERT_EQ(bus::add_object(other, &cap_object.def), 0);
    server = create_ubus_server("/var/run/ubus.sock");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->socket_path, "/var/run/ubus.sock");
    int dummy = 0;
    // Only the address matters to the test, which looks for it in server->client; the int behind
    // it is no client.
    mqtt_client *client = reinterpret_cast<mqtt_client *>(&dummy);
    EXPECT_EQ(start_ubus_server(server.get(), client, app_features()), UBUS_START_NO_OBJECT);
    // The client is stored even though the start failed.
    EXPECT_EQ(server->client, client);
    EXPECT_NE(err.text().find("ubus add object failed rc = "), std::string::npos);
    // A server whose start failed is still ended with ubus_stop, which nulls the pointer as usual.
    ubus_stop(server);
    EXPECT_EQ(server, nullptr);
    bus::disconnect(other);

    bus.stop();
    server = create_ubus_server("/var/run/ubus.sock");
    // Messages are still handled without the bus, but only once the node's
    // own digests are there.
    cfg.mesh_version = 2;
    // err still holds the messages of the starts above, so the wait below has to ask for one more
    // than were counted here.
    const size_t digests = err.count("init_smartcontroller_md5");
    EXPECT_EQ(start_ubus_server(server.get(), nullptr, app_features()), UBUS_START_NO_BUS);
    EXPECT_TRUE(err.wait_for("init_smartcontroller_md5", digests + 1));
    ubus_stop(server);
    EXPECT_EQ(server, nullptr);
}

// Each role's object lists its methods in the order clients have always
// seen, whichever feature brings them.
TEST_F(UbusServer, MethodsKeepTheirPublishedOrder) {
    struct row {
        role r;
        std::vector<std::string> methods;
    };
    const row rows[] = {
        {role::cap,
         {"send_smart", "bind", "send_msg", "update_chutil", "ma_fastloop", "restore", "topo_changed",
          "smart_changed", "ozled_status_changed", "log_level", "set_ch_adj", "topo_dump", "child_list",
          "child_chutil", "relist", "add_node", "re_status", "mesh_v2_status", "hop_info", "sync_config",
          "sync_wifictl_config", "iptv_reload", "mesh_eno", "assoc_notice"}},
        {role::re, {"whc_common_push", "topo_changed", "log_level", "re_status", "hop_info", "iptv_query",
                    "assoc_notice"}},
    };
    for (const row &c : rows) {
        // Builds the object from cfg alone, with no server or bus running.
        set_role(c.r);
        bus_object obj;
        ASSERT_TRUE(role_object(app_features(), &obj));
        std::vector<std::string> names;
        for (size_t i = 0; i < obj.def.n_methods; ++i)
            names.push_back(obj.def.methods[i].name);
        // Compares order and number as well as names, so a feature that adds or moves a method
        // needs the list above changed with it.
        EXPECT_EQ(names, c.methods);
        EXPECT_STREQ(obj.def.name, "vn_info_sync_mqtt");
    }
    // Without a role there is nothing to build, and role_object says so by returning false.
    set_role(role::none);
    bus_object none;
    EXPECT_FALSE(role_object(app_features(), &none));
}

// A row that no role lists, a listed name without a row or with two, or a
// name listed twice by one role: each is a method silently not served (or
// served twice).
TEST(UbusMethodLists, EveryListedMethodHasOneRowAndEveryRowIsListed) {
    std::map<std::string, int> rows;
    for (const feature *f : app_features())
        for (const bus_method_row &row : f->bus_methods)
            ++rows[row.name];
    std::set<std::string> listed;
    for (const table_view<const char *> &order : {cap_bus_methods, re_bus_methods}) {
        std::set<std::string> role_names;
        for (const char *name : order) {
            EXPECT_TRUE(role_names.insert(name).second) << name << " listed twice";
            listed.insert(name);
            auto row = rows.find(name);
            EXPECT_EQ(row == rows.end() ? 0 : row->second, 1) << name;
        }
    }
    for (const auto &row : rows)
        EXPECT_EQ(listed.count(row.first), 1u) << row.first << " is listed by no role";
}

}  // namespace
