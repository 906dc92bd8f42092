// Onboarding information: the CAP's request and its collection of documents,
// the RE's action, its wait for the document and its answer.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "mqtt/dispatch.h"
#include "services/eno.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// Follows an onboarding request from the CAP to the RE and the document back again. The CAP side
// publishes an action and appends the documents it receives to one file, a line each, within a
// size bound. The RE side runs a shell action under a timeout, waits for a flag file, and then
// sends the document that the action left. The action here is a stub steered by files under /sim,
// so a test writes those before its request. Action and answer are separate steps, and a test with
// a delayed flag has to run the loop again after the workers are idle.
constexpr char collection[] = "/tmp/eno_re_info.log";

// The payload is passed on as a JSON string with its length, even when it is itself JSON, so line
// breaks and very long texts reach the handler through normal escaping.
void dispatch(const std::string &method, const std::string &payload, mqtt_client *client) {
    msg::json_ptr env(json_object_new_object());
    json_object_object_add(env.get(), "method", json_object_new_string(method.c_str()));
    json_object_object_add(env.get(), "payload", json_object_new_string_len(payload.data(), int(payload.size())));
    const char *text = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
    mqtt_dispatch(app_features(), client, text, static_cast<int>(strlen(text)));
}

class EnoCap : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        // Writing a file gives the sysroot a /tmp for the collection to be created in.
        node.root().write("/tmp/.keep", "");
    }
    // A collection that does not exist yet reads as empty, so tests need not tell the two apart.
    std::string collected() { return node.root().exists(collection) ? node.root().read(collection) : ""; }

    mqtt_test::node node;
    sync_test::publish_capture cap;
};

// The payload is text that contains JSON, not a nested object. With the client marked as not
// connected, the request returns 0.
TEST_F(EnoCap, RequestCarriesTheActionAsJsonText) {
    EXPECT_EQ(mqtt_publish_eno_request(cap.client(), "re_info"), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.only_payload("mesh_eno_request"), R"({"action":"re_info"})");
    cap.client()->connected = 0;
    EXPECT_EQ(mqtt_publish_eno_request(cap.client(), "radar_opt"), 0);
}

// Line breaks inside a document become blanks, so the second one, with a break in the middle and
// one at its end, is stored as {"mac": "b"} plus a blank and the closing newline. This keeps one
// document to one line.
TEST_F(EnoCap, EachDocumentIsOneLineOfTheCollection) {
    dispatch("eno_info_response", R"({"mac":"a"})", cap.client());
    dispatch("eno_info_response", "{\"mac\":\n\"b\"}\n", cap.client());
    EXPECT_EQ(collected(), "{\"mac\":\"a\"}\n{\"mac\": \"b\"} \n");
    {
        mqtt_test::log_capture log;
        // 4096 characters are one too many: this document is logged as not valid and leaves the
        // collection as it was, while the 4095 below are accepted.
        dispatch("eno_info_response", std::string(4096, 'x'), cap.client());
        EXPECT_TRUE(log.wait_for("Payload not valid."));
    }
    EXPECT_EQ(cap_handle_eno_info_query(cap.client(), std::string(4095, 'y').c_str()), 0);
    // The lines take 11 + 1, 13 + 1 and 4095 + 1 bytes; the refused document adds nothing.
    EXPECT_EQ(collected().size(), 12u + 14u + 4096u);
}

TEST_F(EnoCap, TheCollectionStartsAnewBeforeItPassesItsBound) {
    const std::string doc(4000, 'd');
    size_t lines = 0;
    // A stored document takes 4001 bytes with its newline. The loop runs for as long as one more
    // line still fits the bound, so afterwards the file is as full as it can get with such lines.
    while ((lines + 1) * (doc.size() + 1) <= ENO_LOG_BOUND) {
        ASSERT_EQ(cap_handle_eno_info_query(cap.client(), doc.c_str()), 0);
        ++lines;
    }
    EXPECT_EQ(collected().size(), lines * (doc.size() + 1));
    // This line would pass the bound, so the old content is dropped first and the new document is
    // the only one left.
    ASSERT_EQ(cap_handle_eno_info_query(cap.client(), doc.c_str()), 0);
    EXPECT_EQ(collected(), doc + "\n");
}

// The action records its call, notes a done flag it finds, then writes the
// test's document (when there is one) and the flag, at once or after the
// seconds in /sim/delay.
constexpr char action_stub[] = R"SH(echo "$*" >> "$VN_SYSROOT/sim/calls/eno_action.sh"
[ -e "$VN_SYSROOT/tmp/eno_is_done" ] && touch "$VN_SYSROOT/tmp/stale_flag_seen"
[ -e "$VN_SYSROOT/sim/fail" ] && exit 1
[ "$1" = get_re_info ] || exit 0
[ -e "$VN_SYSROOT/sim/doc" ] && cp "$VN_SYSROOT/sim/doc" "$VN_SYSROOT/tmp/eno_output.json"
if [ -e "$VN_SYSROOT/sim/delay" ]; then
    (sleep 1; touch "$VN_SYSROOT/tmp/eno_is_done") &
else
    touch "$VN_SYSROOT/tmp/eno_is_done"
fi
)SH";

// The predicate given to poll_until captures nothing, so it reaches the fixture's outbox through
// this pointer. SetUp sets it and TearDown clears it.
sync_test::publish_capture *g_re = nullptr;

class EnoRe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        strcpy(cfg.lan_gateway, "192.168.10.1");
        sync_test::record_workers();
        node.root().script("/usr/sbin/eno_action.sh", action_stub);
        node.root().write("/tmp/.keep", "");
        g_re = &re;
    }
    void TearDown() override { g_re = nullptr; }
    // Runs the request until the answer was sent or the RE is done with it.
    void request(const std::string &payload) {
        dispatch("mesh_eno_request", payload, re.client());
        ASSERT_TRUE(env.run_until_idle());
    }
    void wait_for_answer() {
        test::loop_guard guard(10000);
        test::poll_until sent([] { return !g_re->outbox().empty(); });
        loop::run();
        EXPECT_FALSE(guard.fired);
    }
    std::string answer() { return re.outbox().empty() ? "" : re.only_payload("eno_info_response"); }
    std::string actions() { return node.root().calls("eno_action.sh"); }

    mqtt_test::node node;
    sync_test::worker_env env;
    sync_test::publish_capture re;
};

TEST_F(EnoRe, ReInfoSendsTheDocumentAsItIs) {
    const std::string doc = "{\"mac\":\"02:56:4e:02:00:01\",\n \"list\":[1,2]}\n";
    node.root().write("/sim/doc", doc);
    node.root().write("/tmp/eno_is_done", "");  // from an earlier run
    request(R"({"action":"re_info"})");
    EXPECT_EQ(actions(), "get_re_info\n");
    EXPECT_FALSE(node.root().exists("/tmp/stale_flag_seen"));
    ASSERT_EQ(re.outbox().size(), 1u);
    EXPECT_EQ(re.outbox()[0].topic, "CAP/192.168.10.1");
    EXPECT_EQ(answer(), doc);
    const std::vector<std::string> run = {"/bin/sh",
                                          node.root().path("/usr/sbin/eno_action.sh"), "get_re_info"};
    EXPECT_EQ(sync_test::worker_calls(), std::vector<std::vector<std::string>>{run});
}

// The stub returns at once and sets the flag a second later from the background. The worker is
// therefore idle when request() returns, and the answer depends on the RE still watching for the
// flag.
TEST_F(EnoRe, TheDocumentMayComeAfterTheAction) {
    node.root().write("/sim/doc", "{}");
    node.root().write("/sim/delay", "");
    request(R"({"action":"re_info"})");
    wait_for_answer();
    EXPECT_EQ(answer(), "{}");
}

// Two quotes around ENO_DOCUMENT_MAX - 3 letters make ENO_DOCUMENT_MAX - 1 bytes, the longest
// document that is sent. The added blank reaches the limit itself and is refused.
TEST_F(EnoRe, ADocumentOfTheBufferSizeOrMoreIsNotSent) {
    const std::string fits = "\"" + std::string(ENO_DOCUMENT_MAX - 3, 'a') + "\"";
    node.root().write("/sim/doc", fits);
    request(R"({"action":"re_info"})");
    EXPECT_EQ(answer(), fits);
    // The first answer is dropped so that the empty outbox at the end speaks for the second
    // request alone.
    re.clear();
    node.root().write("/sim/doc", fits + " ");
    mqtt_test::log_capture log;
    request(R"({"action":"re_info"})");
    EXPECT_TRUE(log.wait_for("is too long, not sent"));
    EXPECT_TRUE(re.outbox().empty());
}

// When the text names both actions, radar_opt is the one that runs and no document is sent. An
// unknown action starts no script at all and is only logged.
TEST_F(EnoRe, OtherActionsSendNothing) {
    struct row {
        const char *payload;
        const char *actions;
        const char *log;
    };
    const row rows[] = {
        {R"({"action":"radar_opt"})", "radar_opt\n", nullptr},
        {R"({"action":"re_info radar_opt"})", "radar_opt\n", nullptr},
        {R"({"action":"status"})", "", "Action not supported"},
    };
    for (const row &r : rows) {
        mqtt_test::log_capture log;
        request(r.payload);
        EXPECT_EQ(actions(), r.actions) << r.payload;
        if (r.log) {
            EXPECT_TRUE(log.wait_for(r.log));
        }
        // The log is removed so that each row is compared with its own call alone.
        test::run("rm -f '" + node.root().path("/sim/calls/eno_action.sh") + "'");
    }
    EXPECT_TRUE(re.outbox().empty());
}

// The document is in place, but the stub fails before it copies it or sets the flag. The exit
// status alone has to end the request, without an answer.
TEST_F(EnoRe, AFailedActionIsLoggedAndNotAnswered) {
    node.root().write("/sim/doc", "{}");
    node.root().write("/sim/fail", "");
    mqtt_test::log_capture log;
    request(R"({"action":"re_info"})");
    EXPECT_TRUE(log.wait_for("Failed to execute cmd: /bin/sh /usr/sbin/eno_action.sh get_re_info"));
    EXPECT_TRUE(re.outbox().empty());
}

// The first script has already ended at this point, but its flag is still to come, and the request
// counts as running until then. The refused action must not reach the script, so the log holds the
// first call alone.
TEST_F(EnoRe, ARequestWhileOneRunsIsRefused) {
    node.root().write("/sim/doc", "{}");
    node.root().write("/sim/delay", "");
    mqtt_test::log_capture log;
    request(R"({"action":"re_info"})");
    dispatch("mesh_eno_request", R"({"action":"radar_opt"})", re.client());
    EXPECT_TRUE(log.wait_for("eno action radar_opt refused: the last one still runs"));
    // Lets the first request finish, which also shows that the refusal did not disturb it.
    wait_for_answer();
    EXPECT_EQ(actions(), "get_re_info\n");
}

}  // namespace
