// The query exchange: the CAP's query, the RE's handling and answer, the
// CAP's collection of answers, and the query loop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <json-c/json.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/publish.h"
#include "platform/loop.h"
#include "platform/uci.h"
#include "config/node_table.h"
#include "sync/quire.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "ubus/server.h"
#include "core/timers.h"

namespace {

using mqtt_test::log_capture;

constexpr char cap_pw[] = "Cap-Admin-Pw-7f3";
constexpr char cap_pw256[] = "cafe0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
constexpr char re_pw[] = "Re-Old-Pw-42";

struct sent {
    std::string topic;
    std::string payload;
};
// Filled by capture() in sending order. It is global because the publish hook is a plain function
// without access to the fixture; tests clear it before each exchange they count.
std::vector<sent> outbox;

int capture(const char *topic, const char *payload, int len, int) {
    // The payload is copied by its length, so the text kept is exactly what was handed over for
    // sending and outlives the caller's buffer.
    outbox.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    return MOSQ_ERR_SUCCESS;
}

// Firmware stubs: each prints what the test put in its data file and
// records the calls the loop makes.
constexpr char encrypt_stub[] = "cat \"$VN_SYSROOT/sim/data/encrypt_mode\" 2>/dev/null\necho noise >&2\n";
// The metric comes back as the exit status, not as output, so test values have to stay within 0 to
// 255.
constexpr char whcal_stub[] = "[ \"$1\" = getmetric ] || exit 1\nexit \"$(cat \"$VN_SYSROOT/sim/data/metric\")\"\n";
constexpr char getmac_stub[] = "[ \"$1\" = wan ] && echo 02:56:4e:00:00:0a\n";
// The quality has four digits on purpose: the answer is expected to carry only "123". Push calls
// are appended with their arguments, so a test can see both that the script ran and how.
constexpr char topomon_stub[] = R"(case "$1 $2" in
"current_status backhauls") echo 2 ;;
"current_status backhauls_qa") echo 1234 ;;
push*) echo "$*" >> "$VN_SYSROOT/sim/calls/topomon_action.sh" ;;
esac
)";

// Builds a mesh node in a scratch file tree: stub tools stand in for the firmware's, the publish
// hook collects messages in outbox instead of sending them, and the client is marked as connected
// by hand, so no broker is needed. The role is left open; as_re() or cfg.is_whc_cap = 1 chooses
// it.
class Quire : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        strcpy(cfg.lan_ip, "192.168.10.2");
        strcpy(cfg.lan_gateway, "192.168.10.1");
        cfg.mesh_version = 2;
        root.script("/usr/sbin/check_encrypt_mode.lua", encrypt_stub);
        root.script("/usr/bin/whcal", whcal_stub);
        root.script("/usr/bin/getmac", getmac_stub);
        root.script("/usr/sbin/topomon_action.sh", topomon_stub);
        root.script("/usr/sbin/vnwhc_push.cron", test::sysroot::recorder("vnwhc_push.cron"));
        root.write("/sim/calls/.keep", "");
        root.write("/tmp/.keep", "");
        outbox.clear();
        mqtt_publish_hook = capture;
        client = mqtt_init();
        // Status and connection flag are set directly; publishing depends on the connection, as
        // QueryWithoutSettingsOrConnection shows by clearing it.
        client->status = MQTT_STATUS_RUNNING;
        client->connected = 1;
        memset(hws, 0, sizeof hws);
    }
    void TearDown() override {
        // The hook is a global, so it is removed here; otherwise later tests of the same program
        // would go on filling outbox.
        mqtt_publish_hook = nullptr;
        client->status = MQTT_STATUS_IDLE;
        client->connected = 0;
        mqtt_destroy(&client);
    }
    void set_mode(int mode) { root.write("/sim/data/encrypt_mode", std::to_string(mode) + "\n"); }
    // The account package: common.admin, and legacy.admin unless empty.
    void set_account(const std::string &common, const std::string &legacy) {
        std::string text = "config account 'common'\n\toption admin '" + common + "'\n";
        if (!legacy.empty())
            text += "\nconfig account 'legacy'\n\toption admin '" + legacy + "'\n";
        // The file holds passwords and starts owner-only, so ReStoresWhatTheCapSent can check that
        // a rewrite by the handler keeps that mode.
        root.write("/etc/config/account", text, 0600);
    }
    void set_devid(const std::string &devid) {
        root.write("/etc/config/messaging", "config messaging 'deviceInfo'\n\toption DEVICE_ID '" + devid + "'\n");
    }
    // The value of an option as a fresh load sees it; "<none>" when missing.
    std::string option(const std::string &pkg, const std::string &sec, const std::string &opt) {
        // A new context for each look, so the result comes from what is stored now and not from a
        // package loaded before the handler ran.
        uci::context ctx;
        const uci::package *p = ctx.load(pkg);
        const uci::section *s = p ? p->find(sec) : nullptr;
        const std::string *v = s ? s->get(opt) : nullptr;
        return v ? *v : "<none>";
    }
    bool has_section(const std::string &pkg, const std::string &sec) {
        uci::context ctx;
        const uci::package *p = ctx.load(pkg);
        return p && p->find(sec);
    }
    // The RE's answer (the last message sent), as an object; null without payload.
    msg::json_ptr answer() {
        // Fatal assertions need a function returning void, so this helper records a failure with
        // EXPECT and then returns null; callers check the pointer before they read from it.
        EXPECT_FALSE(outbox.empty());
        if (outbox.empty())
            return nullptr;
        EXPECT_EQ(outbox.back().topic, "CAP/192.168.10.1");
        msg::json_ptr env = msg::parse(outbox.back().payload.c_str());
        EXPECT_TRUE(env);
        json_object *p = nullptr;
        if (!env || !json_object_object_get_ex(env.get(), "payload", &p))
            return nullptr;
        EXPECT_TRUE(json_object_is_type(p, json_type_string)) << "the payload travels as a JSON string";
        // Second parse: the envelope holds the RE's state as a string with JSON inside, unlike the
        // query, whose payload is a nested object.
        return msg::parse(json_object_get_string(p));
    }
    static std::string text(json_object *obj, const char *key) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(obj, key, &v))
            return "<none>";
        return json_object_get_string(v);
    }
    // Makes the node an RE that is bound but has no remoteID yet, so a remoteID found later was
    // stored by the query under test.
    void as_re() {
        cfg.is_whc_re = 1;
        root.write("/etc/config/bind", "config global 'info'\n\toption status '1'\n");
        root.write("/etc/config/vessun",
                   "config core 'common'\n\toption ROUTER_LOCALE 'de_DE'\n\toption INITTED 'YES'\n");
    }

    // Must stay declared before path_: members are initialised in this order, and path_ takes its
    // directories from root.
    test::sysroot root;
    test::path_prefix path_{{root.path("/usr/sbin"), root.path("/usr/bin")}};
    mqtt_client_ptr client;
};

// ---------------------------------------------------------------- the query

TEST_F(Quire, QueryCarriesDevidAndPasswordsByEncryptionMode) {
    set_devid("dev-cap-1");
    set_account(cap_pw256, cap_pw);
    // Only mode 1 sends two forms: webpasswd from legacy.admin and webpasswd256 from common.admin.
    // In the other cases, including a missing tool, webpasswd carries common.admin and the second
    // key is left out.
    struct row {
        const char *mode;  // what the tool prints; nullptr: the tool is missing
        std::string webpasswd, webpasswd256;
    } rows[] = {
        {"1", cap_pw, cap_pw256},
        {"0", cap_pw256, "<none>"},
        {"2", cap_pw256, "<none>"},
        {nullptr, cap_pw256, "<none>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode ? r.mode : "no tool");
        // The row without a mode overwrites the stub with an empty file that is not executable.
        // Nothing puts the stub back, so this row has to remain the last one.
        if (r.mode)
            root.write("/sim/data/encrypt_mode", std::string(r.mode) + "\n");
        else
            root.write("/usr/sbin/check_encrypt_mode.lua", "", 0644);
        // Left over from an earlier round; the query has to remove it, or answers of two rounds
        // would mix in one file.
        root.write("/tmp/vn_whc_quire", "old answers\n");
        outbox.clear();
        log_capture log;
        EXPECT_EQ(mqtt_publish_quire_request(client.get()), 1);
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].topic, "RE/ALL");
        msg::json_ptr env = msg::parse(outbox[0].payload.c_str());
        ASSERT_TRUE(env);
        EXPECT_EQ(text(env.get(), "method"), "whc_quire");
        json_object *p = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(env.get(), "payload", &p));
        ASSERT_TRUE(json_object_is_type(p, json_type_object)) << "the query's payload is a nested object";
        EXPECT_EQ(text(p, "cap_devid"), "dev-cap-1");
        EXPECT_EQ(text(p, "webpasswd"), r.webpasswd);
        EXPECT_EQ(text(p, "webpasswd256"), r.webpasswd256);
        EXPECT_FALSE(root.exists("/tmp/vn_whc_quire")) << "each query starts a new collection";
        const std::string logged = log.text();
        // The log has to stay useful, with the device identifier and the start of the message
        // readable, while the password is replaced by asterisks. The two searches below then make
        // sure neither form appears elsewhere in the captured text.
        EXPECT_NE(logged.find(" get devid = dev-cap-1 "), std::string::npos);
        EXPECT_NE(logged.find(R"(msg: {"method":"whc_quire","payload":{"cap_devid":"dev-cap-1","webpasswd":"*********")"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(logged.find(cap_pw), std::string::npos) << logged;
        EXPECT_EQ(logged.find(cap_pw256), std::string::npos) << logged;
    }
}

TEST_F(Quire, QueryWithoutSettingsOrConnection) {
    // Nothing configured: empty texts, still sent.
    EXPECT_EQ(mqtt_publish_quire_request(client.get()), 1);
    ASSERT_EQ(outbox.size(), 1u);
    // The exact text matters here: without a mode the stub prints nothing to stdout, so the query
    // takes the single-password form and has no webpasswd256 key, while the other two keys are
    // present but empty.
    EXPECT_EQ(outbox[0].payload, R"({"method":"whc_quire","payload":{"cap_devid":"","webpasswd":""}})");

    // Not connected: nothing sent, and the last answers stay for the push script.
    root.write("/tmp/vn_whc_quire", "old answers\n");
    client->connected = 0;
    // The result is 0 when nothing was sent and 1 when the query went out. The old collection is
    // removed only in the second case.
    EXPECT_EQ(mqtt_publish_quire_request(client.get()), 0);
    EXPECT_EQ(outbox.size(), 1u);
    EXPECT_EQ(root.read("/tmp/vn_whc_quire"), "old answers\n");
}

// ---------------------------------------------------------------- the RE side

TEST_F(Quire, ReStoresWhatTheCapSent) {
    as_re();
    // The RE's own mode decides what is stored. In mode 1 with both forms, common.admin gets
    // webpasswd256 and legacy.admin gets webpasswd. Otherwise common.admin gets webpasswd and the
    // legacy section is deleted, so no outdated password stays behind. Without a usable password
    // both sections keep their old values.
    struct row {
        const char *name;
        int re_mode;
        std::string payload;
        std::string common, legacy;  // expected afterwards; "<gone>": no legacy section
    } rows[] = {
        {"mode-1 RE stores both forms", 1,
         std::string(R"({"cap_devid":"dev-cap-1","webpasswd":")") + cap_pw + R"(","webpasswd256":")" + cap_pw256 + "\"}",
         cap_pw256, cap_pw},
        {"other RE stores the older form and drops legacy", 0,
         std::string(R"({"cap_devid":"dev-cap-1","webpasswd":")") + cap_pw + R"(","webpasswd256":")" + cap_pw256 + "\"}",
         cap_pw, "<gone>"},
        {"mode-1 RE without the newer form", 1,
         std::string(R"({"cap_devid":"dev-cap-1","webpasswd":")") + cap_pw + "\"}", cap_pw, "<gone>"},
        {"no password keys change nothing", 0, R"({"cap_devid":"dev-cap-1"})", re_pw, "re-legacy"},
        {"an empty password is no password", 0, R"({"cap_devid":"dev-cap-1","webpasswd":""})", re_pw, "re-legacy"},
        {"a password of another type is ignored", 0, R"({"cap_devid":"dev-cap-1","webpasswd":17})", re_pw,
         "re-legacy"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_mode(r.re_mode);
        // Account and bind are written anew for each row, so the values found afterwards come from
        // this row's query and not from the one before.
        set_account(re_pw, "re-legacy");
        root.write("/etc/config/bind", "config global 'info'\n\toption status '1'\n");
        outbox.clear();
        vn_handle_whc_quire(client.get(), r.payload.c_str());
        EXPECT_EQ(option("bind", "info", "remoteID"), "dev-cap-1");
        // Storing remoteID must leave the other options of the same section as they were.
        EXPECT_EQ(option("bind", "info", "status"), "1");
        EXPECT_EQ(option("account", "common", "admin"), r.common);
        if (r.legacy == "<gone>")
            EXPECT_FALSE(has_section("account", "legacy"));
        else
            EXPECT_EQ(option("account", "legacy", "admin"), r.legacy);
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_TRUE(answer()) << "always answers with the RE's state";
        // The handler may write the account file anew, and a new file could come with wider
        // permissions. The check runs for every row, also for those that change no password.
        struct stat st{};
        ASSERT_EQ(stat(root.path("/etc/config/account").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the password file stays owner-only";
    }
}

// What equals the stored value is not written: nothing is committed (not
// even a change someone else staged), and the files stay untouched.
TEST_F(Quire, EqualValuesCommitNothingAndNoPasswordNeither) {
    as_re();
    set_mode(0);
    // Saves a change without committing it. The option lang then works as a marker: it reaches
    // /etc/config/account only when somebody commits the package, so its absence from the file
    // proves that no commit took place.
    auto stage = [] {
        uci::context ctx;
        ASSERT_EQ(ctx.set("account", "common", "lang", "en"), 0);
        ASSERT_EQ(ctx.save("account"), 0);
    };
    set_account(cap_pw, "");
    stage();
    // The password sent is the one already stored, so the handler has nothing to write.
    vn_handle_whc_quire(client.get(), (std::string(R"({"webpasswd":")") + cap_pw + "\"}").c_str());
    EXPECT_EQ(root.read("/etc/config/account").find("lang"), std::string::npos) << "the package was committed";
    EXPECT_EQ(option("account", "common", "admin"), cap_pw);

    set_account(cap_pw, "");
    stage();
    vn_handle_whc_quire(client.get(), R"({"cap_devid":"d"})");
    EXPECT_EQ(root.read("/etc/config/account").find("lang"), std::string::npos) << "no password, no commit";

    // The device identifier of every query: written once.
    struct stat before, after;
    // The query before this one has already stored "d". Sending it again must leave the file
    // alone: an unchanged inode shows that it was not replaced by a new file, and the equal text
    // shows that it was not rewritten in place with other content.
    ASSERT_EQ(stat(root.path("/etc/config/bind").c_str(), &before), 0);
    const std::string bind = root.read("/etc/config/bind");
    vn_handle_whc_quire(client.get(), R"({"cap_devid":"d"})");
    ASSERT_EQ(stat(root.path("/etc/config/bind").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(root.read("/etc/config/bind"), bind);
    EXPECT_EQ(option("bind", "info", "remoteID"), "d");

    // A changed password is committed.
    vn_handle_whc_quire(client.get(), R"({"webpasswd":"New-Pw-77"})");
    // A commit covers the whole package, so the staged marker now lands in the file together with
    // the new password. This also confirms that the marker would have shown an unwanted commit
    // above.
    EXPECT_NE(root.read("/etc/config/account").find("lang"), std::string::npos);
    EXPECT_EQ(option("account", "common", "admin"), "New-Pw-77");
}

// What the query stores keeps the form of the CAP's own fields: longer
// texts or more than one line are logged by name and not stored.
TEST_F(Quire, ValuesOfAnotherFormAreNotStored) {
    as_re();
    set_mode(0);
    set_account("Own-Pw-1", "");
    log_capture log;
    // Each is one character over the limit: 49 fit for the identifier and 99 for the password, as
    // the last part of the test shows.
    const std::string long_devid(50, 'd'), long_pw(100, 'p');
    // In the second query the raw string keeps \n as a JSON escape, so the query itself is valid
    // and on one line; the line break appears only in the parsed values.
    for (const std::string &q : {R"({"cap_devid":")" + long_devid + R"(","webpasswd":")" + long_pw + R"("})",
                                 std::string(R"({"cap_devid":"a\nb","webpasswd":"x\ny"})")}) {
        vn_handle_whc_quire(client.get(), q.c_str());
        EXPECT_EQ(option("bind", "info", "remoteID"), "<none>") << q;
        EXPECT_EQ(option("account", "common", "admin"), "Own-Pw-1") << q;
    }
    // Two queries, each with both fields malformed, give one message per field and query. The
    // message names the field and leaves out its value.
    EXPECT_EQ(log.count(" cap_devid is not of its form, not stored"), 2u);
    EXPECT_EQ(log.count(" webpasswd is not of its form, not stored"), 2u);
    // The longest that fit.
    const std::string devid(49, 'd'), pw(99, 'p');
    vn_handle_whc_quire(client.get(), (R"({"cap_devid":")" + devid + R"(","webpasswd":")" + pw + R"("})").c_str());
    EXPECT_EQ(option("bind", "info", "remoteID"), devid);
    EXPECT_EQ(option("account", "common", "admin"), pw);
}

TEST_F(Quire, ReAnswersEvenWithoutUsableQuery) {
    as_re();
    // Two kinds of bad input. What does not parse to a JSON object, including a valid array or a
    // null pointer, is answered with the bare method and no payload. An object without a usable
    // cap_devid still gets the full state.
    struct row {
        const char *payload;
        bool answer_has_payload;
        const char *log;
    } rows[] = {
        {"not json", false, " fail, parse error"},
        {"[1,2]", false, " fail, parse error"},
        {nullptr, false, " fail, parse error"},
        {"{}", true, " no devid from cap find "},
        {R"({"cap_devid":5})", true, " no devid from cap find "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload ? r.payload : "null");
        outbox.clear();
        log_capture log;
        vn_handle_whc_quire(client.get(), r.payload);
        EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        ASSERT_EQ(outbox.size(), 1u);
        if (r.answer_has_payload)
            EXPECT_TRUE(answer());
        else
            EXPECT_EQ(outbox[0].payload, R"({"method":"quire_response"})");
    }
    // None of the rows may leave an identifier behind, not even the one where cap_devid is the
    // number 5.
    EXPECT_EQ(option("bind", "info", "remoteID"), "<none>");
}

TEST_F(Quire, AnswerDescribesTheRe) {
    as_re();
    set_devid("dev-re-1");
    // The low hex digit, 1, is expected as backhauls and the high one, 2, as backhauls_qa.
    root.write("/sim/data/metric", "33\n");  // 0x21
    struct row {
        int mesh_version;
        const char *bh, *bh_qa;
    } rows[] = {{1, "1", "2"}, {0, "1", "2"}, {2, "2", "123"}, {3, "2", "123"}};
    // Below mesh version 2 the values come from the metric; from version 2 on they come from
    // topomon_action.sh, which prints 2 and 1234, and the quality is cut to three characters.
    for (const row &r : rows) {
        SCOPED_TRACE(r.mesh_version);
        cfg.mesh_version = r.mesh_version;
        outbox.clear();
        // An empty object is the smallest query that is answered with a payload, and it changes no
        // settings.
        vn_handle_whc_quire(client.get(), "{}");
        msg::json_ptr a = answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(text(a.get(), "wanmac"), "02:56:4e:00:00:0a");
        EXPECT_EQ(text(a.get(), "backhauls"), r.bh);
        EXPECT_EQ(text(a.get(), "backhauls_qa"), r.bh_qa);
        EXPECT_EQ(text(a.get(), "locale"), "de_DE");
        EXPECT_EQ(text(a.get(), "devid"), "dev-re-1");
        // INITTED is sent as a flag: YES becomes "1", and NO, tested below, becomes "0".
        EXPECT_EQ(text(a.get(), "initted"), "1");
        EXPECT_EQ(text(a.get(), "return"), "success");
        EXPECT_EQ(text(a.get(), "ip"), "192.168.10.2");
    }

    // Not set up, no messaging package, a section without the locale, a
    // metric of 0.
    root.write("/etc/config/vessun", "config core 'common'\n\toption INITTED 'NO'\n");
    root.write("/etc/config/messaging", "");
    unlink(root.path("/etc/config/messaging").c_str());
    root.write("/sim/data/metric", "0\n");
    cfg.mesh_version = 1;
    outbox.clear();
    log_capture log;
    vn_handle_whc_quire(client.get(), "{}");
    msg::json_ptr a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(text(a.get(), "initted"), "0");
    EXPECT_EQ(text(a.get(), "devid"), "<none>");
    // Here the section exists but lacks the option, so the key is left out. When the whole section
    // is missing, at the end of this test, the key is present and empty.
    EXPECT_EQ(text(a.get(), "locale"), "<none>");
    EXPECT_EQ(text(a.get(), "backhauls"), "0");
    EXPECT_EQ(text(a.get(), "backhauls_qa"), "0");
    EXPECT_NE(log.text().find("jsonbuf len:{"), std::string::npos);

    // A missing vessun section: the locale is "".
    root.write("/etc/config/vessun", "config core 'other'\n");
    outbox.clear();
    vn_handle_whc_quire(client.get(), "{}");
    a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(text(a.get(), "locale"), "");
}

TEST_F(Quire, DispatchedOnReOnly) {
    as_re();
    const std::string msg = R"({"method":"whc_quire","payload":{"cap_devid":"dev-cap-9"}})";
    // Goes through the dispatcher, so the role decides whether the method is handled at all; the
    // tests above call the handler directly.
    mqtt_dispatch(app_features(), client.get(), msg.c_str(), static_cast<int>(msg.size()));
    EXPECT_EQ(option("bind", "info", "remoteID"), "dev-cap-9");
    ASSERT_EQ(outbox.size(), 1u);

    // The CAP takes answers, not queries.
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    outbox.clear();
    const std::string q = R"({"method":"whc_quire","payload":{"cap_devid":"other"}})";
    mqtt_dispatch(app_features(), client.get(), q.c_str(), static_cast<int>(q.size()));
    // The CAP neither answers the query nor stores its identifier: remoteID keeps the value from
    // the first message.
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(option("bind", "info", "remoteID"), "dev-cap-9");
    const std::string r = R"({"method":"quire_response","payload":"{\"ip\":\"192.168.10.9\"}"})";
    mqtt_dispatch(app_features(), client.get(), r.c_str(), static_cast<int>(r.size()));
    // The dispatcher hands over the content of the payload string. It is collected without the
    // envelope, as one line with a newline at its end.
    EXPECT_EQ(root.read("/tmp/vn_whc_quire"), "{\"ip\":\"192.168.10.9\"}\n");
}

TEST_F(Quire, PasswordsNeverReachLogsOrAnswers) {
    as_re();
    set_mode(1);
    set_account(re_pw, "re-legacy");
    const std::string msg = std::string(R"({"method":"whc_quire","payload":{"cap_devid":"d","webpasswd":")") + cap_pw +
                            R"(","webpasswd256":")" + cap_pw256 + "\"}}";
    log_capture log;
    mqtt_dispatch(app_features(), client.get(), msg.c_str(), static_cast<int>(msg.size()));
    // Shows that the passwords were really processed; without this, their absence from the output
    // below would prove nothing.
    EXPECT_EQ(option("account", "common", "admin"), cap_pw256);
    std::string seen = log.text();
    for (const sent &s : outbox)
        seen += s.payload;
    // The RE's former passwords are searched for too, since they are read and replaced while the
    // query is handled.
    for (const char *secret : {cap_pw, cap_pw256, re_pw, "re-legacy"})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
    // The log still names the option that was set, only not its value.
    EXPECT_NE(log.text().find(" set account.common.admin from cap"), std::string::npos);
}

// ---------------------------------------------------------------- the CAP side

// The collection lives in RAM: an answer far longer than any RE's is left
// out, and the file stops growing at its bound.
TEST_F(Quire, TheCollectionStaysBounded) {
    cfg.is_whc_cap = 1;
    log_capture log;
    const std::string huge = R"({"ip":"192.168.10.5","x":")" + std::string(1 << 20, 'x') + "\"}";
    for (int i = 0; i < 3; ++i)
        cap_whc_quire_response(huge.c_str());
    // With no answer accepted, the file is not even created.
    EXPECT_FALSE(root.exists("/tmp/vn_whc_quire"));
    EXPECT_EQ(log.count("answer of " + std::to_string(huge.size()) + " bytes not collected"), 3u);

    // Each answer is 4030 bytes, or 4031 with its newline. The bound of 262144 bytes holds 65 such
    // lines (262015 bytes), while all 100 would need 403100, so the limit is reached well before
    // the loop ends.
    const std::string answer = R"({"ip":"192.168.10.5","pad":")" + std::string(4000, 'p') + "\"}";
    for (int i = 0; i < 100; ++i)
        cap_whc_quire_response(answer.c_str());
    const size_t size = root.read("/tmp/vn_whc_quire").size();
    EXPECT_LE(size, 64u * 4096u);
    // An answer that does not fit must be dropped as a whole; a cut line would leave broken JSON
    // in the collection.
    EXPECT_EQ(size % (answer.size() + 1), 0u) << "only whole answers";
    EXPECT_GE(size / (answer.size() + 1), 64u);
    EXPECT_TRUE(log.wait_for("vn_whc_quire is full, answer not collected"));
}

TEST_F(Quire, CapCollectsAnswersAndKeepsBackhauls) {
    cfg.is_whc_cap = 1;
    // Entries 3 and 7 share an address, and the lower index has to win. Entry 5 has an address but
    // is not marked as used, and its old backhauls value of 9 must be replaced.
    strcpy(hws[3].ip, "192.168.10.5");
    hws[3].used = 1;
    strcpy(hws[7].ip, "192.168.10.5");  // a later duplicate is never chosen
    hws[7].used = 1;
    strcpy(hws[5].ip, "192.168.10.6");  // free entries count too
    hws[5].topo.backhauls = 9;

    // The rows build on each other. The fourth sends backhauls as a number, which is ignored, so
    // entry 3 keeps the 2 from the first row, while the text "x" for backhauls_qa gives 0. Answers
    // with an unknown, empty or missing ip, or that are not JSON, change no entry but are still
    // collected.
    struct row {
        std::string payload;
        int entry;  // -1: no entry changes
        int bh, bh_qa;
        std::string collected = "";  // the line it gives; "" for the payload itself
    } rows[] = {
        {R"({"ip":"192.168.10.5","backhauls":"2","backhauls_qa":"1"})", 3, 2, 1},
        {R"({"ip":"192.168.10.6","backhauls":"1"})", 5, 1, 0},
        {R"({"ip":"192.168.10.99","backhauls":"3"})", -1, 0, 0},
        {R"({"ip":"192.168.10.5","backhauls":4,"backhauls_qa":"x"})", 3, 2, 0},
        {R"({"backhauls":"3"})", -1, 0, 0},
        {R"({"ip":"","backhauls":"3"})", -1, 0, 0},
        {"garbage", -1, 0, 0},
        // Line breaks are JSON whitespace: the answer still counts, on one line.
        {"{\"ip\":\"192.168.10.5\",\n\"backhauls\":\"5\",\r\n\"backhauls_qa\":\"6\"}", 3, 5, 6,
         "{\"ip\":\"192.168.10.5\", \"backhauls\":\"5\",  \"backhauls_qa\":\"6\"}"},
        // Nor can an answer add a line of its own for another node.
        {"{\"ip\":\"x\"}\n{\"ip\":\"192.168.10.6\",\"initted\":\"1\"}", -1, 0, 0,
         "{\"ip\":\"x\"} {\"ip\":\"192.168.10.6\",\"initted\":\"1\"}"},
    };
    std::string expected_file;
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        // A copy of the whole table lets the loop below check byte by byte that only the expected
        // entry changed.
        hw_node before[hw_node_max];
        memcpy(before, hws, sizeof hws);
        log_capture log;
        cap_whc_quire_response(r.payload.c_str());
        // Grows with each row, since answers are appended. Each line break inside a payload
        // becomes one space, so \r\n gives two, and one answer stays one line.
        expected_file += (r.collected.empty() ? r.payload : r.collected) + "\n";
        EXPECT_EQ(root.read("/tmp/vn_whc_quire"), expected_file) << "every answer is collected";
        EXPECT_NE(log.text().find(" cap_whc_quire_response get in " + r.payload + "!"), std::string::npos);
        for (int i = 0; i < hw_node_max; ++i) {
            if (i == r.entry)
                continue;
            EXPECT_EQ(memcmp(&before[i], &hws[i], sizeof(hw_node)), 0) << "entry " << i;
        }
        if (r.entry >= 0) {
            EXPECT_EQ(hws[r.entry].topo.backhauls, r.bh);
            EXPECT_EQ(hws[r.entry].topo.backhauls_qa, r.bh_qa);
            EXPECT_NE(log.text().find("find entry: ip = " + std::string(hws[r.entry].ip) +
                                      ", index = " + std::to_string(r.entry)),
                      std::string::npos);
        }
    }
    // The collection is readable by its owner only, like the password file.
    struct stat st{};
    ASSERT_EQ(stat(root.path("/tmp/vn_whc_quire").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No payload: nothing to collect. An unwritable file is logged.
    cap_whc_quire_response(nullptr);
    EXPECT_EQ(root.read("/tmp/vn_whc_quire"), expected_file);
    unlink(root.path("/tmp/vn_whc_quire").c_str());
    // A directory in place of the file makes opening it for writing fail even for root, where a
    // permission bit would not.
    mkdir(root.path("/tmp/vn_whc_quire").c_str(), 0700);
    log_capture log;
    cap_whc_quire_response(R"({"ip":"192.168.10.5","backhauls":"7"})");
    EXPECT_NE(log.text().find("open file fail"), std::string::npos);
    // Updating the node table does not depend on the collection being written.
    EXPECT_EQ(hws[3].topo.backhauls, 7) << "the node table is still kept";
}

// ---------------------------------------------------------------- the loop

// Runs the loop (the push's timer, its worker) until pred holds or 15 s pass.
std::function<bool()> g_until;
// The polling lambda captures nothing, so the predicate is kept in g_until, where the lambda can
// reach it. The predicate is asked once more at the end, so running out of time gives false unless
// the condition holds by then.
bool run_loop_until(std::function<bool()> pred) {
    g_until = std::move(pred);
    test::loop_guard bound;
    test::poll_until poll([] { return g_until(); });
    loop::run();
    return g_until();
}

class QuireLoop : public Quire {
protected:
    void SetUp() override {
        Quire::SetUp();
        ASSERT_EQ(loop::init(), 0);
        ASSERT_EQ(worker_init(), 0);
        cfg.is_whc_cap = 1;
    }
    void TearDown() override {
        worker_done();
        timer_drop(quire_data);
        loop::done();
        Quire::TearDown();
    }
};

TEST_F(QuireLoop, OnlyTheCapHasTheLoop) {
    cfg.is_whc_cap = 0;
    cfg.is_whc_re = 1;
    EXPECT_EQ(quire_loop_init(client.get()), 0);
    EXPECT_FALSE(timer_made(quire_data));
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    EXPECT_EQ(quire_loop_init(client.get()), 0);
    ASSERT_TRUE(timer_made(quire_data));
    EXPECT_GT(loop::timer_remaining(&quire_data.timeout), 110000);
    EXPECT_FALSE(loop::timer_pending(&quire_data.fast_timeout));
}

TEST_F(QuireLoop, ExpiryQueriesRearmsAndStartsThePushScript) {
    struct row {
        int mesh_version;
        bool fast_requested;
        const char *call_log, *args;
    } rows[] = {
        {2, true, "/sim/calls/topomon_action.sh", "push cap\n"},
        {1, false, "/sim/calls/vnwhc_push.cron", "now\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mesh_version);
        cfg.mesh_version = r.mesh_version;
        ASSERT_EQ(quire_loop_init(client.get()), 0);
        if (r.fast_requested)
            quire_data.flags |= FAST_LOOP_REQUESTED;
        outbox.clear();
        quire_loop_cb(&quire_data.timeout);
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].topic, "RE/ALL");
        // Re-armed before the pause: the fast period (10 s) or the normal one (120 s).
        int64_t next = loop::timer_remaining(&quire_data.timeout);
        EXPECT_GE(next, 0);
        if (r.fast_requested)
            EXPECT_LE(next, 10000);
        else
            EXPECT_GT(next, 10000);
        EXPECT_EQ(quire_data.flags & FAST_LOOP_ON, r.fast_requested ? FAST_LOOP_ON : 0u);
        EXPECT_EQ(loop::timer_pending(&quire_data.fast_timeout), r.fast_requested);
        EXPECT_TRUE(run_loop_until([&] { return root.read(r.call_log) == r.args; })) << root.read(r.call_log);
    }

    log_capture log;
    quire_fast_loop_cb(&quire_data.fast_timeout);
    EXPECT_EQ(quire_data.flags & FAST_LOOP_ON, 0u);
    EXPECT_NE(log.text().find("leave\n"), std::string::npos);
}

TEST_F(QuireLoop, WithoutClientTheLoopStops) {
    ASSERT_EQ(quire_loop_init(client.get()), 0);
    loop::timer_cancel(&quire_data.timeout);
    quire_data.client = nullptr;
    quire_loop_cb(&quire_data.timeout);
    EXPECT_FALSE(loop::timer_pending(&quire_data.timeout));
    EXPECT_TRUE(outbox.empty());
    EXPECT_FALSE(root.exists("/sim/calls/topomon_action.sh"));
}

}  // namespace
