// The relayed events: smart messages, common pushes and settings, restore and
// the fast-loop request, from the bus method or message to what is sent or run.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "core/timers.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature.h"
#include "platform/bus.h"
#include "services/relay_events.h"
#include "services/fast_loop_relay.h"
#include "sync/quire.h"
#include "sync/report_loop.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

using argv_list = std::vector<std::vector<std::string>>;

// Parses the argument text of a test into the object form in which a bus method receives its
// arguments.
msg::json_ptr object_of(const std::string &json) { return msg::parse(json.c_str()); }

// Returns the text with its quotes and escapes, ready to be placed in a larger JSON text. Tests
// use it both to build payloads and to state the exact payload they expect.
std::string json_quoted(const std::string &text) {
    msg::json_ptr s(json_object_new_string(text.c_str()));
    return json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PLAIN);
}

// The call borrows the parsed object, which m keeps alive until the handler has returned.
int call_method(bus_handler_fn fn, mqtt_client *client, const std::string &args) {
    msg::json_ptr m = object_of(args);
    bus_call call;
    call.client = client;
    call.method = "test";
    call.msg = m.get();
    return fn(call);
}

class SmartSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
    }
    sync_test::publish_capture cap;
};

// 1000 characters is the longest text that is sent. The payload is a nested object here, unlike
// the common push further down, whose payload is a string.
TEST_F(SmartSend, UpTo1000CharactersGoToEveryRe) {
    const std::string text(1000, 's');
    EXPECT_EQ(call_method(vn_handle_send_smart, cap.client(), "{\"msg\":" + json_quoted(text) + "}"), 0);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.outbox()[0].qos, 0);
    EXPECT_EQ(cap.outbox()[0].payload, "{\"method\":\"smart_sync\",\"payload\":{\"msg\":\"" + text + "\"}}");
}

// A text of the wrong length is logged and skipped, but the method still returns 0, so the caller
// cannot tell it from a sent one. A missing msg or one that is not a string is an argument error
// instead.
TEST_F(SmartSend, EmptyOrLongerTextsAndMissingArgumentsSendNothing) {
    mqtt_test::log_capture log;
    EXPECT_EQ(call_method(vn_handle_send_smart, cap.client(), "{\"msg\":\"" + std::string(1001, 'l') + "\"}"), 0);
    EXPECT_EQ(call_method(vn_handle_send_smart, cap.client(), "{\"msg\":\"\"}"), 0);
    EXPECT_EQ(log.count("get smart_msg  len= 1001, jump ."), 1u);
    EXPECT_EQ(log.count("get smart_msg  len= 0, jump ."), 1u);
    EXPECT_EQ(call_method(vn_handle_send_smart, cap.client(), "{}"), bus::STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(call_method(vn_handle_send_smart, cap.client(), "{\"msg\":7}"), bus::STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(cap.outbox().empty());
}

// An RE with the worker pool, the router's timeout and recording scripts.
class ReEvents : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        strcpy(cfg.lan_gateway, "192.168.10.1");
        sync_test::record_workers();
        for (const char *name : {"/usr/bin/thrifttunnel", "/sbin/vnwhc_gw_update.sh", "/sbin/re_do_action_common_api.sh",
                                 "/sbin/re_restore.sh", "/sbin/cap_whc_common_push.sh"})
            node.root().script(name, test::sysroot::recorder(strrchr(name, '/') + 1));
        node.root().write("/usr/sbin/syslog_upload.lua",
                          "local f = io.open(os.getenv('VN_SYSROOT') .. '/sim/calls/syslog_upload.lua', 'a')\n"
                          "f:write(table.concat(arg, ' ') .. '\\n')\nf:close()\n");
    }
    void deliver(const std::string &method, const std::string &payload_json) {
        std::string data = "{\"method\":\"" + method + "\",\"payload\":" + payload_json + "}";
        mqtt_dispatch(app_features(), cap.client(), data.c_str(), static_cast<int>(data.size()));
        ASSERT_TRUE(env.run_until_idle());
    }
    std::string calls(const char *name) { return node.root().calls(name); }

    mqtt_test::node node;
    sync_test::worker_env env;
    sync_test::publish_capture cap;
};

TEST_F(ReEvents, SmartMessageRunsThrifttunnelWithATimeLimit) {
    deliver("smart_sync", "{\"msg\":\"hello 'there' $(id)\"}");
    EXPECT_EQ(sync_test::worker_calls(), (argv_list{{"thrifttunnel", "2", "hello 'there' $(id)"}}));
    EXPECT_EQ(sync_test::worker_limits(), std::vector<uint32_t>{5});
    EXPECT_EQ(calls("thrifttunnel"), "2 hello 'there' $(id)\n");
}

// The two messages fail at different points: the first is an object without msg, the second is no
// object at all. Each has its own log line, and neither starts the program.
TEST_F(ReEvents, SmartMessageWithoutTextRunsNothing) {
    mqtt_test::log_capture log;
    deliver("smart_sync", "{\"other\":\"x\"}");
    deliver("smart_sync", "\"just text\"");
    EXPECT_EQ(calls("thrifttunnel"), "");
    EXPECT_EQ(log.count("resm: parse param failed !"), 1u);
    EXPECT_EQ(log.count("resm: whc_client_smart_policy blobmsg_parse error !"), 1u);
}

// One message and the script it should start; args is the call's whole line in the log without the
// newline.
struct common_set_case {
    const char *payload;
    const char *script;  // the only one that runs; null: none
    const char *args;
};

class CommonSet : public ReEvents, public ::testing::WithParamInterface<common_set_case> {};

// The kinds are tried in a fixed order, so a message with both newgw and action changes the
// gateway and does not reboot. All three logs are checked, because a second script that also ran
// would be just as wrong.
TEST_P(CommonSet, OnlyTheFirstKindPresentActs) {
    deliver("common_set", json_quoted(GetParam().payload));
    for (const char *name : {"vnwhc_gw_update.sh", "re_do_action_common_api.sh", "syslog_upload.lua"}) {
        bool chosen = GetParam().script && strcmp(name, GetParam().script) == 0;
        EXPECT_EQ(calls(name), chosen ? std::string(GetParam().args) + "\n" : "") << name;
    }
}

// In the third case newgw is a number and counts as absent, so the action after it is taken.
// Unknown members and text that is not JSON start nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CommonSet,
    ::testing::Values(common_set_case{"{\"newgw\":\"192.168.10.9\",\"action\":\"reboot\"}", "vnwhc_gw_update.sh",
                                      "192.168.10.9"},
                      common_set_case{"{\"action\":\"led off\"}", "re_do_action_common_api.sh", "led off"},
                      common_set_case{"{\"newgw\":5,\"action\":\"reboot\"}", "re_do_action_common_api.sh", "reboot"},
                      common_set_case{"{\"other\":\"x\"}", nullptr, nullptr},
                      common_set_case{"not json", nullptr, nullptr}));

// log_upload comes before newgw, so the gateway script stays silent. The member's value is not
// used: the key is built from the stored device ID and a run of digits.
TEST_F(ReEvents, LogUploadKeyNamesTheDeviceAndTheTime) {
    node.root().write("/etc/config/messaging", "config messaging 'deviceInfo'\n\toption DEVICE_ID 'SIM0256'\n");
    deliver("common_set", json_quoted("{\"log_upload\":\"ignored\",\"newgw\":\"1.2.3.4\"}"));
    std::string key = calls("syslog_upload.lua");
    EXPECT_EQ(key.rfind("common-log-SIM0256-", 0), 0u) << key;
    // Past the prefix just digits may follow; the newline is allowed because the recorder ends its
    // line with one.
    EXPECT_EQ(key.find_first_not_of("0123456789\n", strlen("common-log-SIM0256-")), std::string::npos) << key;
    EXPECT_EQ(calls("vnwhc_gw_update.sh"), "");
}

// A missing ID does not stop the upload. The key then has two dashes in a row, "common-log--", and
// the error is logged once. The payload is an object here and not quoted text, and the handler
// takes that form as well.
TEST_F(ReEvents, LogUploadWithoutDeviceIdHasAnEmptyId) {
    mqtt_test::log_capture log;
    deliver("common_set", "{\"log_upload\":\"k\"}");
    EXPECT_EQ(calls("syslog_upload.lua").rfind("common-log--", 0), 0u) << calls("syslog_upload.lua");
    EXPECT_EQ(log.count(" get devid error! "), 1u);
}

// The script gets no arguments, so its record is an empty line; an empty log would mean that it
// did not run.
TEST_F(ReEvents, RestoreRunsTheRestoreScript) {
    deliver("restore", "\"restore\"");
    EXPECT_EQ(calls("re_restore.sh"), "\n");
}

// The CAP receives the complete argument object as text, with the msg member still around the
// content. A failed publish is reported to the bus caller, unlike a skipped smart message, which
// returns 0.
TEST_F(ReEvents, CommonPushTakesTheWholeCallAndReportsThePublishResult) {
    const std::string args = "{\"msg\":{\"event\":\"wps\",\"n\":1}}";
    EXPECT_EQ(call_method(vn_handle_whc_common_push, cap.client(), args), bus::STATUS_OK);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(cap.outbox()[0].payload, "{\"method\":\"common_push\",\"payload\":" + json_quoted(args) + "}");
    cap.set_rc(MOSQ_ERR_NO_CONN);
    EXPECT_EQ(call_method(vn_handle_whc_common_push, cap.client(), args), bus::STATUS_UNKNOWN_ERROR);
    EXPECT_EQ(call_method(vn_handle_whc_common_push, cap.client(), "{\"msg\":\"text\"}"),
              bus::STATUS_INVALID_ARGUMENT);
    // The capture also keeps the publish that failed, so two entries are right; the call with a
    // plain text as msg never got that far.
    EXPECT_EQ(cap.outbox().size(), 2u);
}

TEST_F(ReEvents, CapScriptGetsTheFirst1023CharactersOfAPush) {
    cfg = node_config{};
    cfg.is_whc_cap = 1;
    const std::string text(2000, 'p');
    deliver("common_push", json_quoted(text));
    EXPECT_EQ(sync_test::worker_calls(),
              (argv_list{{"/bin/sh",
                          node.root().path("/sbin/cap_whc_common_push.sh"), text.substr(0, 1023)}}));
}

// Restore is published with QoS 1, whereas smart messages use 0. Off the CAP the call returns 0
// and the outbox does not grow.
TEST_F(SmartSend, RestoreGoesToEveryReWithQos1OnlyFromTheCap) {
    EXPECT_EQ(mqtt_publish_restore(cap.client()), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.outbox()[0].qos, 1);
    EXPECT_EQ(cap.outbox()[0].payload, "{\"method\":\"restore\",\"payload\":\"restore\"}");
    cfg.is_whc_cap = 0;
    EXPECT_EQ(mqtt_publish_restore(cap.client()), 0);
    EXPECT_EQ(cap.outbox().size(), 1u);
}

class FastLoop : public ::testing::Test {
protected:
    void SetUp() override { mqtt_test::reset_log_and_cfg(); }
    void TearDown() override {
        timer_drop(quire_data);
        timer_drop(re_report_data);
    }
    sync_test::worker_env env;
    sync_test::publish_capture cap;
};

TEST_F(FastLoop, RequestOnTheCapSpeedsUpTheQueryLoopAndTellsTheRes) {
    cfg.is_whc_cap = 1;
    ASSERT_EQ(quire_loop_init(cap.client()), 0);
    EXPECT_EQ(call_method(vn_handle_ma_fastloop, cap.client(), "{}"), 0);
    fast_loop_timer *q = &quire_data;
    EXPECT_EQ(q->flags, FAST_LOOP_ON | FAST_LOOP_REQUESTED);
    EXPECT_LE(loop::timer_remaining(&q->timeout), FAST_LOOP_KICK_MS);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.outbox()[0].payload, "{\"method\":\"fastloop\",\"payload\":\"fastloop\"}");

    // A second request while fast mode is on leaves the period as it is.
    loop::timer_set(&q->timeout, 5000);
    EXPECT_EQ(call_method(vn_handle_ma_fastloop, cap.client(), "{}"), 0);
    EXPECT_GT(loop::timer_remaining(&q->timeout), FAST_LOOP_KICK_MS);
    EXPECT_EQ(q->flags, FAST_LOOP_ON | FAST_LOOP_REQUESTED);
}

// The REs are not told either when the CAP has no query loop to speed up, and the bus caller still
// gets 0.
TEST_F(FastLoop, WithoutTheQueryTimerNothingIsSent) {
    cfg.is_whc_cap = 1;
    EXPECT_EQ(call_method(vn_handle_ma_fastloop, cap.client(), "{}"), 0);
    EXPECT_TRUE(cap.outbox().empty());
}

TEST_F(FastLoop, AnReSpeedsUpItsReportLoop) {
    cfg.is_whc_re = 1;
    std::string data = "{\"method\":\"fastloop\",\"payload\":\"fastloop\"}";
    mqtt_dispatch(app_features(), cap.client(), data.c_str(), static_cast<int>(data.size()));  // no timer yet
    re_report_loop_init();
    fast_loop_timer *r = &re_report_data;
    EXPECT_EQ(r->flags, 0u);
    mqtt_dispatch(app_features(), cap.client(), data.c_str(), static_cast<int>(data.size()));
    EXPECT_EQ(r->flags, FAST_LOOP_ON | FAST_LOOP_REQUESTED);
    EXPECT_LE(loop::timer_remaining(&r->timeout), FAST_LOOP_KICK_MS);
}

}  // namespace
