// Wireless settings sync: the CAP's "whc_sync", the RE's settings file, the
// apply worker and its rollback, the push timer.
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "radio/channel_sync.h"
#include "config/fixed_text.h"
#include "base/msg.h"
#include "core/worker.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature.h"
#include "platform/loop.h"
#include "sync/digest.h"
#include "sync/section_snapshot.h"
#include "sync/wifi_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "ubus/server.h"
#include "core/timers.h"

namespace {

constexpr char settings_file[] = "/var/run/vn_whc_sync";
// Used as a password value in the messages, then searched for in the captured log; it must not
// occur in the text of any log message, or those searches would fail for the wrong reason.
constexpr char secret[] = "Pa55-never-logged";

std::string md5_of(const std::string &text) {
    // An MD5 digest is 32 hex digits, and the 33rd byte holds the terminator.
    char out[33] = {};
    doMd5(text.c_str(), out);
    return out;
}

// The settings travel as a JSON string inside the outer object, not as a nested object. Their
// exact bytes therefore survive the trip, which matters because the digest is computed over that
// text: reordering or respacing it would give another digest.
std::string envelope(const std::string &method, const std::string &payload) {
    msg::json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "method", json_object_new_string(method.c_str()));
    json_object_object_add(o.get(), "payload", json_object_new_string(payload.c_str()));
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
}

// Goes through the complete feature table rather than calling the handler, so routing by method
// name is tested too. There is no client here, hence the null.
void dispatch(const std::string &text) { mqtt_dispatch(app_features(), nullptr, text.c_str(), int(text.size())); }

// A node in the RE role with its own file tree. Paths such as settings_file are relative to that
// tree, so they are read through root() and not from the host.
class WifiNode : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        // Writing a placeholder creates /var/run, the directory the settings file goes into.
        root().write("/var/run/.keep", "");
    }
    test::sysroot &root() { return node.root(); }
    // What this node's "mesh_cmd syncbuf" prints.
    void syncbuf(const std::string &text) {
        root().write("/sim/data/syncbuf", text);
        // For another subcommand the test in front of && fails, so the script prints nothing and
        // exits non-zero.
        root().script("/usr/bin/mesh_cmd", "[ \"$1\" = syncbuf ] && cat \"$VN_SYSROOT/sim/data/syncbuf\"");
    }

    mqtt_test::node node;
};

using WifiSettingsFile = WifiNode;

// The cases share one tree and run in order, so each also shows that the previous file is replaced
// and not appended to. The last one ends with an empty file although the case before left three
// lines. In the second case the number 6 is dropped while the string "36" gives a line. A value
// may itself contain the separator: ":=x" becomes "ssid_2g:=:=x".
TEST_F(WifiSettingsFile, LinesOfTheKnownStringKeysInKeyOrder) {
    const std::string long_ssid(300, 's');
    struct {
        const char *name;
        std::string payload, want;
    } cases[] = {
        {"two keys, written in key order", R"({"pswd_2g":"b c","ssid_2g":"a"})", "ssid_2g:=a\npswd_2g:=b c\n"},
        {"a number value is left out", R"({"ssid_2g":"a","ch_2g":6,"ch_5g":"36"})", "ssid_2g:=a\nch_5g:=36\n"},
        {"unknown keys are ignored", R"({"ssid_2g":"a","frobnicate":"x"})", "ssid_2g:=a\n"},
        {"a long value is written whole", R"({"ssid_2g":")" + long_ssid + R"(","pswd_2g":"p"})",
         "ssid_2g:=" + long_ssid + "\npswd_2g:=p\n"},
        {"a value with a line break would add lines: left out", R"({"ssid_2g":"a\npswd_2g:=x","pswd_2g":"p"})",
         "pswd_2g:=p\n"},
        {"the last keys of the list", R"({"sps_enable":"1","ka_6g":"2","ssid_2g":":=x"})",
         "ssid_2g:=:=x\nka_6g:=2\nsps_enable:=1\n"},
        {"no known key: an empty file", R"({"ch_2g":6})", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(re_whc_sync(c.payload.c_str()), 0) << c.name;
        EXPECT_EQ(root().read(settings_file), c.want) << c.name;
    }
}

TEST_F(WifiSettingsFile, OwnerOnlyWhateverTheUmaskAndAnEarlierFile) {
    root().write(settings_file, "old\n", 0644);
    // With a umask of 0 no permission bit is masked off, so 0600 can only come from the code that
    // writes the file. The older 0644 file would pass its mode on if it were simply overwritten in
    // place.
    mode_t old_mask = umask(0);
    re_whc_sync(R"({"pswd_2g":"secret"})");
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(root().path(settings_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(root().read(settings_file), "pswd_2g:=secret\n");
    // No temporary file may stay behind, as it would hold the same password.
    EXPECT_FALSE(root().exists(std::string(settings_file) + ".tmp"));
}

// Valid JSON is not enough: an array and a bare string are refused like broken text, and so are an
// empty and a null payload. No file exists at the start, so its absence shows that nothing was
// written, not even an empty file.
TEST_F(WifiSettingsFile, NotAnObjectWritesNothing) {
    for (const char *payload : {"not json", "[\"ssid_2g\"]", "", "\"text\""}) {
        re_whc_sync(payload);
        EXPECT_FALSE(root().exists(settings_file)) << payload;
    }
    re_whc_sync(nullptr);
    EXPECT_FALSE(root().exists(settings_file));
}

// The steps build on each other, so their order matters. The refused text expects 1 because the
// step before it set 1; after a step expecting 0 it would have to expect 0. The last step names a
// 6g key but gives it a number, which does not count as a setting and clears the flag.
TEST_F(WifiSettingsFile, SecondBandFlagFollowsTheLastMessage) {
    struct {
        const char *payload;
        int want;
    } steps[] = {
        {R"({"ssid_2g":"a","pswd_2g":"b"})", 0},
        {R"({"ssid_6g":"a"})", 1},
        {R"({"ssid_2g":"a"})", 0},
        {R"({"ssid_5g_nbh":"a"})", 1},
        {"not json", 1},  // a refused message changes nothing
        {R"({"ssid_6g":7})", 0},
    };
    for (const auto &s : steps) {
        re_whc_sync(s.payload);
        EXPECT_EQ(channel_sync_state.sync_has_6g, s.want) << s.payload;
    }
}

// The apply script in a worker: its exact argument vector, and the digest
// after success, failure and a message that does not parse.
class WifiApply : public WifiNode {
protected:
    void SetUp() override {
        WifiNode::SetUp();
        // From the mesh version depends whether the digest is taken from the message; the version
        // 1 test overrides this value.
        cfg.mesh_version = 2;
        sync_test::record_workers();
        syncbuf(own);
        root().script("/sbin/vnwhc_info_sync.sh",
                      "cp \"$VN_SYSROOT/var/run/vn_whc_sync\" \"$VN_SYSROOT/sim/applied\"; exit "
                      "$(cat \"$VN_SYSROOT/sim/data/rc\" 2>/dev/null || echo 0)");
    }
    // What the node reports as its current settings. It differs from the sent text, so the digest
    // tells a kept message from a rollback.
    const std::string own = R"({"ssid_2g":"own-ssid","pswd_2g":"own-pass"})";
    const std::string sent = R"({"ssid_2g":"cap-ssid","pswd_2g":")" + std::string(secret) + R"("})";
    // The node belongs to the base class, so it is built before the loop and pool and destroyed
    // after them; workers do not outlive the file tree they use.
    sync_test::worker_env env;
};

TEST_F(WifiApply, ScriptRunsWithATimeLimitAndTheReceivedDigestStays) {
    dispatch(envelope("whc_sync", sent));
    // Checked before the loop runs: the digest is taken on receipt, not when the script ends. The
    // same check at the end shows that success leaves it alone.
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(sent));
    ASSERT_TRUE(env.run_until_idle());
    auto calls = sync_test::worker_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The settings reach the script through the file alone; the argument vector holds just the
    // shell and the script path.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/bin/sh", root().path("/sbin/vnwhc_info_sync.sh")}));
    EXPECT_EQ(sync_test::worker_limits(), std::vector<uint32_t>{40});
    EXPECT_EQ(root().read("/sim/applied"), "ssid_2g:=cap-ssid\npswd_2g:=" + std::string(secret) + "\n");
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(sent));
}

TEST_F(WifiApply, FailedScriptRollsTheDigestBackToOwnSettings) {
    root().write("/sim/data/rc", "1");
    dispatch(envelope("whc_sync", sent));
    ASSERT_TRUE(env.run_until_idle());
    // The digest taken on receipt is replaced by that of the syncbuf output, so the node no longer
    // reports settings it failed to apply.
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(own));
}

TEST_F(WifiApply, OnMeshVersionOneTheDigestIsNotTakenFromTheMessage) {
    cfg.mesh_version = 1;
    // A marker that is no digest, so any write to the field would show. The script still runs on
    // version 1, as the call count below confirms.
    copy_text(wifi_sync_state.wifi_md5, "before");
    dispatch(envelope("whc_sync", sent));
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), "before");
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(sync_test::worker_calls().size(), 1u);
}

TEST_F(WifiApply, NoFreeWorkerRollsBackAtOnce) {
    std::vector<worker *> taken;
    // Takes workers until worker_get() returns null, which leaves the pool empty for the dispatch.
    while (worker *w = worker_get())
        taken.push_back(w);
    dispatch(envelope("whc_sync", sent));
    // The loop has not run since the dispatch, so the rollback happened inside it. The settings
    // file exists all the same, because it is written before a worker is asked for.
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(own));
    EXPECT_TRUE(root().exists(settings_file));
    for (worker *w : taken)
        worker_put(w);
}

// The CAP sends at most 8191 bytes of settings: a longer text is refused
// unparsed and the RE keeps reporting its own digest.
TEST_F(WifiApply, SettingsLongerThanTheCapSendsAreRefused) {
    // The 14 is the JSON around the value: 12 characters before it and 2 after. So 8177 letters
    // give 8191 bytes, the longest accepted text, and 8178 give 8192. The limit applies to the
    // inner settings text and not to the envelope.
    const std::string longest = R"({"ssid_2g":")" + std::string(8191 - 14, 's') + R"("})";
    ASSERT_EQ(longest.size(), 8191u);
    const std::string over = R"({"ssid_2g":")" + std::string(8192 - 14, 's') + R"("})";
    mqtt_test::log_capture log;
    // The refused text goes first, while there is neither a settings file nor a recorded call that
    // could hide a mistake.
    dispatch(envelope("whc_sync", over));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(own));
    EXPECT_FALSE(root().exists(settings_file));
    EXPECT_TRUE(sync_test::worker_calls().empty());
    EXPECT_NE(log.text().find(" fail, settings of 8192 bytes refused"), std::string::npos);

    dispatch(envelope("whc_sync", longest));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(longest));
    // The count covers both messages, so the one call belongs to the accepted text.
    EXPECT_EQ(sync_test::worker_calls().size(), 1u);
}

TEST_F(WifiApply, TheSettingsNeverReachTheLog) {
    // Captures from before the dispatch until the worker has ended, so receipt, file writing and
    // apply are all covered.
    mqtt_test::log_capture log;
    dispatch(envelope("whc_sync", sent));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_NE(log.text().find(" pswd_2g"), std::string::npos);  // the key names are logged
    EXPECT_EQ(log.text().find(secret), std::string::npos);
    EXPECT_EQ(log.text().find("cap-ssid"), std::string::npos);
}

// The real firmware: after the apply script this node prints the text it got.
TEST_F(WifiApply, FirmwareAppliesTheTextSoThatSyncbufPrintsItBack) {
    // Copied over the fixture's tree, so firmware files replace the stubs of the same path that
    // SetUp wrote.
    test::run("cp -a '" + test::source_dir() + "/sim/firmware/.' '" + root().root() + "'");
    root().write("/etc/config/wireless",
                 "config wifi-iface 'wl0'\n\toption ssid 'old'\nconfig wifi-iface 'wl1'\n\toption ssid 'old 2'\n"
                 "config wifi-iface 'guest_2g'\nconfig wifi-iface 'guest_5g'\nconfig mesh-sync 'mesh_sync'\n",
                 0600);
    const std::string cap_text = test::run("mesh_cmd syncbuf").out;
    ASSERT_GT(cap_text.size(), 16u);
    msg::json_ptr o = msg::parse(cap_text.c_str());
    ASSERT_TRUE(o);
    // Quotes, a command substitution, a backslash and backquotes would be changed or run if a
    // script expanded the value on its way into the configuration. It has to come back character
    // for character.
    json_object_object_add(o.get(), "ssid_2g", json_object_new_string("it's \"new\" $(x) \\ `y`"));
    json_object_object_add(o.get(), "pswd_5g", json_object_new_string(secret));
    json_object_object_add(o.get(), "gst_ssid", json_object_new_string("guest net"));
    std::string text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
    // Compared as json-c prints both: the firmware has escapes of its own.
    dispatch(envelope("whc_sync", text));
    ASSERT_TRUE(env.run_until_idle());
    const std::string after = test::run("mesh_cmd syncbuf").out;
    msg::json_ptr back = msg::parse(after.c_str());
    ASSERT_TRUE(back) << after;
    EXPECT_STREQ(json_object_to_json_string_ext(back.get(), JSON_C_TO_STRING_PLAIN), text.c_str());
    EXPECT_EQ(test::run("uci get wireless.guest_5g.ssid").out, "guest net\n");
    // A second apply of the node's own text changes nothing.
    dispatch(envelope("whc_sync", after.substr(0, after.size() - 1)));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(test::run("mesh_cmd syncbuf").out, after);
}

// Applies never overlap: a message that comes while the script runs waits
// for it, a newer one takes its place, and each script runs on what the one
// before committed. The digest left is that of the last text applied, or of
// the committed settings when that apply failed.
class WifiApplyOrder : public WifiApply {
protected:
    void SetUp() override {
        WifiApply::SetUp();
        // The committed starting point: a script that stops before its commit must leave the ssid
        // at this value.
        root().write("/etc/config/wireless", "config wifi-iface 'wl1'\n\toption ssid 'own'\n", 0600);
        // Marks its start and end, takes a while, stages a change, fails on
        // a text that asks for it.
        root().script("/sbin/vnwhc_info_sync.sh",
                      "log=\"$VN_SYSROOT/sim/order\"; s=\"$VN_SYSROOT/var/run/vn_whc_sync\"\n"
                      "echo \"begin $(head -n 1 \"$s\")\" >> \"$log\"\n"
                      "uci set wireless.wl1.ssid=staged\n"
                      "sleep 0.3\n"
                      "echo end >> \"$log\"\n"
                      "grep -q fail-me \"$s\" && exit 1\n"
                      "uci commit wireless\n");
    }
    static std::string text(const char *ssid) { return std::string(R"({"ssid_2g":")") + ssid + R"("})"; }
    // Prints nothing when no change is waiting for a commit, so an empty string means a clean
    // configuration.
    std::string staged() { return test::run("uci changes wireless").out; }
};

// In the first case "a" starts, "b" waits and "c" replaces it, so "b" never shows up in the order
// file. In the second the failure of the first text does not stop the waiting one, and the digest
// is that of "b". In the third the last apply fails, so the digest falls back to the node's own
// settings although "a" went through.
TEST_F(WifiApplyOrder, ANewerTextWaitsForTheRunningApplyAndTakesThePlaceOfAWaitingOne) {
    const struct {
        std::vector<std::string> texts;
        std::string order;
        std::string digest_of;
    } cases[] = {
        {{text("a"), text("b"), text("c")}, "begin ssid_2g:=a\nend\nbegin ssid_2g:=c\nend\n", text("c")},
        {{text("fail-me"), text("b")}, "begin ssid_2g:=fail-me\nend\nbegin ssid_2g:=b\nend\n", text("b")},
        {{text("a"), text("fail-me")}, "begin ssid_2g:=a\nend\nbegin ssid_2g:=fail-me\nend\n", own},
    };
    for (const auto &c : cases) {
        // Scripts append to this file, so it is removed before each case.
        test::run("rm -f \"$VN_SYSROOT/sim/order\"");
        // All texts are dispatched before the loop runs, so the end of the first script cannot be
        // handled between them.
        for (const std::string &t : c.texts)
            dispatch(envelope("whc_sync", t));
        ASSERT_TRUE(env.run_until_idle());
        EXPECT_EQ(root().read("/sim/order"), c.order) << c.texts[0];
        EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(c.digest_of)) << c.texts[0];
        EXPECT_EQ(staged(), "") << "a failed script's staged change is discarded";
    }
}

TEST_F(WifiApplyOrder, ARefusedTextWhileAnApplyRunsRollsBackOnceItEnds) {
    dispatch(envelope("whc_sync", text("a")));
    // This settings text has 8206 bytes, above the limit of 8191. It must not disturb the running
    // script, which ends normally and is the only one to run.
    dispatch(envelope("whc_sync", std::string(R"({"ssid_2g":")") + std::string(8192, 's') + R"("})"));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(root().read("/sim/order"), "begin ssid_2g:=a\nend\n");
    // The digest is the node's own and not that of "a": the refusal is remembered until the apply
    // ends and then causes the rollback.
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(own));
}

// A script cut off between its sets and its commit, or left so by a crash of
// the node: the digest is taken from the committed settings, at the rollback
// and at the start of an RE (a CAP keeps what a person staged).
TEST_F(WifiApplyOrder, StagedChangesOfAnUnfinishedApplyAreDiscardedAtARollbackAndAtStart) {
    dispatch(envelope("whc_sync", text("fail-me")));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(staged(), "");
    // The script set the ssid to "staged" and left before its commit; with that change discarded,
    // the committed value shows again.
    EXPECT_EQ(test::run("uci get wireless.wl1.ssid").out, "own\n");

    // The RE pass discards the staged value, so each pass stages its own. The CAP pass keeps it,
    // which is why the revert after the loop is needed. A new log_capture in each pass keeps the
    // first message out of the second check.
    for (uint8_t re : {1, 0}) {
        ASSERT_EQ(test::run("uci set wireless.wl1.ssid=staged").exit_code, 0);
        cfg.is_whc_re = re;
        mqtt_test::log_capture log;
        digest_feature.prepare(feature_context{});
        EXPECT_EQ(staged().empty(), re == 1) << int(re);
        EXPECT_EQ(log.text().find("staged wireless changes of an unfinished apply discarded") != std::string::npos,
                  re == 1);
    }
    test::run("uci revert wireless");
}

// The sending side, a CAP whose publishes land in an outbox. The digest starts as the marker
// "before", so a test can tell an untouched digest from a computed one.
class WifiSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 2;
        copy_text(wifi_sync_state.wifi_md5, "before");
    }
    void syncbuf(const std::string &text) {
        node.root().write("/sim/data/syncbuf", text);
        node.root().script("/usr/bin/mesh_cmd", "[ \"$1\" = syncbuf ] && cat \"$VN_SYSROOT/sim/data/syncbuf\"");
    }
    mqtt_test::node node;
    sync_test::publish_capture cap;
};

TEST_F(WifiSend, TheSyncbufTextToOneReOrAllWithItsDigest) {
    const std::string text = R"({"ssid_2g":"net","pswd_2g":")" + std::string(secret) + R"("})";
    // The line end belongs to the command's output and not to the settings: payload and digest
    // below are both those of the text without it.
    syncbuf(text + "\n");
    mqtt_test::log_capture log;
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), "192.168.10.7"), 1);
    // A null address means all REs, hence the topic RE/ALL below.
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 2u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(cap.outbox()[1].topic, "RE/ALL");
    for (const auto &m : cap.outbox()) {
        EXPECT_EQ(m.qos, 0);
        EXPECT_EQ(sync_test::json_string_member(m.payload, "method"), "whc_sync");
        EXPECT_EQ(sync_test::json_string_member(m.payload, "payload"), text);
    }
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(text));
    // The logged length is that of the whole envelope, not of the settings inside it.
    EXPECT_NE(log.text().find("jsonbuf len: " + std::to_string(cap.outbox()[0].payload.size())), std::string::npos);
    EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST_F(WifiSend, NothingSentAndTheDigestKeptWhenSyncbufIsTooShortOrOnAnRe) {
    syncbuf("{\"ssid_2g\":\"a\"}");  // 15 characters
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 0);
    cfg.is_whc_cap = 0;
    cfg.is_whc_re = 1;
    // Long enough to be sent, so the 0 that follows comes from the role and not from the length.
    syncbuf(R"({"ssid_2g":"long enough"})");
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 0);
    EXPECT_TRUE(cap.outbox().empty());
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), "before");
}

TEST_F(WifiSend, DigestTakenEvenWhenTheMessageCannotGo) {
    const std::string text = R"({"ssid_2g":"long enough"})";
    syncbuf(text);
    // The seam now answers with an error, so the call returns 0 although a text was read and its
    // digest stored.
    cap.set_rc(MOSQ_ERR_NO_CONN);
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 0);
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(text));
    // Back to the marker; otherwise the digest left by the first call would satisfy the check
    // after the call with a null client.
    copy_text(wifi_sync_state.wifi_md5, "before");
    EXPECT_EQ(mqtt_publish_wifi_info(nullptr, nullptr), 0);
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(text));
}

// Replies to REs that are out of step go out with the current text at once,
// without asking the firmware each time; a relayed text is current from then
// on, also when the firmware would still print the older one.
TEST_F(WifiSend, RepliesSendTheCurrentTextAndNeverAnOlderOneThanARelay) {
    const std::string old_text = R"({"ssid_2g":"old settings"})";
    const std::string new_text = R"({"ssid_2g":"new settings"})";
    node.root().write("/sim/data/syncbuf", old_text);
    // Unlike the syncbuf helper, this script adds a line for each run, which makes the number of
    // firmware calls visible.
    node.root().script("/usr/bin/mesh_cmd",
                       "echo \"$1\" >> \"$VN_SYSROOT/sim/data/syncbuf_calls\"; cat \"$VN_SYSROOT/sim/data/syncbuf\"");
    init_wifi_md5();
    ASSERT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(old_text));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), "192.168.10.7"), 1);
    // One line, from init_wifi_md5(): the three sends used the text already held.
    EXPECT_EQ(node.root().read("/sim/data/syncbuf_calls"), "syncbuf\n");

    // The firmware stub still prints the old text here, so a send that asked it again would show
    // the old settings in the fourth message and add a line to the call file.
    wifi_snapshot_take(new_text.c_str());
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(new_text));
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), "192.168.10.7"), 1);
    ASSERT_EQ(cap.outbox().size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sync_test::json_string_member(cap.outbox()[i].payload, "payload"), old_text);
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[3].payload, "payload"), new_text);
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(new_text));
    EXPECT_EQ(node.root().read("/sim/data/syncbuf_calls"), "syncbuf\n");

    // The CAP's own apply step reads the settings again.
    node.root().write("/sim/data/syncbuf", new_text + "\n");
    // The output now ends with a line break, yet the digest has to equal the one taken from the
    // relayed text without it.
    init_wifi_md5();
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(new_text));
}

// A commit of the wireless file made without the CAP's web apply step (any
// other tool, a person with "uci commit wireless"): the held text is read
// again before the next comparison and the next send, with its digest.
TEST_F(WifiSend, ACommitOfTheWirelessFileMakesTheHeldTextBeReadAgain) {
    const std::string old_text = R"({"ssid_2g":"old settings"})";
    const std::string new_text = R"({"ssid_2g":"new settings"})";
    // A real configuration file is needed, because the commits below are made on it with uci.
    node.root().write("/etc/config/wireless", "config wifi-iface 'wl1'\n\toption ssid 'old settings'\n", 0600);
    syncbuf(old_text);
    init_wifi_md5();
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 1);

    // Staged only: the committed settings are what the CAP sends.
    node.root().write("/sim/data/syncbuf", new_text);
    // The stub's output has changed but the wireless file has not, so the held text and its digest
    // stay.
    wifi_snapshot_follow_commits();
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(old_text));

    // The commit is just the trigger. The text itself still comes from the stub, so the ssid set
    // here need not match it, as the later "third" against "third settings" shows.
    ASSERT_EQ(test::run("uci set wireless.wl1.ssid='new settings' && uci commit wireless").exit_code, 0);
    wifi_snapshot_follow_commits();
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(new_text));
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 1);

    // The same when the send comes first.
    const std::string third = R"({"ssid_2g":"third settings"})";
    node.root().write("/sim/data/syncbuf", third);
    ASSERT_EQ(test::run("uci set wireless.wl1.ssid='third' && uci commit wireless").exit_code, 0);
    // No wifi_snapshot_follow_commits() call comes before this one: the send looks for a commit by
    // itself.
    EXPECT_EQ(mqtt_publish_wifi_info(cap.client(), nullptr), 1);
    EXPECT_EQ(std::string(wifi_sync_state.wifi_md5), md5_of(third));

    ASSERT_EQ(cap.outbox().size(), 3u);
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "payload"), old_text);
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[1].payload, "payload"), new_text);
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[2].payload, "payload"), third);
}

TEST_F(WifiSend, PushTimerSendsEverySectionToAllAndRearmsWhileTheClientExists) {
    syncbuf(R"({"ssid_2g":"long enough"})");
    node.root().write("/etc/config/devicelist", "config devicelist 'settings'\n");
    // A local object, so the loop and pool go before the fixture's client and node do.
    sync_test::worker_env env;
    sync_data_init(cap.client());
    ASSERT_TRUE(timer_made(sync_data));
    loop::timer *t = record_timer(&sync_data);
    EXPECT_GT(loop::timer_remaining(t), 100000);
    // The timer is cancelled and its callback called by hand, which avoids the wait. A timer found
    // pending afterwards must therefore have been armed again by the callback.
    loop::timer_cancel(t);
    sync_data_cb(t);
    std::vector<std::string> methods;
    for (const auto &m : cap.outbox()) {
        EXPECT_EQ(m.topic, "RE/ALL");
        methods.push_back(sync_test::json_string_member(m.payload, "method"));
    }
    auto wifi = std::find(methods.begin(), methods.end(), "whc_sync");
    auto access = std::find(methods.begin(), methods.end(), "access");
    // Both messages must be there, with the wireless settings ahead of the access section; other
    // sections may stand around or between them.
    EXPECT_TRUE(wifi != methods.end() && access != methods.end() && wifi < access);
    EXPECT_TRUE(loop::timer_pending(t));
    loop::timer_cancel(t);
    // Without a client the callback must not arm the timer again, which is how the cycle ends.
    sync_data.client = nullptr;
    sync_data_cb(t);
    EXPECT_FALSE(loop::timer_pending(t));
    // Dropped while env, and with it the loop, still exists.
    timer_drop(sync_data);
}

}  // namespace
