// The CAP's relays over a real bus daemon: "send_msg" per method and mesh
// version (digests, the relayed envelope, the immediate query), bad
// arguments, masked secrets, "sync_config", the RE connection and the push
// timer's callback.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "base/log.h"
#include "base/msg.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "core/clock.h"
#include "core/timers.h"
#include "mqtt/dispatch.h"
#include "platform/loop.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/config_relay.h"
#include "sync/digest.h"
#include "sync/wifi_sync.h"
#include "tests/unit/test_sync_support.h"
#include "tests/unit/test_ubus_support.h"
#include "ubus/server.h"

namespace {

using mqtt_test::log_capture;
using sync_test::json_string_member;
using sync_test::publish_capture;
using sync_test::sent;
using ubus_test::bus_daemon;
using ubus_test::ubus_cli;

// The buffer takes the 32 hex digits of an MD5 and the closing NUL, and the return copies them, so
// the result outlives it. Expected values come from the project's own doMd5: the tests prove which
// digest changes and from which text, not the algorithm.
std::string md5(const char *text) {
    char out[33] = "";
    doMd5(text, out);
    return out;
}

// The three digests send_msg may change, as one comparable record.
struct digests {
    std::string wifi, access, backhaul;
    // All three are compared at once, so a method that changes a digest it should leave alone
    // fails just as one that misses its own.
    bool operator==(const digests &o) const {
        return wifi == o.wifi && access == o.access && backhaul == o.backhaul;
    }
};
// Reads the live globals without a lock. While a server runs, call it through on_loop, as the
// table test does.
digests current_digests() {
    return {std::string(wifi_sync_state.wifi_md5), std::string(access_sync_state.access_md5), std::string(backhaul_sync_state.backhaul_md5)};
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of digests;
// without it a failed comparison would print raw bytes.
void PrintTo(const digests &d, std::ostream *os) {
    *os << "{wifi " << d.wifi << ", access " << d.access << ", backhaul " << d.backhaul << "}";
}

// A CAP's event-loop thread with its bus object; outbound messages captured.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a peer that has closed its socket then returns an error instead of ending the
        // whole test process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(bus.ready());
    }
    void TearDown() override {
        // Tests that call the relay directly never start a server, so the pointer may be null
        // here.
        if (server)
            ubus_stop(server);
    }
    // Starts or restarts the CAP. The old server stops first, because the globals written next are
    // also used by its loop thread; the new one starts only once they are all set. A failed ASSERT
    // leaves just this function, not the test that called it.
    void start_cap(int mesh_version) {
        if (server)
            ubus_stop(server);
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = mesh_version;
        strcpy(cfg.lan_ip, "192.168.10.1");
        // Start values that no MD5 text can equal, so an untouched digest is told apart from a
        // recomputed one.
        copy_text(wifi_sync_state.wifi_md5, "wifi-before");
        copy_text(access_sync_state.access_md5, "access-before");
        copy_text(backhaul_sync_state.backhaul_md5, "backhaul-before");
        server = create_ubus_server("/var/run/ubus.sock");
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(start_ubus_server(server.get(), out.client(), app_features()), UBUS_START_OK);
    }
    // The reply of a bus call, or the CLI's error text.
    std::string call(const std::string &method, const std::string &args = "") {
        // The arguments are wrapped in single quotes for the command line, so the JSON given here
        // must not contain one itself.
        test::run_result r =
            ubus_cli("call vn_info_sync_mqtt " + method + (args.empty() ? "" : " '" + args + "'"));
        return r.exit_code == 0 ? compact(r.out) : "exit " + std::to_string(r.exit_code) + ": " + r.err;
    }
    // Parsing and printing again removes the CLI's line breaks and indents, so replies compare as
    // exact text. Text that is not JSON comes back unchanged and shows up in the failure.
    static std::string compact(const std::string &json) {
        msg::json_ptr o = msg::parse(json.c_str());
        return o ? json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN) : json;
    }
    // fn's result, computed on the loop thread: while it runs, it alone
    // touches the daemon's state.
    template <class F>
    static auto on_loop(F fn) -> decltype(fn()) {
        using T = decltype(fn());
        // The posted task shares ownership of the promise: if the wait below times out and this
        // function returns, a task that runs late still has a promise to fulfil.
        auto done = std::make_shared<std::promise<T>>();
        std::future<T> f = done->get_future();
        loop::post([fn, done] { done->set_value(fn()); });
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // get() would block without limit on a task that never ran, so readiness is asked again
        // with no wait. On a timeout the result is T{}, which is why fn must return a
        // default-constructible value and why callers with nothing to return give 0.
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : T{};
    }
    // What the loop thread has published so far.
    std::vector<sent> sent_so_far() {
        // Copying and clearing happen in one loop task. As two tasks, a message published between
        // them would be cleared unseen. Each call therefore returns just what was sent since the
        // one before.
        return on_loop([this] {
            std::vector<sent> so_far = out.outbox();
            out.clear();
            return so_far;
        });
    }

    // Members are destroyed in reverse order: the server goes first, then the capture whose client
    // it was given, and the file root last.
    test::sysroot root;
    log_capture err;
    bus_daemon bus;
    publish_capture out;
    ubus_server_ptr server;
};

TEST_F(Relay, SendMsgByMethodAndMeshVersion) {
    const digests before = {"wifi-before", "access-before", "backhaul-before"};
    struct row {
        int mesh_version;
        const char *method;
        digests after;
        const char *sent_method;  // the one message published
    };
    // The method's beginning must match a whole key: "access_extra" begins with "access", so the
    // access digest becomes md5("P") while the message keeps its full name. "backhaul" is shorter
    // than "backhaul_access" and changes nothing. On versions 1 and 0 no digest moves, and
    // "webpasswd_update" is relayed like any other method.
    const row rows[] = {
        {2, "whc_sync", {md5("P"), "access-before", "backhaul-before"}, "whc_sync"},
        {2, "access", {"wifi-before", md5("P"), "backhaul-before"}, "access"},
        // Compared by beginning only.
        {2, "access_extra", {"wifi-before", md5("P"), "backhaul-before"}, "access_extra"},
        {2, "backhaul_access", {"wifi-before", "access-before", md5("P")}, "backhaul_access"},
        {2, "backhaul", before, "backhaul"},
        {2, "bind", before, "bind"},
        // The query carries the new password at once; nothing is relayed.
        {2, "webpasswd_update", before, "whc_quire"},
        {1, "whc_sync", before, "whc_sync"},
        {1, "backhaul_access", before, "backhaul_access"},
        {1, "webpasswd_update", before, "webpasswd_update"},
        {0, "access", before, "access"},
    };
    // No row has version -1, so the first row starts a CAP. Rows of one version stand together and
    // share that server.
    int running = -1;
    for (const row &c : rows) {
        SCOPED_TRACE(std::string(c.method) + " on mesh version " + std::to_string(c.mesh_version));
        if (running != c.mesh_version) {
            start_cap(c.mesh_version);
            running = c.mesh_version;
        }
        // Drops whatever was published before this row, so the count of one below belongs to this
        // call.
        sent_so_far();
        // The server may be left running from the row before, so the digests are put back on its
        // own thread.
        on_loop([] {
            copy_text(wifi_sync_state.wifi_md5, "wifi-before");
            copy_text(access_sync_state.access_md5, "access-before");
            copy_text(backhaul_sync_state.backhaul_md5, "backhaul-before");
            return 0;
        });
        // An accepted call answers -1, also where the query goes out instead of the relay; 0 is
        // the answer to bad arguments.
        EXPECT_EQ(call("send_msg", std::string(R"({"method":")") + c.method + R"(","payload":"P"})"),
                  R"({"ret":-1})");
        EXPECT_EQ(on_loop(current_digests), c.after);
        std::vector<sent> msgs = sent_so_far();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].topic, "RE/ALL");
        EXPECT_EQ(msgs[0].qos, 0);
        EXPECT_EQ(json_string_member(msgs[0].payload, "method"), c.sent_method);
        // A relayed message is compared to the byte: method first, then payload, no spaces and
        // nothing added. The query has another envelope, so just its method is checked.
        if (std::string(c.sent_method) == c.method) {
            EXPECT_EQ(msgs[0].payload, std::string(R"({"method":")") + c.method + R"(","payload":"P"})");
        }
    }
}

TEST_F(Relay, BadArgumentsReplyTheFailureValue) {
    start_cap(2);
    // In turn: no payload, no method, a number in place of each text, and nothing at all. Numbers
    // are refused, not converted to text.
    const char *bad[] = {
        R"({"method":"whc_sync"})",
        R"({"payload":"P"})",
        R"({"method":"whc_sync","payload":5})",
        R"({"method":7,"payload":"P"})",
        R"({})",
    };
    for (const char *args : bad) {
        SCOPED_TRACE(args);
        EXPECT_EQ(call("send_msg", args), R"({"ret":0})");
        EXPECT_TRUE(err.wait_for("vn_handle_send_msg msg format error!!!"));
        EXPECT_TRUE(sent_so_far().empty());
        // The first and third rows name a method that would set this digest, so the start value
        // shows that the arguments are checked before any state changes.
        EXPECT_EQ(on_loop([] { return std::string(wifi_sync_state.wifi_md5); }), "wifi-before");
    }
    // A call without its parts (not possible over the bus itself).
    EXPECT_EQ(vn_handle_send_msg(bus_call{}), 0);
    EXPECT_TRUE(err.wait_for("invalid param"));
}

TEST_F(Relay, SecretPayloadsNeverReachTheLog) {
    start_cap(2);
    // The backslashes are part of the text: the payload is a JSON string that itself holds JSON,
    // so its quotes must arrive escaped.
    const char wifi[] = R"({\"ssid\":\"Home\",\"key\":\"Wifi-Secret-93\"})";
    EXPECT_EQ(call("send_msg", std::string(R"({"method":"whc_sync","payload":")") + wifi + R"("})"), R"({"ret":-1})");
    // The counterpart in clear text: without it, a logger that masked every payload would pass as
    // well.
    EXPECT_EQ(call("send_msg", R"({"method":"bind","payload":"visible-text"})"), R"({"ret":-1})");
    std::vector<sent> msgs = sent_so_far();
    ASSERT_EQ(msgs.size(), 2u);
    // Masking concerns the log alone; the RE must still receive the real key.
    EXPECT_NE(msgs[0].payload.find("Wifi-Secret-93"), std::string::npos);
    EXPECT_TRUE(err.wait_for(R"(msg: {"method":"whc_sync","payload":"********"} )"));
    EXPECT_TRUE(err.wait_for(R"(msg: {"method":"bind","payload":"visible-text"} )"));
    // Counted after both message lines have been seen, so the log already holds what these calls
    // wrote about their payloads.
    EXPECT_EQ(err.count("Wifi-Secret-93"), 0u);
}

TEST_F(Relay, NothingIsSentWithoutARunningClientOrMethod) {
    // No server is started here, so the test thread may set cfg and call the relay directly.
    mqtt_test::reset_log_and_cfg();
    cfg.is_whc_cap = 1;
    EXPECT_EQ(vn_whc_send_msg(out.client(), "bind", "P"), 1);
    EXPECT_EQ(vn_whc_send_msg(out.client(), nullptr, "P"), 0);
    EXPECT_EQ(vn_whc_send_msg(out.client(), nullptr, nullptr), 0);
    EXPECT_EQ(vn_whc_send_msg(nullptr, "bind", "P"), 0);
    // The client now refuses the publish, which turns the result from 1 to 0. The capture records
    // the attempt all the same.
    out.set_rc(MOSQ_ERR_NO_CONN);
    EXPECT_EQ(vn_whc_send_msg(out.client(), "bind", "P"), 0);
    EXPECT_EQ(out.outbox().size(), 2u);  // the accepted one and the refused one
}

TEST_F(Relay, SyncConfigSendsTheFileSetToAll) {
    start_cap(2);
    root.write("/tmp/mesh_sys_config/wireless", "config x\n");
    // Here 0 means the set went out, unlike send_msg, where 0 is the failure.
    EXPECT_EQ(call("sync_config"), R"({"ret":0})");
    std::vector<sent> msgs = sent_so_far();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, "RE/ALL");
    // In the raw string the backslash and n are two characters: the file's line end travels
    // escaped inside the JSON.
    EXPECT_EQ(msgs[0].payload,
              R"({"method":"mesh_sys_config","files":[{"file":"wireless","content":"config x\n"}]})");
}

// The dispatcher's CAP row and the timer callback, without the bus.
class RelayTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        root.write("/tmp/mesh_sys_config/system", "option a 1\n");
    }
    test::sysroot root;
    publish_capture out;
};

TEST_F(RelayTriggers, ConnectingReGetsTheFileSetOnItsOwnTopic) {
    const std::string conn = R"({"method":"mqtt_conn_re","payload":"192.168.10.3","payload2":{"mac":"02:00:00:00:00:03"}})";
    // The dispatcher answers before it returns, so the outbox can be read without waiting.
    mqtt_dispatch(app_features(), out.client(), conn.c_str(), int(conn.size()));
    ASSERT_EQ(out.outbox().size(), 1u);
    EXPECT_EQ(out.outbox()[0].topic, "RE/192.168.10.3");
    EXPECT_EQ(json_string_member(out.outbox()[0].payload, "method"), "mesh_sys_config");
    EXPECT_NE(out.outbox()[0].payload.find(R"({"file":"system","content":"option a 1\n"})"), std::string::npos);

    // Without an address there is nobody to send to; an RE ignores the method.
    out.clear();
    const std::string bare = R"({"method":"mqtt_conn_re"})";
    {
        log_capture log;
        mqtt_dispatch(app_features(), out.client(), bare.c_str(), int(bare.size()));
        EXPECT_TRUE(log.wait_for("mqtt_conn_re without an address ignored"));
    }
    // The same message that was answered above now meets another role. The outbox is still empty
    // from the message without an address, so one check covers both.
    cfg.is_whc_cap = 0;
    cfg.is_whc_re = 1;
    mqtt_dispatch(app_features(), out.client(), conn.c_str(), int(conn.size()));
    EXPECT_TRUE(out.outbox().empty());
}

// The file set goes only to a host of the CAP's LAN, and once per address
// within a few seconds: made-up addresses cost the CAP nothing.
TEST_F(RelayTriggers, OnlyAnRePlaceOfTheLanGetsTheFileSetAndOnlyOnceAtATime) {
    // With the pauses real, a second request from one address within the pause is dropped, which
    // the second row needs.
    set_real_pauses(true);
    cfg.lan_ipaddr = 0xc0a80a01;  // 192.168.10.1
    cfg.lan_netmask = 0xffffff00;
    const struct {
        const char *addr;
        bool sent;
    } rows[] = {
        {"192.168.10.20", true},   {"192.168.10.20", false}, {"192.168.10.21", true},
        {"192.168.11.20", false},  {"192.168.10.1", false},  {"192.168.10.0", false},
        {"192.168.10.255", false}, {"re.example", false},    {"192.168.10.22 ", false},
        {"0300.0250.012.026", false}, {"192.168.10", false},  {"", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        out.clear();
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("mqtt_conn_re"));
        json_object_object_add(env.get(), "payload", json_object_new_string(r.addr));
        // The text belongs to env and is valid only while env lives and is not printed again.
        const char *text = json_object_to_json_string(env.get());
        mqtt_dispatch(app_features(), out.client(), text, int(strlen(text)));
        ASSERT_EQ(out.outbox().size(), r.sent ? 1u : 0u);
        if (r.sent) {
            EXPECT_EQ(out.outbox()[0].topic, std::string("RE/") + r.addr);
        }
    }
    // The switch is not part of the fixture, so it is put back for the tests that run later in
    // this process.
    set_real_pauses(false);
}

TEST_F(RelayTriggers, PushTimerSendsToAllAndRearms) {
    // The callback arms its timer again, which needs a loop.
    ASSERT_EQ(loop::init(), 0);
    ubus_timer t{};
    t.timeout.cb = config_push_cb;
    t.client = out.client();
    // Called by hand, so the test does not wait for the interval. It gets just the inner timeout
    // and has to reach the client through the ubus_timer around it.
    config_push_cb(&t.timeout);
    ASSERT_EQ(out.outbox().size(), 1u);
    EXPECT_EQ(out.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(json_string_member(out.outbox()[0].payload, "method"), "mesh_sys_config");
    EXPECT_TRUE(loop::timer_pending(&t.timeout));
    // The timer lives on this stack frame, so it must leave the loop before the frame ends.
    loop::timer_cancel(&t.timeout);
    loop::done();
}

}  // namespace
