// Backhaul whitelist: the CAP's text, the RE's script call and rollback.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "sync/backhaul_sync.h"
#include "sync/digest.h"
#include "sync/wifi_sync.h"
#include "ubus/server.h"
#include "core/timers.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

using args_t = std::vector<std::string>;

// Returns one UCI list line per address, each indented like an option. UCI attaches such lines to
// the section opened last, so the result has to follow its wifi-iface section directly. An empty
// vector gives an empty string, which leaves the section without a maclist.
std::string list_option(const std::vector<std::string> &macs) {
    std::string s;
    for (const std::string &m : macs)
        s += "\tlist maclist '" + m + "'\n";
    return s;
}

std::string many_macs(int n, std::vector<std::string> *macs) {
    for (int i = 0; i < n; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        macs->push_back(mac);
    }
    return list_option(*macs);
}

class BackhaulSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        // Maps each band to its own interface, so a test can tell from the published values which
        // option was looked up. Tests that need a missing or broken mapping write the file again.
        misc("config backhauls 'backhauls'\n\toption backhaul_5g_ap_iface 'wl2'\n\toption backhaul_2g_ap_iface 'wl3'\n");
    }
    void misc(const std::string &text) { node.root().write("/etc/config/misc", text); }
    void wireless(const std::string &text) { node.root().write("/etc/config/wireless", text, 0600); }
    std::string sent_text() { return cap.only_payload("backhaul_access"); }

    // Declared before cap, so the simulated root outlives the captured client on teardown.
    mqtt_test::node node;
    sync_test::publish_capture cap;
};

// Each case writes a wireless config, publishes once and compares the inner payload text exactly,
// so key order, escaping and separators are all fixed here.
TEST_F(BackhaulSend, TextOfTheBackhaulApFilter) {
    // Left open on purpose: it has no macfilter, and a case appends options that UCI then adds to
    // this section. Used bare, it is the AP without a filter.
    const std::string ap = "config wifi-iface 'bh'\n\toption ifname 'wl2'\n";
    // A decoy on another interface, with a filter and an address of its own. It stands ahead of
    // the backhaul AP, so a walk that took the first filter it met would publish deny and the 0a
    // address.
    const std::string other = "config wifi-iface 'fh'\n\toption ifname 'wl0'\n\toption macfilter 'deny'\n" +
                              list_option({"0a:0a:0a:0a:0a:0a"});
    // The keys keep their 5g names whatever band is in use: in the 2g case the filter of wl3 is
    // sent as policy_5g and list_5g. A section that matches by ifname but has no macfilter stops
    // the search with an empty pair, while one whose maclist is a plain option is skipped and the
    // search goes on.
    struct {
        const char *name;
        std::string band, wireless, want;
    } cases[] = {
        {"allow with two MACs, one separator, none trailing", "5g",
         other + ap + "\toption macfilter 'allow'\n" + list_option({"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02"}),
         R"({"policy_5g":"allow","list_5g":"aa:aa:aa:aa:aa:01;aa:aa:aa:aa:aa:02"})"},
        {"an eight-character mode travels whole", "5g", ap + "\toption macfilter 'disabled'\n" + list_option({"aa"}),
         R"({"policy_5g":"disabled","list_5g":"aa"})"},
        {"a longer mode keeps eight characters", "5g", ap + "\toption macfilter 'disabled2'\n",
         R"({"policy_5g":"disabled","list_5g":""})"},
        {"no band printed means 5g", "", ap + "\toption macfilter 'deny'\n" + list_option({"bb"}),
         R"({"policy_5g":"deny","list_5g":"bb"})"},
        {"the 2g band names the 2g option", "2g",
         ap + "\toption macfilter 'deny'\n" + list_option({"bb"}) +
             "config wifi-iface 'bh2'\n\toption ifname 'wl3'\n\toption macfilter 'allow'\n" + list_option({"cc"}),
         R"({"policy_5g":"allow","list_5g":"cc"})"},
        {"the AP without macfilter ends the walk", "5g",
         ap + "config wifi-iface 'again'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n" + list_option({"cc"}),
         R"({"policy_5g":"","list_5g":""})"},
        {"a single maclist value is passed over", "5g",
         ap + "\toption macfilter 'deny'\n\toption maclist 'dd'\n" +
             "config wifi-iface 'again'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n" + list_option({"ee"}),
         R"({"policy_5g":"allow","list_5g":"ee"})"},
        {"quotes in a value stay inside the string", "5g",
         ap + "\toption macfilter 'allow'\n" + list_option({"a\",\"x\":\"y"}),
         R"({"policy_5g":"allow","list_5g":"a\",\"x\":\"y"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node.set_band(c.band);
        wireless(c.wireless);
        // The size check below expects exactly one message, so those of earlier cases have to go
        // first.
        cap.clear();
        // A null address means every RE, hence the topic RE/ALL. The next test passes an address
        // and gets a topic for that RE alone.
        EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 1);
        EXPECT_EQ(sent_text(), c.want);
        ASSERT_EQ(cap.outbox().size(), 1u);
        EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
        EXPECT_EQ(cap.outbox()[0].qos, 0);
    }
}

// With no 5g interface named there is nothing to match, yet a message still goes out with both
// values empty. The section without an ifname must not count as a match, or its allow and aa would
// show up in the text.
TEST_F(BackhaulSend, NoInterfaceOptionGivesEmptyPair) {
    misc("config backhauls 'backhauls'\n\toption backhaul_2g_ap_iface 'wl3'\n");
    wireless("config wifi-iface 'x'\n\toption macfilter 'allow'\n" + list_option({"aa"}));
    EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), "192.168.10.7"), 1);
    EXPECT_EQ(sent_text(), R"({"policy_5g":"","list_5g":""})");
    EXPECT_EQ(cap.outbox()[0].topic, "RE/192.168.10.7");
}

// Forty addresses of 17 characters with 39 separators make 719 characters, more than the 511
// allowed for the whole text. The JSON around the list takes 37 with the mode disabled, so at most
// 26 addresses (467 characters) fit.
TEST_F(BackhaulSend, LongListsEndAtAWholeAddressAndStayJson) {
    std::vector<std::string> macs;
    wireless("config wifi-iface 'bh'\n\toption ifname 'wl2'\n\toption macfilter 'disabled'\n" + many_macs(40, &macs));
    ASSERT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    // The payload member is a string that itself holds JSON, so it is unpacked in two steps: first
    // the text out of the envelope, then the members out of that text.
    std::string text = sync_test::json_string_member(cap.outbox()[0].payload, "payload");
    EXPECT_LE(text.size(), 511u);
    std::string list = sync_test::json_string_member(text, "list_5g");
    ASSERT_FALSE(list.empty()) << text;
    EXPECT_EQ(sync_test::json_string_member(text, "policy_5g"), "disabled");
    // A prefix of the configured list, cut between two addresses.
    std::string all;
    for (const std::string &m : macs)
        all += m + ";";
    // The added separator is what proves a whole last address. A list cut inside one, such as
    // ...:00:0, would be followed by a semicolon here but by another digit in all, and the
    // comparison would fail.
    EXPECT_EQ(all.compare(0, list.size() + 1, list + ";"), 0) << list;
    // The full list is one shorter than all, which ends in a separator. Being strictly below that
    // shows that the list really was cut.
    EXPECT_LT(list.size(), all.size() - 1);
}

// Goes through the failures in the order the publish meets them: misc config, wireless config, the
// send itself, and a client that is not connected. Each step first repairs what the previous one
// broke, so only one cause is active at a time.
TEST_F(BackhaulSend, FailuresSendNothing) {
    wireless("config wifi-iface 'bh'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n");
    {
        mqtt_test::log_capture log;
        // The missing closing quote makes the UCI text unparsable. The wireless file is valid at
        // this point, so the log line can only come from misc.
        misc("config backhauls 'backhauls\n");
        EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find("Failed to load misc config"), std::string::npos);
    }
    {
        mqtt_test::log_capture log;
        misc("config backhauls 'backhauls'\n\toption backhaul_5g_ap_iface 'wl2'\n");
        wireless("config wifi-iface 'bh\n");
        EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find("Failed to load wireless config"), std::string::npos);
    }
    EXPECT_TRUE(cap.outbox().empty());

    wireless("config wifi-iface 'bh'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n");
    {
        mqtt_test::log_capture log;
        cap.set_rc(MOSQ_ERR_NO_CONN);
        EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find("Unable to send message: "), std::string::npos);
    }
    // Limits the last emptiness check to the attempt on the disconnected client.
    cap.clear();
    cap.set_rc(MOSQ_ERR_SUCCESS);
    cap.client()->connected = 0;
    EXPECT_EQ(mqtt_publish_backhaul_whitelist(cap.client(), nullptr), 0);
    EXPECT_TRUE(cap.outbox().empty());
}

TEST_F(BackhaulSend, PushTimerSendsTheWhitelistFirst) {
    wireless("config wifi-iface 'bh'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n" + list_option({"aa"}));
    sync_test::worker_env env;
    cfg.mesh_version = 1;
    sync_data_init(cap.client());
    sync_data_cb(nullptr);
    ASSERT_FALSE(cap.outbox().empty());
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "method"), "backhaul_access");
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "payload"), R"({"policy_5g":"allow","list_5g":"aa"})");
    timer_drop(sync_data);
}

// The RE side, through the dispatcher as a message arrives.
class BackhaulReceive : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        sync_test::record_workers();
        node.root().script("/sbin/vnwhc_backhaul_maclist_reload.sh",
                           "[ -e \"$VN_SYSROOT/sim/fail/reload\" ] && exit 1\nexit 0\n");
        // The RE's own whitelist, which a rollback digests (both spellings of
        // the interface option name the same AP).
        node.root().write("/etc/config/misc", "config backhauls 'backhauls'\n\toption backhaul '5g'\n"
                                              "\toption backhual_5g_ap_iface 'wl2'\n\toption backhaul_5g_ap_iface 'wl2'\n");
        node.root().write("/etc/config/wireless",
                          "config wifi-iface 'bh'\n\toption ifname 'wl2'\n\toption macfilter 'allow'\n" +
                              list_option({"aa:aa:aa:aa:aa:01"}),
                          0600);
    }
    void deliver(const std::string &payload_json) {
        std::string data = R"({"method":"backhaul_access","payload":)" + payload_json + "}";
        mqtt_dispatch(app_features(), nullptr, data.c_str(), static_cast<int>(data.size()));
    }
    static std::string quoted(const std::string &text) {
        msg::json_ptr s(json_object_new_string(text.c_str()));
        return json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PLAIN);
    }
    args_t script_call(const args_t &values) {
        args_t a = {"/bin/sh",
                    node.root().path("/sbin/vnwhc_backhaul_maclist_reload.sh")};
        a.insert(a.end(), values.begin(), values.end());
        return a;
    }

    mqtt_test::node node;
    sync_test::worker_env env;
};

TEST_F(BackhaulReceive, ValuesBecomeScriptArguments) {
    struct {
        const char *name;
        std::string payload;
        args_t values;
    } cases[] = {
        {"5g pair", R"({"policy_5g":"allow","list_5g":"aa;bb"})", {"aa;bb", "allow"}},
        {"both pairs", R"({"list_2g":"cc","policy_2g":"deny","policy_5g":"allow","list_5g":"aa"})",
         {"aa", "allow", "cc", "deny"}},
        {"half a 2g pair is left out", R"({"policy_5g":"disabled","list_5g":"","list_2g":"cc"})",
         {"", "disabled"}},
        {"a 2g value of another type is left out", R"({"policy_5g":"allow","list_5g":"aa","policy_2g":1,"list_2g":"cc"})",
         {"aa", "allow"}},
        {"shell text stays one plain argument", R"({"policy_5g":"a b; touch $VN_SYSROOT/x","list_5g":"$(id)`id`"})",
         {"$(id)`id`", "a b; touch $VN_SYSROOT/x"}},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deliver(quoted(c.payload));
        ASSERT_TRUE(env.run_until_idle());
        auto calls = sync_test::worker_calls();
        ASSERT_EQ(calls.size(), ++n);
        EXPECT_EQ(calls.back(), script_call(c.values));
        char want[33];
        doMd5(c.payload.c_str(), want);
        EXPECT_STREQ(backhaul_sync_state.backhaul_md5, want);
    }
    EXPECT_FALSE(node.root().exists("/x"));
}

TEST_F(BackhaulReceive, BadInputRunsNothing) {
    struct {
        const char *name;
        std::string payload_json, log;
    } cases[] = {
        {"no list_5g", quoted(R"({"policy_5g":"allow"})"), "re_whc_backhaul_access out"},
        {"no policy_5g", quoted(R"({"list_5g":"aa","policy_2g":"allow","list_2g":"bb"})"), "re_whc_backhaul_access out"},
        {"number instead of text", quoted(R"({"policy_5g":1,"list_5g":"aa"})"), "re_whc_backhaul_access out"},
        {"not JSON", quoted("policy_5g=allow"), "re_whc_backhaul_access out"},
        {"an array", quoted(R"(["allow","aa"])"), "re_whc_backhaul_access out"},
        {"a JSON object instead of its text", R"({"policy_5g":"allow"})", "re_whc_backhaul_access out"},
        {"no payload", "null", "re_whc_backhaul_access out"},
        {"oversized", quoted(R"({"policy_5g":"allow","list_5g":")" + std::string(8200, 'a') + "\"}"),
         "re_whc_backhaul_access payload too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::log_capture log;
        deliver(c.payload_json);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    EXPECT_TRUE(sync_test::worker_calls().empty());
}

TEST_F(BackhaulReceive, FailedScriptRollsTheDigestBack) {
    char own[33];
    doMd5(R"({"policy_5g":"allow","list_5g":"aa:aa:aa:aa:aa:01"})", own);
    const std::string payload = R"({"policy_5g":"deny","list_5g":"bb"})";
    char received[33];
    doMd5(payload.c_str(), received);

    deliver(quoted(payload));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_STREQ(backhaul_sync_state.backhaul_md5, received);

    node.root().write("/sim/fail/reload", "");
    mqtt_test::log_capture log;
    deliver(quoted(payload));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_NE(log.text().find("vnwhc_backhaul_maclist_reload.sh execute failed(ret = 256), rollback md5"),
              std::string::npos);
    EXPECT_STREQ(backhaul_sync_state.backhaul_md5, own);
}

TEST_F(BackhaulReceive, DigestOfThePayloadOnlyFromMeshVersion2) {
    cfg.mesh_version = 1;
    strcpy(backhaul_sync_state.backhaul_md5, "kept");
    deliver(quoted(R"({"policy_5g":"allow","list_5g":"aa"})"));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_STREQ(backhaul_sync_state.backhaul_md5, "kept");
    EXPECT_EQ(sync_test::worker_calls().size(), 1u);
}

TEST_F(BackhaulReceive, NoFreeWorker) {
    std::vector<worker *> taken;
    while (worker *w = worker_get())
        taken.push_back(w);
    mqtt_test::log_capture log;
    deliver(quoted(R"({"policy_5g":"allow","list_5g":"aa"})"));
    EXPECT_NE(log.text().find("tbus worker_get() error"), std::string::npos);
    for (worker *w : taken)
        worker_put(w);
    EXPECT_TRUE(sync_test::worker_calls().empty());
}

}  // namespace
