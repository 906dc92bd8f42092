// Wi-Fi access-control sync: reading and sending the CAP's rules, the RE's
// import and its digest.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "sync/digest.h"
#include "sync/wifictl_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "ubus/server.h"

namespace {

// The access-control tool of a node: its rules live in /t/rules; md5sum is
// the MD5 of exactly what getConfig prints; /t/fail makes an import fail.
constexpr char tool[] = R"(local t = os.getenv("VN_SYSROOT") .. "/t/"
local function read(name)
  local f = io.open(t .. name, "rb")
  if not f then return nil end
  local s = f:read("a")
  f:close()
  return s
end
local log = io.open(t .. "calls", "ab")
log:write(arg[1], "\n")
log:close()
if arg[1] == "getEntryNum" then
  io.write(read("entries") or "0", "\n")
elseif arg[1] == "getConfig" then
  io.write(read("rules") or "")
elseif arg[1] == "md5sum" then
  local p = io.popen("md5sum < '" .. t .. "rules'")
  io.write(p:read("a"))
  p:close()
elseif arg[1] == "syncCtlConfig" then
  if read("fail") then os.exit(1) end
  local f = io.open(t .. "rules", "wb")
  f:write(arg[2])
  f:close()
end
)";

// The buffer holds the 32 hex digits of an MD5 and the terminating zero, so 33 bytes are the least
// that will do.
std::string full_md5(const std::string &text) {
    char out[33];
    doFullMd5(text.c_str(), out);
    return out;
}

// Shared base of the sending and the receiving side. Both read a node's rules through the tool
// above, so a test sets up the files under /t and then compares the digest in wifictl_sync_state
// with an MD5 taken here.
class Wifictl : public ::testing::Test {
protected:
    void SetUp() override {
        node.root().write("/sbin/WifiAccessCtl.lua", tool);
        set_rules("{\"rules\":[]}", 1);
    }
    // The tool prints the two files independently and does not derive the count from the text. A
    // test can therefore pair any rules with any count, even -1.
    void set_rules(const std::string &rules, long entries) {
        node.root().write("/t/rules", rules);
        node.root().write("/t/entries", std::to_string(entries));
    }
    // An import overwrites this same file, so after a delivery this shows what was stored, and
    // after a failed one what was kept.
    std::string rules() { return node.root().read("/t/rules"); }
    // The tool appends one line per run with its subcommand, and set_rules does not clear the
    // file. Within a test the lines add up over all cases.
    std::string tool_calls() { return node.root().read("/t/calls"); }

    mqtt_test::node node;
};

class WifictlSend : public Wifictl {
protected:
    // The base installs the tool first. The CAP flag comes after the reset of cfg, so that the
    // reset cannot undo it.
    void SetUp() override {
        Wifictl::SetUp();
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
    }
    sync_test::publish_capture cap;
};

// The entry count bounds what is sent: (N + 1) x 64 bytes including the terminator. With 2 entries
// that is 192, so the 126 characters of the first case go out whole. With 0 entries it is 64, so
// 63 of the 100 characters go out.
TEST_F(WifictlSend, RulesGoOutAndTheDigestFollowsThem) {
    const std::string r100(100, 'r');
    struct {
        const char *name;
        std::string rules;
        long entries;
        std::string want;
    } cases[] = {
        {"rules within (N + 1) x 64", "{\"mac\":\"aa\",\"time\":\"a b\"}\n" + r100, 2,
         "{\"mac\":\"aa\",\"time\":\"a b\"}\n" + r100},
        {"no entries: 63 characters at most", r100, 0, r100.substr(0, 63)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_rules(c.rules, c.entries);
        cap.clear();
        mqtt_test::log_capture log;
        EXPECT_EQ(mqtt_publish_wifictl_info(cap.client(), "192.168.10.7"), 1);
        EXPECT_EQ(cap.only_payload("wifictl_sync"), c.want);
        EXPECT_EQ(cap.outbox()[0].topic, "RE/192.168.10.7");
        EXPECT_EQ(cap.outbox()[0].qos, 0);
        // The tool takes the digest over its whole rules file, so it covers all 100 characters
        // even in the case where only 63 were sent.
        EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5(c.rules));
        std::string length = std::to_string((c.entries + 1) * 64);
        EXPECT_NE(log.text().find("entryNum = " + std::to_string(c.entries) + " length = " + length + "!"),
                  std::string::npos);
        EXPECT_NE(log.text().find("free jsonbuf!"), std::string::npos);
    }
    cap.clear();
    // Without an address the rules go to the topic that all REs share, instead of to one node's
    // topic.
    EXPECT_EQ(mqtt_publish_wifictl_info(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
}

// Each case must stop before the digest is touched. In the long one, 3000 entries allow 3001 x 64
// = 192064 bytes, so the count does not shorten the 140000 characters and the limit of 131071 is
// what refuses them.
TEST_F(WifictlSend, NothingGoesOutWhenTheRulesCannotBeRead) {
    struct {
        const char *name;
        std::string rules;
        long entries;
        bool cap;
        std::string log;
    } cases[] = {
        {"negative entry count", "{}", -1, true, " mqtt_publish_wifictl_info length invalid!"},
        {"an RE", "{}", 1, false, " publish wifictl info, ignore in NON-CAP mode!"},
        {"rules too long for one argument", std::string(140000, 'r'), 3000, true,
         " mqtt_publish_wifictl_info rules longer than 131071 characters, not sent!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_rules(c.rules, c.entries);
        cfg.is_whc_cap = c.cap;
        // A marker that no MD5 can equal: if it is still there after the call, the digest was
        // neither recomputed nor cleared.
        strcpy(wifictl_sync_state.wifictl_md5, "kept");
        mqtt_test::log_capture log;
        EXPECT_EQ(mqtt_publish_wifictl_info(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_STREQ(wifictl_sync_state.wifictl_md5, "kept");
        // Because the calls file grows over the loop, this also covers the cases before the
        // current one.
        EXPECT_EQ(tool_calls().find("md5sum"), std::string::npos);
    }
    EXPECT_TRUE(cap.outbox().empty());
}

// The digest is taken before the connection matters, so it is current even when the call returns 0
// for a client that is not connected.
TEST_F(WifictlSend, DigestIsTakenEvenWhenNothingCanBeSent) {
    set_rules("{\"rules\":[1]}", 1);
    cap.client()->connected = 0;
    EXPECT_EQ(mqtt_publish_wifictl_info(cap.client(), nullptr), 0);
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5("{\"rules\":[1]}"));
    // Connected again, so that the next failure comes from the publish call's own result and not
    // from the connection check.
    cap.client()->connected = 1;

    mqtt_test::log_capture log;
    cap.set_rc(MOSQ_ERR_NO_CONN);
    EXPECT_EQ(mqtt_publish_wifictl_info(cap.client(), nullptr), 0);
    EXPECT_NE(log.text().find("Unable to send message: "), std::string::npos);
}

// The bus method returns 0 in both halves, also when the entry count is unusable. A failure shows
// only in the log, under the method's own name, and in the empty outbox.
TEST_F(WifictlSend, BusMethodRelaysToEveryRe) {
    set_rules("{\"rules\":[2]}", 1);
    EXPECT_EQ(cap_handle_sync_wifictl_config(bus_call{cap.client()}), 0);
    EXPECT_EQ(cap.only_payload("wifictl_sync"), "{\"rules\":[2]}");
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5("{\"rules\":[2]}"));

    cap.clear();
    set_rules("{}", -1);
    mqtt_test::log_capture log;
    EXPECT_EQ(cap_handle_sync_wifictl_config(bus_call{cap.client()}), 0);
    EXPECT_NE(log.text().find(" cap_handle_sync_wifictl_config length invalid!"), std::string::npos);
    EXPECT_TRUE(cap.outbox().empty());
}

// The RE side, through the dispatcher as a message arrives.
class WifictlReceive : public Wifictl {
protected:
    // Mesh version 2 makes the RE take the payload's digest on arrival; a test that needs the
    // other behaviour lowers it. Workers are recorded so that their argument lists can be
    // compared.
    void SetUp() override {
        Wifictl::SetUp();
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        sync_test::record_workers();
    }
    // The serialised text belongs to the JSON object, so env has to live until the dispatcher has
    // returned.
    void deliver(const std::string &payload) {
        msg::json_ptr env = mqtt_envelope_text(payload);
        const char *data = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
        mqtt_dispatch(app_features(), nullptr, data, static_cast<int>(strlen(data)));
    }
    // Adding a member hands the new string over to the object, so releasing the envelope frees all
    // of it.
    static msg::json_ptr mqtt_envelope_text(const std::string &payload) {
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("wifictl_sync"));
        json_object_object_add(env.get(), "payload", json_object_new_string(payload.c_str()));
        return env;
    }
    // The rules are a single argument of the worker, unquoted and unsplit, exactly as they
    // arrived.
    std::vector<std::string> import_call(const std::string &text) {
        return {"/usr/bin/lua",
                node.root().path("/sbin/WifiAccessCtl.lua"), "syncCtlConfig", text};
    }

    sync_test::worker_env env;
};

// The rules contain a space, quotes, a line break and shell syntax. They must reach the tool as
// one argument and land in its file byte for byte, or the RE's digest would differ from the
// sender's.
TEST_F(WifictlReceive, ImportedRulesMatchTheSendersDigest) {
    const std::string text = "{\"rules\":[{\"name\":\"a b\",\"cmd\":\"$(touch x); `id`\"}]}\nline 2";
    mqtt_test::log_capture log;
    deliver(text);
    // This is logged on arrival, before the worker has run: the digest is that of the payload, not
    // yet of the stored rules.
    EXPECT_NE(log.text().find(" re_wifictl_sync!wifictl_md5=" + full_md5(text)), std::string::npos);
    ASSERT_TRUE(env.run_until_idle());
    auto calls = sync_test::worker_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], import_call(text));
    EXPECT_EQ(rules(), text);
    // Once the worker is done the digest is read afresh from the tool, and matches because the
    // import stored the same text.
    EXPECT_TRUE(log.wait_for("wifictl_sync_task_complete -> init_wifictl_md5"));
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5(text));
    EXPECT_FALSE(node.root().exists("/x"));
}

TEST_F(WifictlReceive, FailedImportReportsTheOwnRules) {
    // An empty file is enough, since the tool only asks whether it could be read, and an empty
    // string counts as true in Lua.
    node.root().write("/t/fail", "");
    const std::string own = rules();
    deliver("{\"rules\":[3]}");
    // Until the import ends the node already reports the digest of the new rules; the failure then
    // puts back the digest of the rules it really has.
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5("{\"rules\":[3]}"));
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(sync_test::worker_calls().size(), 1u);
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5(own));
}

TEST_F(WifictlReceive, BadInputRunsNothing) {
    struct {
        const char *name;
        std::string data, log;
    } cases[] = {
        {"no payload", R"({"method":"wifictl_sync"})", " re_wifictl_sync data null!"},
        {"null payload", R"({"method":"wifictl_sync","payload":null})", " re_wifictl_sync data null!"},
        {"oversized", "", " re_wifictl_sync rules longer than 131071 characters, ignored!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::log_capture log;
        // Empty data marks the oversized case: 131072 characters, one more than the longest text
        // accepted.
        if (c.data.empty())
            deliver(std::string(131072, 'r'));
        else
            mqtt_dispatch(app_features(), nullptr, c.data.c_str(), static_cast<int>(c.data.size()));
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text().substr(0, 2000);
        EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5(rules())) << "the node reports its own rules again";
    }
    EXPECT_TRUE(sync_test::worker_calls().empty());
}

// With mesh version 1 the old digest stays in place on arrival. The import runs all the same, and
// its completion sets the digest from the stored rules.
TEST_F(WifictlReceive, DigestOfThePayloadOnlyFromMeshVersion2) {
    cfg.mesh_version = 1;
    strcpy(wifictl_sync_state.wifictl_md5, "kept");
    mqtt_test::log_capture log;
    deliver("{\"rules\":[4]}");
    EXPECT_NE(log.text().find(" re_wifictl_sync!wifictl_md5=kept"), std::string::npos);
    ASSERT_TRUE(env.run_until_idle());
    EXPECT_EQ(wifictl_sync_state.wifictl_md5, full_md5("{\"rules\":[4]}"));
}

}  // namespace
