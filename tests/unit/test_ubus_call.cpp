// ubus_call against a stand-in object on the node's bus daemon.
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/msg.h"
#include "ubus/ubus_call.h"
#include "tests/unit/test_ubus_support.h"

namespace {

using mqtt_test::log_capture;
using mqtt_test::wait_until;
using ubus_test::bus_daemon;
using ubus_test::ubus_cli;
using ubus_test::stub_object;

// Runs ubus_call against a real bus daemon on which a stub object answers from files under /stub,
// and checks its result, its log line and the reply passed on. The result is 0 on success, a
// positive bus status when the called method fails, is unknown or takes too long, and -1 when no
// call can be made. This handler copies the reply as text into the std::string given as priv.
void keep_reply(json_object *reply, void *priv) {
    *static_cast<std::string *>(priv) = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN);
}

class UbusCall : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        log_mode_set(LOG_MODE_STDERR);
        ASSERT_TRUE(bus.ready());
        // A .json file is a fixed reply, the others are scripts run for the method. slow sleeps 5
        // seconds, well past the 1000 ms limit it is called with.
        root.write("/stub/add_node.json", R"({"result": 0})");
        root.script("/stub/del_node", "exit 1\n");
        root.script("/stub/slow", "sleep 5\necho '{}'\n");
    }

    test::sysroot root;
    log_capture err;
    bus_daemon bus;
    msg::json_ptr args{msg::parse(R"({"mac": "00:11:22:33:44:55", "locate": "hall"})")};
};

TEST_F(UbusCall, MissingArgumentsAreRefused) {
    EXPECT_EQ(ubus_call(nullptr, "add_node", args.get(), 3000), -1);
    EXPECT_EQ(ubus_call("orvane-discovery", nullptr, args.get(), 3000), -1);
    EXPECT_EQ(ubus_call("orvane-discovery", "add_node", nullptr, 3000), -1);
}

TEST_F(UbusCall, StatusesOfTheCall) {
    // Started in the test and not in the fixture, because UnknownObject needs a bus without this
    // object.
    stub_object stub("orvane-discovery", root.path("/stub"));
    ASSERT_TRUE(stub.ready());
    struct row {
        const char *method;
        int result;
    };
    const row rows[] = {
        {"add_node", 0},
        {"del_node", 9},  // the method failed
        {"no_such_method", 3},
        {"slow", 7},  // longer than the limit
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(ubus_call("orvane-discovery", c.method, args.get(), 1000), c.result);
        // The result is logged for failed calls as well as for successful ones.
        EXPECT_NE(err.text().find("ubus call orvane-discovery " + std::string(c.method) +
                                  ", ret=" + std::to_string(c.result) + "\n"),
                  std::string::npos);
    }
    // The stub writes this log itself, so the entry proves that the call arrived there.
    EXPECT_NE(root.read("/stub/calls.log").find("add_node"), std::string::npos);
}

TEST_F(UbusCall, ReplyGoesToTheHandler) {
    stub_object stub("orvane-discovery", root.path("/stub"));
    ASSERT_TRUE(stub.ready());
    std::string reply;
    // reply is read straight after the call, so the handler must have run before ubus_call
    // returns.
    EXPECT_EQ(ubus_call("orvane-discovery", "add_node", args.get(), 3000, keep_reply, &reply), 0);
    EXPECT_EQ(reply, R"({"result":0})");
    std::string calls = root.read("/stub/calls.log");
    EXPECT_NE(calls.find("\"mac\""), std::string::npos);
    EXPECT_NE(calls.find("00:11:22:33:44:55"), std::string::npos);
}

TEST_F(UbusCall, UnknownObject) {
    // The daemon runs but no stub was started. The result is -1 as it is without a bus, and only
    // the log message tells the two apart.
    EXPECT_EQ(ubus_call("orvane-discovery", "add_node", args.get(), 3000), -1);
    EXPECT_NE(err.text().find("cann't found ubus object(orvane-discovery)\n"), std::string::npos);
}

TEST_F(UbusCall, NoBus) {
    bus.stop();
    EXPECT_EQ(ubus_call("orvane-discovery", "add_node", args.get(), 3000), -1);
    EXPECT_NE(err.text().find("connect ubus socket failed"), std::string::npos);
}

}  // namespace
