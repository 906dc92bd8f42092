// LED settings: the CAP's message and tags, the RE's decisions.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "base/msg.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature.h"
#include "platform/uci.h"
#include "sync/digest.h"
#include "sync/ozled_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "ubus/server.h"

namespace {

// The order matters: the payload is compared with it member by member, and expected() counts along
// it. The first nine, up to "event_button", are written with md5sum alone; the three timer
// settings also need md5sum_timer.
const std::vector<std::string> keys = {"action",  "R_value", "G_value",      "B_value",    "H_value",
                                       "S_value", "L_value", "status",       "event_button", "XLED_TIMER",
                                       "XLED_TIMER_OPEN", "XLED_TIMER_CLOSE"};

const char tag_a[] = "0123456789abcdef0123456789abcde";
const char tag_b[] = "fedcba9876543210fedcba987654321";

// ozled.settings.<option>, or "(none)".
std::string led_option(const std::string &option) {
    // A new context per call loads the package afresh, so the answer is what the file holds after
    // the code under test has run. A missing package, section and option all give the same
    // "(none)".
    uci::context ctx;
    const uci::package *pkg = ctx.load("ozled");
    const uci::section *s = pkg ? pkg->find("settings") : nullptr;
    const std::string *v = s ? s->get(option) : nullptr;
    return v ? *v : "(none)";
}

// Plays the CAP: messages that the code publishes end up in the outbox of cap, where sent() parses
// them. The member node is declared before cap, so it is built first and destroyed last.
class OzledSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 2;
    }
    void ozled(const std::string &text) { node.root().write("/etc/config/ozled", text); }
    msg::json_ptr sent(size_t i = 0) {
        if (cap.outbox().size() <= i)
            return nullptr;
        return msg::parse(cap.outbox()[i].payload.c_str());
    }
    // Only a string counts; a number gives "(none)" and not its digits. The result is a copy, so
    // it outlives the parsed message, which in the tag loop below is a temporary.
    static std::string member(json_object *o, const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_string)
                   ? json_object_get_string(v)
                   : "(none)";
    }

    mqtt_test::node node;
    sync_test::publish_capture cap;
};

TEST_F(OzledSend, SettingsInOrderWithOneFreshTagPair) {
    ozled("config ozled 'first'\n\toption action 'breath'\n\toption R_value '1'\n\toption status 'on'\n"
          "config other 'x'\n\toption G_value '9'\n"
          "config ozled 'settings'\n\toption R_value '2550'\n\toption H_value 'h-value-longer-than-15'\n"
          "\toption event_button 'toggle-all'\n\toption XLED_TIMER_CLOSE '23:00'\n");
    EXPECT_EQ(mqtt_publish_ozled_status(cap.client()), -1);

    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(cap.outbox()[0].qos, 0);
    msg::json_ptr env = sent();
    ASSERT_TRUE(env);
    EXPECT_EQ(member(env.get(), "method"), "ozled_status");
    json_object *payload = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(env.get(), "payload", &payload));
    ASSERT_TRUE(json_object_is_type(payload, json_type_object));

    // The last ozled section wins per setting, each cut to its size; a setting
    // that no section has travels empty; other section types do not count.
    std::vector<std::string> names, values;
    json_object_object_foreach(payload, k, v) {
        names.push_back(k);
        values.push_back(json_object_get_string(v));
    }
    EXPECT_EQ(names, keys);
    EXPECT_EQ(values, (std::vector<std::string>{"breath", "255", "", "", "h-value-longer-", "", "", "on", "toggle-",
                                                 "", "", "23:00"}));

    std::string tag = member(env.get(), "md5sum");
    EXPECT_EQ(tag.size(), 31u);
    EXPECT_EQ(member(env.get(), "md5sum_timer"), tag);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5_timer), tag);
    EXPECT_EQ(led_option("ozled_md5"), tag);
    EXPECT_EQ(led_option("ozled_md5_timer"), tag);
}

TEST_F(OzledSend, PublishesInARowNeverRepeatATag) {
    ozled("config ozled 'settings'\n\toption action 'on'\n");
    std::set<std::string> tags;
    const int publishes = 5;  // well within one second: the drawing is seeded by the second
    for (int i = 0; i < publishes; ++i) {
        ASSERT_EQ(mqtt_publish_ozled_status(cap.client()), -1);
        tags.insert(member(sent(size_t(i)).get(), "md5sum"));
    }
    EXPECT_EQ(tags.size(), size_t(publishes));
}

TEST_F(OzledSend, NothingSentAndNoNewTag) {
    struct {
        const char *name;
        bool cap, package, running;
        const char *log;
    } cases[] = {
        {"not a CAP", false, true, true, " publish /etc/config/ozled, ignore in NON-CAP mode!"},
        {"no ozled package", true, false, true, "Failed to load ozled config"},
        {"client not running", true, true, false, "is not running"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.clear();
        cfg.is_whc_cap = c.cap;
        copy_text(ozled_sync_state.ozled_md5, tag_a);
        ozled(c.package ? "config ozled 'settings'\n" : "config ozled 'settings\n");
        cap.client()->status = c.running ? MQTT_STATUS_RUNNING : MQTT_STATUS_IDLE;
        mqtt_test::log_capture log;
        EXPECT_EQ(mqtt_publish_ozled_status(cap.client()), -1);
        EXPECT_TRUE(cap.outbox().empty());
        EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_a);
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
    cap.client()->status = MQTT_STATUS_RUNNING;
}

TEST_F(OzledSend, RefusedPublishKeepsTheNewTags) {
    ozled("config ozled 'settings'\n");
    copy_text(ozled_sync_state.ozled_md5, tag_a);
    cap.set_rc(MOSQ_ERR_NO_CONN);
    mqtt_test::log_capture log;
    EXPECT_EQ(mqtt_publish_ozled_status(cap.client()), 0);
    EXPECT_NE(log.text().find("Unable to send message: "), std::string::npos);
    EXPECT_NE(std::string(ozled_sync_state.ozled_md5), tag_a);
    EXPECT_EQ(led_option("ozled_md5"), std::string(ozled_sync_state.ozled_md5));
}

TEST_F(OzledSend, BusMethodPublishes) {
    ozled("config ozled 'settings'\n");
    EXPECT_EQ(vn_handle_ozled_status_changed(bus_call{cap.client()}), 0);
    EXPECT_EQ(cap.outbox().size(), 1u);
}

// The RE side, as messages arrive through the dispatcher.
class OzledReceive : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        node.root().write("/etc/config/ozled", "config ozled 'settings'\n\toption action 'old'\n\toption ozled_md5 '" +
                                                   std::string(tag_a) + "'\n\toption ozled_md5_timer '" + tag_a + "'\n");
        copy_text(ozled_sync_state.ozled_md5, tag_a);
        copy_text(ozled_sync_state.ozled_md5_timer, tag_a);
        node.root().script("/sbin/ozled_ctrl.lua", test::sysroot::recorder("ozled_ctrl"));
    }
    // The settings as the CAP sends them: value "v<i>" for key i, without the
    // keys in `missing`.
    static msg::json_ptr settings(const std::set<std::string> &missing = {}) {
        msg::json_ptr o(json_object_new_object());
        for (size_t i = 0; i < keys.size(); ++i)
            if (!missing.count(keys[i]))
                json_object_object_add(o.get(), keys[i].c_str(), json_object_new_string(("v" + std::to_string(i)).c_str()));
        return o;
    }
    void deliver(msg::json_ptr payload, const char *tag, const char *timer_tag) {
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("ozled_status"));
        if (payload)
            json_object_object_add(env.get(), "payload", payload.release());
        if (tag)
            json_object_object_add(env.get(), "md5sum", json_object_new_string(tag));
        if (timer_tag)
            json_object_object_add(env.get(), "md5sum_timer", json_object_new_string(timer_tag));
        const char *data = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
        mqtt_dispatch(app_features(), nullptr, data, static_cast<int>(strlen(data)));
        ASSERT_TRUE(env_.run_until_idle());
    }
    std::string tool_calls() { return node.root().calls("ozled_ctrl"); }
    std::vector<std::string> written() const {
        std::vector<std::string> v;
        for (const std::string &k : keys)
            v.push_back(led_option(k));
        return v;
    }
    // The first `present` settings as sent, the rest as before.
    static std::vector<std::string> expected(size_t present) {
        std::vector<std::string> v;
        for (size_t i = 0; i < keys.size(); ++i)
            v.push_back(i < present ? "v" + std::to_string(i) : (i == 0 ? "old" : "(none)"));
        return v;
    }

    mqtt_test::node node;
    sync_test::worker_env env_;
};

TEST_F(OzledReceive, NewTagsWriteAllSettingsKeepTheTagsAndApply) {
    deliver(settings(), tag_b, tag_b);
    EXPECT_EQ(written(), expected(12));
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_b);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5_timer), tag_b);
    EXPECT_EQ(led_option("ozled_md5"), tag_b);
    EXPECT_EQ(led_option("ozled_md5_timer"), tag_b);
    EXPECT_EQ(tool_calls(), "apply\n");
}

TEST_F(OzledReceive, OneDifferingTagIsEnough) {
    deliver(settings(), tag_a, tag_b);
    EXPECT_EQ(written(), expected(12));
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5_timer), tag_b);
    EXPECT_EQ(tool_calls(), "apply\n");
}

TEST_F(OzledReceive, EqualTagsChangeNothing) {
    const std::string before = node.root().read("/etc/config/ozled");
    deliver(settings(), tag_a, tag_a);
    deliver(settings(), tag_a, nullptr);
    EXPECT_EQ(node.root().read("/etc/config/ozled"), before);
    EXPECT_EQ(tool_calls(), "");

    // Only the first 32 characters count.
    const std::string long_tag = std::string(tag_b) + "0";
    copy_text(ozled_sync_state.ozled_md5, long_tag);
    copy_text(ozled_sync_state.ozled_md5_timer, long_tag);
    deliver(settings(), (long_tag + "1").c_str(), (long_tag + "2").c_str());
    EXPECT_EQ(node.root().read("/etc/config/ozled"), before);
    EXPECT_EQ(tool_calls(), "");
}

TEST_F(OzledReceive, NoLedConfigurationIgnoresTheMessage) {
    ::unlink(node.root().path("/etc/config/ozled").c_str());
    deliver(settings(), tag_b, tag_b);
    EXPECT_FALSE(node.root().exists("/etc/config/ozled"));
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_a);
    EXPECT_EQ(tool_calls(), "");
}

// A value longer than its option or with a line break is logged and left
// out; the others are written and the tags taken.
TEST_F(OzledReceive, ValuesOfAnotherFormAreLeftOut) {
    msg::json_ptr p = settings();
    json_object_object_add(p.get(), "R_value", json_object_new_string("2550"));
    json_object_object_add(p.get(), "action", json_object_new_string("on\nconfig x"));
    json_object_object_add(p.get(), "status", json_object_new_string(std::string(40000, '1').c_str()));
    mqtt_test::log_capture log;
    deliver(std::move(p), tag_b, tag_b);
    std::vector<std::string> want = expected(12);
    want[0] = "old";
    want[1] = "(none)";
    want[7] = "(none)";
    EXPECT_EQ(written(), want);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_b);
    for (const char *key : {"action", "R_value", "status"})
        EXPECT_EQ(log.count(std::string("ozled ") + key + " value is not of its form, left out"), 1u) << key;
}

TEST_F(OzledReceive, PartialPayloadWritesUpToTheGapAndKeepsTheTags) {
    mqtt_test::log_capture log;
    deliver(settings({"S_value", "status"}), tag_b, tag_b);
    EXPECT_EQ(written(), expected(5));  // "action" to "H_value"
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_a);
    EXPECT_EQ(led_option("ozled_md5"), tag_a);
    EXPECT_EQ(tool_calls(), "");
    EXPECT_NE(log.text().find("ozled cfg parse param failed\n"), std::string::npos);
}

// A package whose settings cannot be written (no section "settings"): the
// tags are taken all the same, so the node reports them and the controller
// does not send new ones after every description.
TEST_F(OzledReceive, UnwritableSettingsStillTakeTheTags) {
    node.root().write("/etc/config/ozled", "config ozled 'led'\n");
    mqtt_test::log_capture log;
    deliver(settings(), tag_b, tag_b);
    EXPECT_NE(log.text().find("ozled cfg write of action failed\n"), std::string::npos);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_b);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5_timer), tag_b);
    EXPECT_EQ(tool_calls(), "apply\n");
    deliver(settings(), tag_b, tag_b);
    EXPECT_EQ(tool_calls(), "apply\n") << "the same tags again change nothing";
}

TEST_F(OzledReceive, SettingOfAnotherTypeCountsAsMissing) {
    msg::json_ptr p = settings();
    // A number is not turned into text: the write stops at entry 1, so just action is new.
    json_object_object_add(p.get(), "R_value", json_object_new_int(255));
    deliver(std::move(p), tag_b, tag_b);
    EXPECT_EQ(written(), expected(1));
    EXPECT_EQ(tool_calls(), "");
}

TEST_F(OzledReceive, WithoutTimerTagOnlyTheFirstNineAndTheTagInMemory) {
    deliver(settings(), tag_b, nullptr);
    EXPECT_EQ(written(), expected(9));
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_b);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5_timer), tag_a);
    EXPECT_EQ(led_option("ozled_md5"), tag_a);
    EXPECT_EQ(tool_calls(), "apply\n");
}

TEST_F(OzledReceive, PayloadThatIsNoObjectWritesNothing) {
    const std::string before = node.root().read("/etc/config/ozled");
    mqtt_test::log_capture log;
    deliver(nullptr, tag_b, tag_b);
    deliver(msg::json_ptr(json_object_new_string("not settings")), tag_b, tag_b);
    EXPECT_EQ(log.count("blobmsg_parse error"), 2u);
    EXPECT_EQ(node.root().read("/etc/config/ozled"), before);
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag_a);
    EXPECT_EQ(tool_calls(), "");
}

TEST_F(OzledReceive, SentSettingsArriveAsSent) {
    // The CAP's message, taken from the publish seam, applied by the RE.
    mqtt_test::reset_log_and_cfg();
    cfg.is_whc_cap = 1;
    node.root().write("/etc/config/ozled", "config ozled 'settings'\n\toption action 'rainbow'\n\toption B_value '7'\n");
    std::string message;
    {
        sync_test::publish_capture cap;
        ASSERT_EQ(mqtt_publish_ozled_status(cap.client()), -1);
        ASSERT_EQ(cap.outbox().size(), 1u);
        message = cap.outbox()[0].payload;
    }
    const std::string tag = std::string(ozled_sync_state.ozled_md5);
    mqtt_test::reset_as_re();
    cfg.mesh_version = 2;
    node.root().write("/etc/config/ozled", "config ozled 'settings'\n\toption action 'old'\n");
    mqtt_dispatch(app_features(), nullptr, message.c_str(), static_cast<int>(message.size()));
    ASSERT_TRUE(env_.run_until_idle());
    EXPECT_EQ(led_option("action"), "rainbow");
    EXPECT_EQ(led_option("B_value"), "7");
    EXPECT_EQ(led_option("R_value"), "(none)");  // sent empty
    EXPECT_EQ(std::string(ozled_sync_state.ozled_md5), tag);
    EXPECT_EQ(led_option("ozled_md5_timer"), tag);
    EXPECT_EQ(tool_calls(), "apply\n");
}

// The tags a node holds from its start: read from ozled.settings, each cut
// to 32 characters, "FAKE_MD5SUM" where one is missing; a package that
// cannot be read leaves them as they were.
TEST(OzledTags, ReadAtStartFromTheSettings) {
    const std::string long_tag = std::string(tag_a) + "f" + "ffff";
    struct row {
        const char *name;
        std::string package;
        bool fails;
        const char *tag, *timer_tag;
        std::vector<std::string> logged;
    };
    const row rows[] = {
        {"both", "config settings 'settings'\n\toption ozled_md5 '" + std::string(tag_a) +
                     "'\n\toption ozled_md5_timer '" + tag_b + "'\n",
         false, tag_a, tag_b,
         {std::string("config_get get ozled_md5:") + tag_a + "\n",
          std::string("config_get get ozled_md5_timer:") + tag_b + "\n"}},
        {"cut_and_missing", "config settings 'settings'\n\toption ozled_md5 '" + long_tag + "'\n", false,
         "0123456789abcdef0123456789abcdef", "FAKE_MD5SUM",
         {"config_get get ozled_md5:0123456789abcdef0123456789abcdef\n",
          "config_get failed, set ozled_md5_timer to FAKE_MD5SUM\n"}},
        {"no_settings_section", "config other 'other'\n\toption ozled_md5 'x'\n", false, "FAKE_MD5SUM", "FAKE_MD5SUM",
         {"config_get failed, set ozled_md5 to FAKE_MD5SUM\n"}},
        {"unreadable", "config wrong 'x'\n\toption broken 'no end\n", true, "kept", "kept",
         {"):Failed to load ozled config\n", "get xled md5sum error\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mqtt_test::reset_log_and_cfg();
        mqtt_test::node node;
        node.root().write("/etc/config/ozled", r.package);
        copy_text(ozled_sync_state.ozled_md5, "kept");
        copy_text(ozled_sync_state.ozled_md5_timer, "kept");
        mqtt_test::log_capture log;
        ozled_sync_feature.prepare(feature_context{});
        EXPECT_STREQ(ozled_sync_state.ozled_md5, r.tag);
        EXPECT_STREQ(ozled_sync_state.ozled_md5_timer, r.timer_tag);
        for (const std::string &line : r.logged)
            EXPECT_EQ(log.count(line), 1u) << line;
        EXPECT_EQ(log.count("get xled md5sum error"), r.fails ? 1u : 0u);
        EXPECT_EQ(config_get_xled_md5() != 0, r.fails);
    }
}

}  // namespace
