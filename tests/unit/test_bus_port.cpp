// The bus port over libubus and the router's ubusd: objects served from the
// loop thread and called with the ubus tool, calls to other objects, losing
// the bus.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libubus.h>
}

#include "platform/bus.h"
#include "platform/loop.h"
#include "tests/unit/support/platform_tools.h"
#include "tests/unit/test_bus_fixture.h"

using bus_test::node;
using bus_test::wait_until;

namespace {

// Handlers are plain functions with no pointer to the fixture, so SetUp leaves the daemon's socket
// path here for those that connect by themselves.
std::string g_sock;
// Raised on the loop thread and read by the test's thread, hence atomic.
std::atomic<int> g_echoes{0};
std::atomic<bool> g_off_loop{false};  // a handler ran outside the loop thread

// The flag is only ever set here, so one stray call is remembered until TearDown checks it after
// the loop thread has ended.
void note_thread() {
    if (!loop::in_loop_thread())
        g_off_loop = true;
}

// The message goes back as received: a field outside the policy, such as "extra" in the first case
// below, is expected in the answer too.
int echo(bus::connection *conn, bus::request *req, const char *, json_object *msg) {
    note_thread();
    ++g_echoes;
    bus::send_reply(conn, req, msg);
    return 0;
}

int silent(bus::connection *, bus::request *, const char *, json_object *) { return 0; }

int refuse(bus::connection *, bus::request *, const char *, json_object *) { return bus::STATUS_PERMISSION_DENIED; }

// The first reply is not a table and must be refused; its return code then travels in a second,
// valid reply. The tool printing rc 2 thus shows both the refusal and that the request could still
// be answered.
int bad_reply(bus::connection *conn, bus::request *req, const char *, json_object *) {
    msg::json_ptr text(json_object_new_string("not a table"));
    int rc = bus::send_reply(conn, req, text.get());
    msg::json_ptr reply(json_object_new_object());
    json_object_object_add(reply.get(), "rc", json_object_new_int(rc));
    bus::send_reply(conn, req, reply.get());
    return 0;
}

// json_object_object_add takes over a reference, so json_object_get adds one first; otherwise the
// table in priv and the reply's owner would both release the same one.
void keep_reply(json_object *reply, void *priv) {
    json_object_object_add(static_cast<json_object *>(priv), "got", json_object_get(reply));
}

// Answers with what trafficd.get answered, called on `via` (nullptr: a
// connection of its own, as the daemon's ubus_call does).
int relay_through(bus::connection *conn, bus::connection *via, bus::request *req) {
    note_thread();
    msg::json_ptr out(json_object_new_object());
    bus::connection *own = via ? via : bus::connect(g_sock.c_str());
    // The loop thread waits here for up to 5000 ms. keep_reply fills out during the wait, so "got"
    // precedes "status" in the printed answer.
    int status = bus::invoke(own, "trafficd", "get", nullptr, keep_reply, out.get(), 5000);
    if (!via)
        bus::disconnect(own);
    json_object_object_add(out.get(), "status", json_object_new_int(status));
    bus::send_reply(conn, req, out.get());
    return 0;
}

int relay(bus::connection *conn, bus::request *req, const char *, json_object *) {
    return relay_through(conn, nullptr, req);
}

// A call for this connection's object is on its way while the handler waits
// on the same connection: it is served after the handler returns.
int relay_own(bus::connection *conn, bus::request *req, const char *, json_object *) {
    // Plain libubus is used for this caller because the echo call must be sent without waiting:
    // its handler cannot run while this one holds the loop thread.
    ubus_context *other = ubus_connect(g_sock.c_str());
    uint32_t id = 0;
    // The look-up first: the daemon then reads the call before it can have
    // trafficd's answer for the wait below.
    if (!other || ubus_lookup_id(other, "testobj", &id) != 0)
        return bus::STATUS_UNKNOWN_ERROR;
    // blob_buf_init reuses whatever buffer the struct already names, so the struct must start
    // zeroed.
    blob_buf args = {};
    blob_buf_init(&args, 0);
    ubus_request call;
    int rc = ubus_invoke_async(other, id, "echo", args.head, &call);
    blob_buf_free(&args);
    if (rc != 0)
        return bus::STATUS_UNKNOWN_ERROR;
    // Passing conn as via makes the wait read the very connection on which the echo call arrives.
    // The caller is freed before this handler returns, so the test sees the echo only through
    // g_echoes.
    rc = relay_through(conn, conn, req);
    ubus_free(other);
    return rc;
}

constexpr msg::policy_entry echo_policy[] = {{"mac", msg::type::string}, {"status", msg::type::int32}};
// The nameless end entry is counted in the method's 2 entries, yet the listing is expected to show
// "msg" alone.
constexpr msg::policy_entry odd_policy[] = {{"msg", msg::type::table}, {nullptr, msg::type::unspec}};
constexpr bus::method test_methods[] = {
    {"echo", echo_policy, 2, echo},
    {"silent", odd_policy, 2, silent},
    {"refuse", nullptr, 0, refuse},
    {"bad_reply", nullptr, 0, bad_reply},
    {"relay", nullptr, 0, relay},
    {"relay_own", nullptr, 0, relay_own},
};
constexpr bus::object_def test_object = {"testobj", test_methods, std::size(test_methods)};

// A connection with the test object, served by a loop thread.
class served : public ::testing::Test {
protected:
    node n;
    bus::connection *conn = nullptr;
    std::thread loop_thread;

    void SetUp() override {
        // These globals outlive a fixture, so each test sets them again before any handler can
        // run.
        g_sock = n.sock;
        g_echoes = 0;
        g_off_loop = false;
        // The stub answers trafficd.get from this file; the 7 is what the relay cases look for.
        n.root.write("/objs/trafficd/get.json", "{\"rx\": 7}");
        ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
        ASSERT_EQ(loop::init(), 0);
        conn = bus::connect(n.sock.c_str());
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(bus::add_to_loop(conn), 0);
        ASSERT_EQ(bus::add_object(conn, &test_object), bus::STATUS_OK);
        // Started last: up to here this thread sets up conn, and from here on only the loop thread
        // may use it.
        loop_thread = std::thread([] { loop::run(); });
    }
    // Runs fn on the loop thread and waits (bounded) for its result.
    int on_loop(std::function<int()> fn) {
        // The result is shared with the posted function because the wait may give up first; a late
        // run then still writes to live memory. INT32_MIN means no result yet, so fn must not
        // return it.
        auto rc = std::make_shared<std::atomic<int>>(INT32_MIN);
        loop::post([rc, fn] { *rc = fn(); });
        wait_until([&] { return *rc != INT32_MIN; });
        return *rc;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the thread may never have
        // started. The join comes before the disconnect so that two threads never use conn at
        // once.
        if (loop_thread.joinable()) {
            loop::cancel();
            loop_thread.join();
        }
        bus::disconnect(conn);
        loop::done();
        EXPECT_FALSE(g_off_loop);
    }
};

// The status is the bus status, not the exit code: ubus_tool_exit turns a 2, for example, into -2
// & 0xff = 254.
struct port_case {
    const char *args;
    int status;
    const char *out;
};

TEST_F(served, ObjectAnswersTheTool) {
    // An echo without arguments gives an empty table, whereas silent succeeds with no output at
    // all, so an empty reply and no reply stay distinct.
    const port_case cases[] = {
        {"call testobj echo '{\"mac\":\"aa\",\"extra\":[1]}'", 0,
         "{\n\t\"mac\": \"aa\",\n\t\"extra\": [\n\t\t1\n\t]\n}\n"},
        {"call testobj echo", 0, "{\n\t\n}\n"},
        {"call testobj silent '{\"msg\":{}}'", 0, ""},
        {"call testobj refuse", bus::STATUS_PERMISSION_DENIED, ""},
        {"call testobj bad_reply", 0, "{\n\t\"rc\": 2\n}\n"},
        {"call testobj nothing", bus::STATUS_METHOD_NOT_FOUND, ""},
        {"call testobj relay", 0, "{\n\t\"got\": {\n\t\t\"rx\": 7\n\t},\n\t\"status\": 0\n}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto r = n.ubus(c.args);
        EXPECT_EQ(r.exit_code, test::ubus_tool_exit(c.status)) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    auto r = n.ubus("list -v testobj");
    EXPECT_NE(r.out.find("\n\t\"echo\":{\"mac\":\"String\",\"status\":\"Integer\"}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\t\"silent\":{\"msg\":\"Table\"}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\t\"refuse\":{}\n"), std::string::npos) << r.out;
    // A second object of the same name is refused (tried on the loop thread,
    // which alone uses the bus while the loop runs).
    EXPECT_EQ(on_loop([&] {
                  bus::connection *other = bus::connect(n.sock.c_str());
                  int rc = bus::add_object(other, &test_object);
                  bus::disconnect(other);
                  return rc;
              }),
              bus::STATUS_INVALID_ARGUMENT);
}

TEST_F(served, CallArrivingDuringAWaitIsServedAfter) {
    auto r = n.ubus("call testobj relay_own");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"got\": {\n\t\t\"rx\": 7\n\t},\n\t\"status\": 0\n}\n");
    // relay_through replies before relay_own returns, so the tool can finish before echo has run;
    // the count has to be awaited, not read once.
    EXPECT_TRUE(wait_until([] { return g_echoes == 1; }));
}

TEST_F(served, LostBusIsReportedAndObjectsComeBack) {
    // Static, so that the callback can reach them without capturing anything. They are cleared
    // below because their values survive a repeated run of the test.
    static std::atomic<int> losses{0};
    static std::atomic<bool> lost_off_loop{false};
    losses = 0;
    on_loop([&] {
        bus::set_connection_lost(conn, [](bus::connection *) {
            // The old value is kept in the or, so a later loss on the right thread cannot hide an
            // earlier one on the wrong thread.
            lost_off_loop = lost_off_loop || !loop::in_loop_thread();
            ++losses;
        });
        return 0;
    });
    n.stop_daemon(SIGTERM);
    ASSERT_TRUE(wait_until([] { return losses == 1; }));
    EXPECT_FALSE(lost_off_loop);

    ASSERT_TRUE(n.start_daemon());
    // add_to_loop runs only if reconnect returned 0, and the whole gives 0 only when both did. No
    // add_object follows: the echo below shows that testobj came back with the connection.
    EXPECT_EQ(on_loop([&] { return bus::reconnect(conn, n.sock.c_str()) || bus::add_to_loop(conn); }), 0);
    auto r = n.ubus("call testobj echo '{\"back\":1}'");
    EXPECT_EQ(r.out, "{\n\t\"back\": 1\n}\n");
    EXPECT_EQ(losses, 1);
}

// libubus's default socket, or the older one where only that is there.
TEST(BusPort, LocateSocket) {
    struct row {
        bool modern, legacy;
        const char *asked, *found;
    };
    // The older path is taken only when the default one was asked for and is absent. With neither
    // present the default stays, and another path is never replaced, as the last row shows.
    const row rows[] = {
        {true, false, bus::default_socket, bus::default_socket},
        {true, true, bus::default_socket, bus::default_socket},
        {false, true, bus::default_socket, bus::legacy_socket},
        {false, false, bus::default_socket, bus::default_socket},
        {false, true, "/var/run/other.sock", "/var/run/other.sock"},
    };
    for (const row &r : rows) {
        // A fresh root for each row keeps one row's files from deciding the next. Empty plain
        // files are enough, as nothing connects to them.
        test::sysroot root;
        if (r.modern)
            root.write(bus::default_socket, "");
        if (r.legacy)
            root.write(bus::legacy_socket, "");
        EXPECT_EQ(bus::locate_socket(r.asked), root.path(r.found)) << r.modern << r.legacy << r.asked;
    }
}

// Without a loop, on the test's own thread.
TEST(BusPort, InvokeWithoutALoop) {
    node n;
    n.root.write("/objs/trafficd/get.json", "{\"rx\": 7}");
    ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
    n.root.script("/objs/mute/m", "exec sleep 60\n");  // never answers in time
    ASSERT_TRUE(n.start_stub("mute", "/objs/mute"));

    bus::connection *c = bus::connect(n.sock.c_str());
    ASSERT_NE(c, nullptr);
    msg::json_ptr out(json_object_new_object());
    // The callback has run by the time invoke returns, so out can be read on the next line.
    EXPECT_EQ(bus::invoke(c, "trafficd", "get", nullptr, keep_reply, out.get(), 3000), bus::STATUS_OK);
    EXPECT_STREQ(json_object_to_json_string_ext(out.get(), JSON_C_TO_STRING_PLAIN), "{\"got\":{\"rx\":7}}");
    EXPECT_EQ(bus::invoke(c, "nobody", "get", nullptr, nullptr, nullptr, 3000), bus::STATUS_NOT_FOUND);
    EXPECT_EQ(bus::invoke(c, "trafficd", "nothing", nullptr, nullptr, nullptr, 3000), bus::STATUS_METHOD_NOT_FOUND);
    // Arguments must be a table: an array is refused even for a method that exists, while nullptr,
    // as above, stands for no arguments.
    msg::json_ptr list(json_object_new_array());
    EXPECT_EQ(bus::invoke(c, "trafficd", "get", list.get(), nullptr, nullptr, 3000), bus::STATUS_INVALID_ARGUMENT);
    // The limit of 300 ms is far below the stub's 60 s sleep, so only the time-out can end this
    // call.
    EXPECT_EQ(bus::invoke(c, "mute", "m", nullptr, nullptr, nullptr, 300), bus::STATUS_TIMEOUT);
    // The connection stays usable after a time-out.
    EXPECT_EQ(bus::invoke(c, "trafficd", "get", nullptr, nullptr, nullptr, 3000), bus::STATUS_OK);
    bus::disconnect(c);

    EXPECT_EQ(bus::connect(n.root.path("/var/run/none.sock").c_str()), nullptr);
    EXPECT_STREQ(bus::status_text(bus::STATUS_TIMEOUT), "Request timed out");
}

}  // namespace
