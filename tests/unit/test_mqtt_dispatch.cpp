// Inbound dispatch: envelope reading, log masks, role tables, gates and
// extra steps, the CAP's log relay row; and the common publishing steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <mosquitto.h>

#include "config/config.h"
#include "base/msg.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/feature.h"
#include "mqtt/inbound.h"
#include "base/log.h"
#include "mqtt/publish.h"
#include "mqtt/re_log.h"
#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"

namespace {

using mqtt_test::log_capture;

// The messaging library's own feature: the CAP's log relay.
const feature *const mqtt_features[] = {&re_log_feature};

// Each test runs on a fresh fixture, so the node root with its logger stub is rebuilt before SetUp
// and no recorded call leaks from one test into the next. Dispatch gets a null client here, so
// what these tests run has to work from the message and cfg alone.
class MqttDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        // The foreign sender gate compares sender_ip with this address, so the addresses in the
        // gate cases depend on it.
        strcpy(cfg.lan_ip, "192.168.10.2");
    }
    void dispatch(const std::string &text) {
        mqtt_dispatch(mqtt_features, nullptr, text.c_str(), static_cast<int>(text.size()));
    }
    mqtt_test::node node;
};

TEST_F(MqttDispatch, MalformedMessagesAreLoggedAndDropped) {
    cfg.is_whc_cap = 1;
    // The text is 1048608 bytes long: 1048576 times x plus 32 bytes of envelope. It is well
    // formed, and what is checked is that its receive line gives the full length.
    const std::string huge = "{\"method\":\"re_log\",\"payload\":\"" + std::string(1 << 20, 'x') + "\"}";
    struct row {
        std::string text;
        std::string expect;
    } rows[] = {
        {"not json", "json tokener parse failed."},
        {"[1,2]", "json tokener parse failed."},
        {"\"re_log\"", "json tokener parse failed."},
        {"{\"method\":\"re_log\"", "json tokener parse failed."},
        {std::string(100000, '[') + std::string(100000, ']'), "json tokener parse failed."},
        {"{\"payload\":\"tag info text\"}", "data:{\"payload\":\"tag info text\"}"},
        {"{\"method\":7,\"payload\":\"tag info text\"}", "data:{\"method\":7,"},
        {"{\"method\":null,\"payload\":[1,{\"a\":2}],\"payload2\":5}", "data:{\"method\":null"},
        {"{\"method\":\"no_such_method\",\"payload\":\"x\"}", "data:{\"method\":\"no_such_method\""},
        {huge, "recv data len:" + std::to_string(huge.size()) + " data:{\"method\":\"re_log\""},
    };
    for (const row &r : rows) {
        // A capture per row keeps an expected line of an earlier row from satisfying a later one.
        log_capture log;
        dispatch(r.text);
        EXPECT_NE(log.text().find(r.expect), std::string::npos) << r.text.substr(0, 60);
    }
    log_capture log;
    mqtt_dispatch(mqtt_features, nullptr, nullptr, 0);
    mqtt_conn_on_message(nullptr, nullptr, nullptr);
    // Both entries, a null payload given to dispatch and a null message given to the library
    // callback, end in the same line, hence two.
    EXPECT_EQ(log.count("message payload is NULL"), 2u);
    // No row ran for a message without a method name.
    EXPECT_EQ(node.logger_calls().find("[tag]"), std::string::npos);
}

// A message quoted in the log shows a bounded prefix, however long it is.
TEST_F(MqttDispatch, LogLinesShowABoundedPrefix) {
    cfg.is_whc_cap = 1;
    const std::string huge = "{\"method\":\"nobody\",\"payload\":\"" + std::string(3 << 20, 'x') + "\"}";
    log_capture log;
    dispatch(huge);
    const std::string text = log.text();
    // The bound covers everything logged for the message, not one line: 3 MiB of payload may add
    // less than three full lines.
    EXPECT_LT(text.size(), 3 * LOG_LINE_MAX);
    EXPECT_NE(text.find("recv data len:" + std::to_string(huge.size()) + " data:{\"method\":\"nobody\""),
              std::string::npos);
    // The dots straight after the x run show that the text was cut inside the payload, while the
    // length logged before it is still that of the whole message.
    EXPECT_NE(text.find(std::string(100, 'x') + "...\n"), std::string::npos);
}

// Nothing of the mesh is retained on the broker: what is, came from someone
// else, and is not handed over (logged once). Nor is a message over the
// bound, which is refused before it is copied.
TEST_F(MqttDispatch, RetainedAndOversizedMessagesAreRefused) {
    log_capture log;
    EXPECT_TRUE(mqtt_inbound_fresh("RE/ALL", false));
    EXPECT_FALSE(mqtt_inbound_fresh("RE/ALL", true));
    EXPECT_FALSE(mqtt_inbound_fresh("RE/ALL", true));
    // Two retained messages were refused on this topic, but one line is left in the log.
    EXPECT_EQ(log.count("retained message on RE/ALL ignored"), 1u);
    // One byte past the bound is the smallest length that must be refused. The null client shows
    // that the refusal comes before a client is needed.
    const std::string big(MQTT_INBOUND_MAX_MESSAGE + 1, ' ');
    EXPECT_FALSE(mqtt_inbound_push(nullptr, big.data(), int(big.size())));
    EXPECT_EQ(log.count("message of " + std::to_string(big.size()) + " bytes refused"), 1u);
}

// What the probe rows handled, in order: "<method> <payload>".
std::vector<std::string> handled;

// Skips the six characters of "probe_", so probe_a with payload "1" is recorded as "a 1". A row
// using this handler needs a method name with that prefix.
void record(mqtt_inbound &m) { handled.push_back(std::string(m.method + 6) + " " + m.payload); }
// The members are method, role, gate, extra step and handler. With neither gate nor step, a probe
// row records as soon as its message is dispatched, so the order in handled is the order of
// dispatch.
const mqtt_method_row probe_rows[] = {
    {"probe_a", mqtt_role::cap, nullptr, nullptr, record}, {"probe_b", mqtt_role::cap, nullptr, nullptr, record},
    {"probe_c", mqtt_role::cap, nullptr, nullptr, record}, {"probe_d", mqtt_role::cap, nullptr, nullptr, record},
    {"probe_e", mqtt_role::cap, nullptr, nullptr, record},
};
const feature probe_feature{"probe", probe_rows, {}, nullptr, nullptr, nullptr};
const feature *const probe_features[] = {&probe_feature};

// One read pass handles its budget at once (per sender and in all); what is
// past it, and whatever arrives while something waits, is handled in later
// turns of the loop, senders in turn and each sender's in order.
TEST_F(MqttDispatch, AReadPassHandlesItsBudgetAndTheRestWaitsItsTurn) {
    cfg.is_whc_cap = 1;
    // The record is a global that outlives the fixture, so it is emptied before use.
    handled.clear();
    mqtt_client_ptr client = mqtt_init();
    client->features = probe_features;
    ASSERT_EQ(loop::init(), 0);
    // Push must report true for messages that have to wait as well: accepted means handled now or
    // queued. The texts carry no sender_ip, so the method is what sets one sender apart from
    // another here.
    auto push = [&](const char *method, int n) {
        const std::string text = std::string("{\"method\":\"") + method + "\",\"payload\":\"" + std::to_string(n) + "\"}";
        EXPECT_TRUE(mqtt_inbound_push(client.get(), text.c_str(), static_cast<int>(text.size())));
    };
    mqtt_inbound_read_pass();
    for (int i = 1; i <= 6; ++i)
        push("probe_a", i);
    push("probe_b", 1);
    // One sender may have four messages handled per pass, so a 5 and a 6 wait. b 1 waits too,
    // although its sender has used nothing, because a message is already waiting.
    EXPECT_EQ(handled, (std::vector<std::string>{"a 1", "a 2", "a 3", "a 4"}));

    // A new pass does not overtake what waits.
    mqtt_inbound_read_pass();
    push("probe_b", 2);
    // The pass opened just before would have had room for b 2. Handling it at once would put it
    // ahead of b 1, so the count must stay at four.
    EXPECT_EQ(handled.size(), 4u);
    {
        test::loop_guard guard;
        // Eight is the four handled at once plus a 5, a 6, b 1 and b 2. The guard must not have
        // fired, which shows that the run ended by reaching this count.
        test::poll_until drained([] { return handled.size() == 8; });
        loop::run();
        EXPECT_FALSE(guard.fired);
    }
    // After a 4 the queues hold a 5, a 6 and b 1, b 2. Taking one from each in turn gives a 5, b
    // 1, a 6, b 2.
    EXPECT_EQ(handled, (std::vector<std::string>{"a 1", "a 2", "a 3", "a 4", "a 5", "b 1", "a 6", "b 2"}));

    // Once nothing waits, a pass of many senders is bounded in all.
    handled.clear();
    // With the queue empty a new pass starts with its full budget, so the pushes below are handled
    // at once again.
    mqtt_inbound_read_pass();
    for (const char *method : {"probe_a", "probe_b", "probe_c", "probe_d", "probe_e"})
        for (int i = 1; i <= 4; ++i)
            push(method, i);
    EXPECT_EQ(handled.size(), MQTT_INBOUND_PASS_MESSAGES);
    // Five senders push four messages each, so none exceeds its own share of four. The total stops
    // after the fourth sender, 4 times 4 or 16 messages, and those of probe_e are left waiting.
    EXPECT_EQ(handled.back(), "d 4");
    // Drops the four waiting messages of probe_e before the loop ends, so none is left over for a
    // later test.
    mqtt_inbound_clear();
    loop::done();
}

TEST_F(MqttDispatch, PasswordsNeverReachTheLog) {
    cfg.is_whc_re = 1;
    // The two messages hide a password in different places: here it is a member of an object, in
    // the next one it sits in JSON text inside a string.
    const std::string quire = R"({"method":"whc_quire","payload":{"webpasswd":"Web-Secret-1","cap_devid":"dev"}})";
    const std::string sync = R"({"method":"whc_sync","payload":"{\"key_5g\":\"Wifi-Secret-2\"}"})";
    log_capture log;
    dispatch(quire);
    dispatch(sync);
    std::string text = log.text();
    // An object payload is logged with its structure kept: the password becomes stars and
    // cap_devid is shown empty. The length is that of the text received, not of the masked one.
    EXPECT_NE(text.find("recv data len:" + std::to_string(quire.size()) +
                        R"( data:{"method":"whc_quire", "payload":{"webpasswd":"*********", "cap_devid":""}})"),
              std::string::npos)
        << text;
    // Here the password is inside a string, and the whole data part is replaced by stars, method
    // name included.
    EXPECT_NE(text.find("recv data len:" + std::to_string(sync.size()) + " data:********"), std::string::npos)
        << text;
    // Both passwords contain this word, so one search over the whole capture covers every line
    // logged, not just the receive lines.
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
}

// The payload is split at its first two spaces into tag, level and text, and the text keeps its
// further spaces. The tag is cut to 63 characters and so is the priority: "local7." takes 7, which
// leaves 56 of the 80 L. The text is cut to LOG_LINE_MAX. Control characters become question marks
// and do not separate words, so "re.x\nforged info" has the tag "re.x?forged".
TEST_F(MqttDispatch, ReLogRunsLoggerWithArgumentsOnTheCapOnly) {
    struct row {
        // Spliced into the envelope as raw JSON, so strings bring their own quotes and a row can
        // also pass an object, whose JSON text then becomes the tag.
        std::string payload_json;
        std::string expect;  // the logger call, or "" for none
    } rows[] = {
        {R"("re.statd info {\"sta\":1}")", R"([-t][re.statd][-p][local7.info][--][{"sta":1}])"},
        {R"("re.x err two  words ")", "[-t][re.x][-p][local7.err][--][two  words ]"},
        {R"("re.x -f/etc/shadow")", "[-t][re.x][-p][local7.-f/etc/shadow][--][]"},
        {R"("re.x info -f/etc/shadow")", "[-t][re.x][-p][local7.info][--][-f/etc/shadow]"},
        {R"("re.x $(touch /tmp/x) `id`")", "[-t][re.x][-p][local7.$(touch][--][/tmp/x) `id`]"},
        {R"("single")", "[-t][single][-p][local7.][--][]"},
        {"\"re.x " + std::string(80, 'L') + " m\"", "[-t][re.x][-p][local7." + std::string(56, 'L') + "][--][m]"},
        {R"({"a":1})", R"([-t][{"a":1}][-p][local7.][--][])"},
        // A line break or another control character never starts a forged line.
        {R"("re.x\nforged info one\rtwo\u007fthree\u0001")", "[-t][re.x?forged][-p][local7.info][--][one?two?three?]"},
        {R"("re.x er\tr m\n<13>Dec 25 host sshd: ok")", "[-t][re.x][-p][local7.er?r][--][m?<13>Dec 25 host sshd: ok]"},
        {"\"" + std::string(70, 'T') + " info " + std::string(5000, 'm') + "\"",
         "[-t][" + std::string(63, 'T') + "][-p][local7.info][--][" + std::string(LOG_LINE_MAX, 'm') + "]"},
    };
    cfg.is_whc_cap = 1;
    for (const row &r : rows) {
        // The stub appends to its file, so it is emptied first and the comparison below sees the
        // calls of this row alone.
        node.root().write("/sim/calls/logger", "");
        dispatch(R"({"method":"re_log","payload":)" + r.payload_json + "}");
        // The stub puts each argument in brackets, so this proves where the argument borders are.
        // Shell characters arrive as plain text, and "--" keeps a text such as "-f/etc/shadow"
        // from being read as an option.
        EXPECT_EQ(node.logger_calls(), r.expect + "\n") << r.payload_json;
    }
    node.root().write("/sim/calls/logger", "");
    // Without a payload there is nothing to relay, and no logger is started, not even with empty
    // arguments.
    dispatch(R"({"method":"re_log"})");
    EXPECT_EQ(node.logger_calls(), "");

    // Neither an RE nor a node without a role hands the line on.
    const char *line = R"({"method":"re_log","payload":"re.statd info text"})";
    cfg.is_whc_cap = 0;
    cfg.is_whc_re = 1;
    dispatch(line);
    cfg.is_whc_re = 0;
    dispatch(line);
    // Covers both dispatches above: the line is one the CAP would relay, so the role alone keeps
    // the record empty.
    EXPECT_EQ(node.logger_calls(), "");
}

TEST_F(MqttDispatch, RelayedLinesPastTheBudgetStartNoLogger) {
    cfg.is_whc_cap = 1;
    node.root().write("/sim/calls/logger", "");
    for (int i = 0; i < 30; ++i)
        dispatch(R"({"method":"re_log","payload":"re.statd info {\"n\":)" + std::to_string(i) + R"(}"})");
    const std::string calls = node.logger_calls();
    // The stub ends each call with one line break, so the line breaks count the calls: 20 of the
    // 30 messages reached the logger.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 20) << calls;
}

TEST_F(MqttDispatch, AMessageReadTwoWaysIsRefusedWithALine) {
    cfg.is_whc_cap = 1;
    node.root().write("/sim/calls/logger", "");
    log_capture log;
    dispatch(R"({"method":"re_log","payload":"re.x info a","payload":"re.x info b"})");
    dispatch(R"({"\u006dethod":"re_log","payload":"re.x info a"})");
    // Both texts are valid JSON that names re_log, so the empty record comes from the refusal and
    // not from a parse failure.
    EXPECT_EQ(node.logger_calls(), "");
    EXPECT_NE(log.text().find("message refused: a member name repeated"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("message refused: a member name written with escapes"), std::string::npos)
        << log.text();
}

// What the rows see: gates use the node's own settings; extra steps pick up
// the envelope's extra keys.
struct rule_case {
    const char *envelope;
    bool mesh_v4, product_ap, has_files, foreign_sender;
};

// Only borrows the envelope: the json_ptr that owns it has to outlive the result, so the callers
// keep both in one scope.
mqtt_inbound inbound(json_object *env) {
    mqtt_inbound m;
    m.envelope = env;
    return m;
}

TEST_F(MqttDispatch, GatesFollowOwnConfiguration) {
    const struct {
        int mesh_version, product;
        bool v4, ap;
    } nodes[] = {{3, 1, false, false}, {4, 2, true, true}, {1, 0, false, false}, {5, 2, true, true}};
    // Version 9 and product 2 would pass both gates if the envelope counted. The first node, with
    // 3 and 1, must still be refused.
    msg::json_ptr env = msg::parse(R"({"method":"addnode_request","mesh_version":9,"product":2})");
    mqtt_inbound m = inbound(env.get());
    for (const auto &n : nodes) {
        cfg.mesh_version = n.mesh_version;
        cfg.product = n.product;
        // The gate opens from version 4 on: 3 and 1 are refused, 4 and 5 pass.
        EXPECT_EQ(mqtt_gate_mesh_v4(m), n.v4) << n.mesh_version;
        // Of the products 0, 1 and 2 just 2 passes, whatever the mesh version beside it.
        EXPECT_EQ(mqtt_gate_product_ap(m), n.ap) << n.product;
    }
    const rule_case cases[] = {
        {R"({"files":{"a":"b"}})", false, false, true, false},
        {R"({"files":null})", false, false, false, false},
        {R"({"sender_ip":"192.168.10.2"})", false, false, false, false},
        {R"({"sender_ip":"192.168.10.3"})", false, false, false, true},
        {R"({"sender_ip":3232238083})", false, false, false, false},
        {R"({"payload":"x"})", false, false, false, false},
    };
    for (const rule_case &c : cases) {
        msg::json_ptr e = msg::parse(c.envelope);
        mqtt_inbound mi = inbound(e.get());
        // A null "files" member counts as having no files, the same as a missing one.
        EXPECT_EQ(mqtt_gate_has_files(mi), c.has_files) << c.envelope;
        // Foreign means a sender_ip string that differs from cfg.lan_ip: .3 is foreign to this
        // node at .2. A missing address, or one given as a number, does not count as foreign.
        EXPECT_EQ(mqtt_gate_foreign_sender(mi), c.foreign_sender) << c.envelope;
    }
}

TEST_F(MqttDispatch, ExtraStepsReadTheEnvelope) {
    // A member of the wrong type is read as if it were absent: the string "12" gives timestamp 0
    // and the number 5 gives no md5sum. A negative timestamp gives 0 too, while the largest
    // unsigned 64-bit value must come through unchanged.
    const struct {
        const char *envelope;
        uint64_t timestamp;
        const char *md5sum, *md5sum_timer;
    } cases[] = {
        {R"({"timestamp":1700000000123,"md5sum":"abc","md5sum_timer":"def"})", 1700000000123ull, "abc", "def"},
        {R"({"timestamp":"12","md5sum":5})", 0, nullptr, nullptr},
        {R"({"timestamp":-4})", 0, nullptr, nullptr},
        {R"({"timestamp":18446744073709551615})", 18446744073709551615ull, nullptr, nullptr},
        {R"({})", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        msg::json_ptr e = msg::parse(c.envelope);
        mqtt_inbound m = inbound(e.get());
        mqtt_step_timestamp(m);
        mqtt_step_led_tags(m);
        EXPECT_EQ(m.timestamp, c.timestamp) << c.envelope;
        // Null is replaced by a word before comparing, so an expected absence matches an absence
        // and not an empty string.
        EXPECT_STREQ(m.md5sum ? m.md5sum : "(none)", c.md5sum ? c.md5sum : "(none)") << c.envelope;
        EXPECT_STREQ(m.md5sum_timer ? m.md5sum_timer : "(none)", c.md5sum_timer ? c.md5sum_timer : "(none)");
        // Starts from a second, untouched message, because the LED step has already filled both
        // digests in m.
        mqtt_inbound only = inbound(e.get());
        mqtt_step_md5sum(only);
        // Holds for the first case too, where the envelope does carry md5sum_timer: this step
        // leaves that member alone.
        EXPECT_EQ(only.md5sum_timer, nullptr);
        EXPECT_STREQ(only.md5sum ? only.md5sum : "(none)", c.md5sum ? c.md5sum : "(none)");
    }
}

// The row mechanics, over a table of recording rows.
std::vector<std::string> trace;

// The handlers are lambdas without captures, as they are in the constant tables further down, so
// what they report has to go into the global trace.
const mqtt_method_row test_rows[] = {
    {"open", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &m) { trace.push_back(std::string("open:") + m.payload); }},
    {"stepped", mqtt_role::re, nullptr, [](mqtt_inbound &) { trace.push_back("step"); },
     [](mqtt_inbound &) { trace.push_back("handler"); }},
    {"gated", mqtt_role::re, [](const mqtt_inbound &) { return cfg.mesh_version > 3; },
     [](mqtt_inbound &) { trace.push_back("step"); }, [](mqtt_inbound &) { trace.push_back("gated handler"); }},
};

TEST_F(MqttDispatch, RowsRunGateThenStepThenHandler) {
    trace.clear();
    mqtt_inbound m;
    m.payload = "p";
    for (const char *method : {"open", "stepped", "gated"}) {
        m.method = method;
        // True means that a row for this method and role was found, not that its handler ran.
        // SetUp left mesh_version at 0, so the gate of "gated" refuses and the call still returns
        // true.
        EXPECT_TRUE(mqtt_run_method(test_rows, 3, mqtt_role::re, m));
    }
    cfg.mesh_version = 4;
    // The method is still "gated" from the last round of the loop. With version 4 its gate opens,
    // which adds the second "step" and "gated handler". The 3 is the length of test_rows and has
    // to follow it.
    EXPECT_TRUE(mqtt_run_method(test_rows, 3, mqtt_role::re, m));
    m.method = "unknown";
    EXPECT_FALSE(mqtt_run_method(test_rows, 3, mqtt_role::re, m));
    m.method = nullptr;
    // A message without a method name finds no row, the same result as an unknown name.
    EXPECT_FALSE(mqtt_run_method(test_rows, 3, mqtt_role::re, m));
    // A row serves its own role only.
    m.method = "open";
    EXPECT_FALSE(mqtt_run_method(test_rows, 3, mqtt_role::cap, m));
    // The refused first run of "gated" left nothing here, not even its step: a closed gate stops
    // both step and handler.
    EXPECT_EQ(trace, (std::vector<std::string>{"open:p", "step", "handler", "step", "gated handler"}));
}

// Two features that both serve "announce" on the CAP, one of them behind a
// gate that refuses.
constexpr mqtt_method_row first_rows[] = {
    {"announce", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { trace.push_back(std::string("first:") + m.payload); }},
};
constexpr mqtt_method_row refused_rows[] = {
    {"announce", mqtt_role::cap, [](const mqtt_inbound &) { return false; }, nullptr,
     [](mqtt_inbound &) { trace.push_back("refused"); }},
};
// The "other" row is there to show that a feature with a matching row does not run its remaining
// rows as well.
constexpr mqtt_method_row second_rows[] = {
    {"announce", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &) { trace.push_back("second"); }},
    {"other", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &) { trace.push_back("other"); }},
};
constexpr feature first_feature{"first", first_rows, {}, nullptr, nullptr, nullptr};
constexpr feature refused_feature{"refused", refused_rows, {}, nullptr, nullptr, nullptr};
constexpr feature second_feature{"second", second_rows, {}, nullptr, nullptr, nullptr};
// The refusing feature stands in the middle on purpose: "second" can appear in the trace only if a
// closed gate does not end the walk over the features.
const feature *const announce_features[] = {&first_feature, &refused_feature, &second_feature};

TEST_F(MqttDispatch, EveryFeatureServingTheMethodRunsItsRowInFeatureOrder) {
    trace.clear();
    cfg.is_whc_cap = 1;
    const std::string text = R"({"method":"announce","payload":"p"})";
    mqtt_dispatch(announce_features, nullptr, text.c_str(), static_cast<int>(text.size()));
    EXPECT_EQ(trace, (std::vector<std::string>{"first:p", "second"}));
}

// Publishing, through the test seam.
struct sent {
    std::string topic, payload;
    int qos;
};
std::vector<sent> outbox;
// What the fake send returns next. SetUp puts it back to success, so a test can switch to failure
// and leave it there.
int publish_rc = MOSQ_ERR_SUCCESS;

// Records the message before it returns the result, so a send that is made to fail still shows up
// in the outbox. The payload is taken by its length and not up to a terminator.
int capture(const char *topic, const char *payload, int len, int qos) {
    outbox.push_back({topic, std::string(payload, static_cast<size_t>(len)), qos});
    return publish_rc;
}

// Publishing without a broker: the hook stands in for the library send, and set_state makes the
// client look running and connected. Outbox, result and hook are globals that outlive the fixture,
// so SetUp resets them.
class MqttPublish : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        outbox.clear();
        publish_rc = MOSQ_ERR_SUCCESS;
        mqtt_publish_hook = capture;
        client = mqtt_init();
    }
    void TearDown() override {
        mqtt_publish_hook = nullptr;
        // The running state was only pretended, so the client goes back to idle and unconnected
        // before it is destroyed.
        set_state(MQTT_STATUS_IDLE, 0);
        mqtt_destroy(&client);
    }
    void set_state(int status, int connected) {
        client->status = status;
        client->connected = connected;
    }
    mqtt_client_ptr client;
};

TEST_F(MqttPublish, NothingLeavesUnlessRunningAndConnected) {
    msg::json_ptr env = mqtt_envelope("description", "x");
    struct {
        int status, connected;
        // Each row has one condition wrong and the other right, so the logged reason must name the
        // one that failed.
        const char *why;
    } rows[] = {{MQTT_STATUS_RUNNING, 0, "is not connected"},
                {MQTT_STATUS_IDLE, 1, "is not running"},
                {MQTT_STATUS_STOPPING, 1, "is not running"}};
    for (const auto &r : rows) {
        set_state(r.status, r.connected);
        log_capture log;
        EXPECT_EQ(mqtt_publish_envelope(client.get(), "CAP/1.2.3.4", env.get()), 0);
        EXPECT_NE(log.text().find(r.why), std::string::npos) << r.why;
    }
    log_capture log;
    EXPECT_EQ(mqtt_publish_envelope(nullptr, "CAP/1.2.3.4", env.get()), 0);
    EXPECT_NE(log.text().find("mqtt_client context is null!"), std::string::npos);
    // The sends were stopped before the hook was reached, for the null client as well.
    EXPECT_TRUE(outbox.empty());
}

TEST_F(MqttPublish, EnvelopeTopicsAndResults) {
    set_state(MQTT_STATUS_RUNNING, 1);
    strcpy(cfg.lan_gateway, "192.168.10.1");
    EXPECT_EQ(mqtt_topic_cap(), "CAP/192.168.10.1");
    EXPECT_EQ(mqtt_topic_re("192.168.10.7"), "RE/192.168.10.7");

    msg::json_ptr obj = msg::parse(R"({"a":[1,"b"]})");
    // The object is moved into the envelope and appears there as nested JSON. A plain text
    // payload, as in the other tests, becomes a JSON string.
    msg::json_ptr env = mqtt_envelope("restore", std::move(obj));
    log_capture log;
    // The braces set the first member of the publish options, which is the QoS, as the outbox
    // shows below.
    EXPECT_EQ(mqtt_publish_envelope(client.get(), mqtt_topic_re("192.168.10.7").c_str(), env.get(), {1}), 1);
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(outbox[0].payload, R"({"method":"restore","payload":{"a":[1,"b"]}})");
    EXPECT_EQ(outbox[0].qos, 1);
    EXPECT_NE(log.text().find(R"(msg: {"method":"restore")"), std::string::npos);

    // The result stays a failure to the end of this test, so the silent send below is a failing
    // one too.
    publish_rc = MOSQ_ERR_NO_CONN;
    EXPECT_EQ(mqtt_publish_envelope(client.get(), "RE/ALL", env.get()), 0);
    EXPECT_NE(log.text().find("Unable to send message: "), std::string::npos);

    // The log relay's own messages leave no log line at all.
    log_capture quiet;
    mqtt_publish_opts silent;
    // Two settings are needed for silence: the level suppresses the line for the message, the flag
    // the one for a failed send.
    silent.log_level = MQTT_PUBLISH_SILENT;
    silent.log_failure = false;
    EXPECT_EQ(mqtt_publish_envelope(client.get(), "CAP", env.get(), silent), 0);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(MqttPublish, WithoutLibraryClientNothingIsSent) {
    // Without the hook the send needs the library client itself. The state claims a connection, so
    // the result 0 does not come from the state checks.
    mqtt_publish_hook = nullptr;
    set_state(MQTT_STATUS_RUNNING, 1);
    msg::json_ptr env = mqtt_envelope("description", "x");
    EXPECT_EQ(mqtt_publish_envelope(client.get(), "CAP/1.2.3.4", env.get()), 0);
}

// The CAP's sends to one RE or, without an address, to every RE.
TEST_F(MqttPublish, ToOneReOrToEveryRe) {
    set_state(MQTT_STATUS_RUNNING, 1);
    msg::json_ptr env = mqtt_envelope("access", "x");
    const std::string text = R"({"method":"topo_sync_request","payload":{}})";
    struct {
        const char *ip, *topic;
    } rows[] = {{"192.168.10.7", "RE/192.168.10.7"}, {nullptr, "RE/ALL"}};
    for (const auto &r : rows) {
        outbox.clear();
        EXPECT_EQ(mqtt_publish_re(client.get(), r.ip, env.get()), 1);
        // The text variant takes a message that is already written out, and it arrives unchanged.
        // The method name is passed beside it and is not added to the payload.
        EXPECT_EQ(mqtt_publish_re_text(client.get(), r.ip, "topo_sync_request", text), 1);
        ASSERT_EQ(outbox.size(), 2u);
        EXPECT_EQ(outbox[0].topic, r.topic);
        EXPECT_EQ(outbox[0].payload, R"({"method":"access","payload":"x"})");
        EXPECT_EQ(outbox[1].topic, r.topic);
        EXPECT_EQ(outbox[1].payload, text);
    }
    publish_rc = MOSQ_ERR_NO_CONN;
    // A failed send must be reported as 0 by both variants, also when it goes to every RE.
    EXPECT_EQ(mqtt_publish_re(client.get(), nullptr, env.get()), 0);
    EXPECT_EQ(mqtt_publish_re_text(client.get(), nullptr, "topo_sync_request", text), 0);
}

TEST_F(MqttPublish, ReAnnouncement) {
    set_state(MQTT_STATUS_RUNNING, 1);
    cfg.is_whc_re = 1;
    strcpy(cfg.lan_ip, "192.168.10.2");
    strcpy(cfg.lan_mac, "02:56:4E:02:00:01");
    EXPECT_EQ(mqtt_publish_conn_re(client.get()), 1);
    ASSERT_EQ(outbox.size(), 1u);
    // The announcement goes to the bare CAP topic, without the gateway address that mqtt_topic_cap
    // appends.
    EXPECT_EQ(outbox[0].topic, "CAP");
    EXPECT_EQ(outbox[0].qos, 0);
    EXPECT_EQ(outbox[0].payload,
              R"({"method":"mqtt_conn_re","payload":"192.168.10.2","payload2":{"mac":"02:56:4E:02:00:01"}})");
}

}  // namespace
