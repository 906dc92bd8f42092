// Access-list sync: the CAP's "access" text, the RE's decision whether its
// MAC filters differ, the rewrite, the reload worker and its rollback.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "platform/uci.h"
#include "sync/access_sync.h"
#include "sync/digest.h"
#include "sync/section_text.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// A, B and C are list entries the tests send. X stands only in lists the sync must leave alone, so
// finding it there unchanged proves they were not rewritten.
const std::string A = "aa:aa:aa:aa:aa:01", B = "aa:aa:aa:aa:aa:02", C = "aa:aa:aa:aa:aa:03",
                  X = "0c:0c:0c:0c:0c:0c";

struct iface {
    std::string section, ifname, mode, filter;  // filter "": no macfilter option
    std::vector<std::string> macs;
};

// Builds the UCI text for the given interfaces. An empty filter writes no macfilter option at all,
// which is not the same text as 'disabled', and an empty macs writes no maclist.
std::string wireless_text(const std::vector<iface> &ifaces) {
    std::string t;
    for (const iface &i : ifaces) {
        t += "config wifi-iface '" + i.section + "'\n\toption ifname '" + i.ifname + "'\n\toption mode '" + i.mode +
             "'\n";
        if (!i.filter.empty())
            t += "\toption macfilter '" + i.filter + "'\n";
        for (const std::string &m : i.macs)
            t += "\tlist maclist '" + m + "'\n";
        t += "\n";
    }
    return t;
}

// "filter|mac,mac" of a section as UCI now holds it ("-" for no filter).
std::string state(const std::string &section) {
    // A context of its own in each call, so the state is loaded anew after a rewrite or rollback.
    // "missing" covers both a package that does not load and a section that is not there.
    uci::context ctx;
    const uci::package *p = ctx.load("wireless");
    const uci::section *s = p ? p->find(section) : nullptr;
    if (!s)
        return "missing";
    const std::string *filter = s->get("macfilter");
    // Two addresses under deny give "deny|aa:aa:aa:aa:aa:01,aa:aa:aa:aa:aa:02"; a filter without a
    // list gives "disabled|".
    std::string out = (filter ? *filter : "-") + "|";
    if (const uci::option *o = s->find("maclist"))
        for (size_t i = 0; i < o->values.size(); ++i)
            out += (i ? "," : "") + o->values[i];
    return out;
}

std::string md5_of(const std::string &text) {
    // 32 hex digits and the terminating zero.
    char out[33] = {};
    doMd5(text.c_str(), out);
    return out;
}

class AccessRe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        cfg.mesh_guest = 1;
        strcpy(cfg.ifname_5G, "wl0");
        strcpy(cfg.ifname_2G, "wl1");
        strcpy(cfg.ifname_guest_2G, "wl14");
        strcpy(cfg.wifi5_bk_5G, "wl16");
        sync_test::record_workers();
        root().script("/sbin/vnwhc_maclist_reload.sh",
                      "exit $(cat \"$VN_SYSROOT/sim/data/rc\" 2>/dev/null || echo 0)");
        root().write("/etc/config/devicelist", "config devicelist 'settings'\n");
        wireless(initial);
    }
    test::sysroot &root() { return node.root(); }
    void wireless(const std::vector<iface> &ifaces) { root().write("/etc/config/wireless", wireless_text(ifaces), 0600); }
    // Hands the payload to the RE as the dispatcher does; the number of
    // reloads it caused.
    size_t receive(const std::string &payload) {
        size_t before = sync_test::worker_calls().size();
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("access"));
        json_object_object_add(env.get(), "payload", json_object_new_string(payload.c_str()));
        std::string text = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
        mqtt_dispatch(app_features(), nullptr, text.c_str(), int(text.size()));
        EXPECT_TRUE(workers.run_until_idle());
        return sync_test::worker_calls().size() - before;
    }
    static std::string payload(int policy, const std::string &list) {
        return "{\"policy\":" + std::to_string(policy) + ",\"list\":\"" + list + "\"}";
    }

    // Main radios and a guest interface with a deny list; a backhaul client
    // (mode sta) and an interface of no configured name with lists of their own.
    const std::vector<iface> initial = {
        {"wl0", "wl0", "ap", "deny", {A, B}},    {"wl1", "wl1", "ap", "deny", {A, B}},
        {"guest", "wl14", "ap", "deny", {A, B}}, {"bh_sta", "wl16", "sta", "allow", {X}},
        {"other", "wl9", "ap", "allow", {X}},
    };
    mqtt_test::node node;
    sync_test::worker_env workers;
};

// Policy 1 is allow, 2 is deny and 0 is disabled. Lists are compared as sets with their counts:
// B;A equals A;B, but A;A differs from A;B although both have two entries. Under allow the guest
// interface is set to disabled with no list.
TEST_F(AccessRe, RewritesAndReloadsOnlyOnARealDifference) {
    struct {
        const char *name;
        std::string payload;
        size_t reloads;
        std::string main, guest;  // state of wl0 and wl1, of the guest interface
    } cases[] = {
        {"the same list in another order", payload(2, B + ";" + A), 0, "deny|" + A + "," + B, "deny|" + A + "," + B},
        {"a trailing separator is no address", payload(2, A + ";" + B + ";"), 0, "deny|" + A + "," + B,
         "deny|" + A + "," + B},
        {"one address more", payload(2, A + ";" + B + ";" + C), 1, "deny|" + A + "," + B + "," + C,
         "deny|" + A + "," + B + "," + C},
        {"a repeated address does not stand for another", payload(2, A + ";" + A), 1, "deny|" + A + "," + A,
         "deny|" + A + "," + A},
        {"allow: the guest interface gets no allow list", payload(1, A + ";" + B), 1, "allow|" + A + "," + B,
         "disabled|"},
        {"no policy: disabled, the list still written", payload(0, A + ";" + B), 1, "disabled|" + A + "," + B,
         "disabled|" + A + "," + B},
        {"shorter than one address: no list", payload(2, "aa:aa"), 1, "deny|", "deny|"},
    };
    for (const auto &c : cases) {
        // Every case starts from the same lists, since the one before may have rewritten them.
        wireless(initial);
        EXPECT_EQ(receive(c.payload), c.reloads) << c.name;
        EXPECT_EQ(state("wl0"), c.main) << c.name;
        EXPECT_EQ(state("wl1"), c.main) << c.name;
        EXPECT_EQ(state("guest"), c.guest) << c.name;
        EXPECT_EQ(state("bh_sta"), "allow|" + X) << c.name;
        EXPECT_EQ(state("other"), "allow|" + X) << c.name;
        // What was written is what the next message is compared with.
        EXPECT_EQ(receive(c.payload), 0u) << c.name << " (again)";
    }
}

TEST_F(AccessRe, ReloadRunsWithATimeLimit) {
    ASSERT_EQ(receive(payload(2, C)), 1u);
    EXPECT_EQ(sync_test::worker_calls().back(),
              (std::vector<std::string>{"/bin/sh", root().path("/sbin/vnwhc_maclist_reload.sh")}));
    EXPECT_EQ(sync_test::worker_limits().back(), 40u);
}

// The guest interface keeps its deny list with A and B while the main radio takes the new policy;
// a difference there must not be touched as long as mesh_guest is 0.
TEST_F(AccessRe, GuestInterfacesAreLeftAloneWhileTheMeshGuestIsOff) {
    cfg.mesh_guest = 0;
    ASSERT_EQ(receive(payload(1, C)), 1u);
    EXPECT_EQ(state("wl0"), "allow|" + C);
    EXPECT_EQ(state("guest"), "deny|" + A + "," + B);
}

TEST_F(AccessRe, MissingFilterCountsAsDisabled) {
    // One radio has no macfilter option and the other says 'disabled'. Policy 0 with an empty list
    // must match both, or the RE would rewrite and reload for nothing.
    wireless({{"wl0", "wl0", "ap", "", {}}, {"wl1", "wl1", "ap", "disabled", {}}});
    EXPECT_EQ(receive(payload(0, "")), 0u);
    // The list stays empty, so the policy alone makes the difference.
    EXPECT_EQ(receive(payload(2, "")), 1u);
    EXPECT_EQ(state("wl0"), "deny|");
}

// A failed reload puts the lists back as they were, so the RE reports their
// digest, not the CAP's, and the CAP's next send rewrites and reloads again.
TEST_F(AccessRe, DigestReceivedThenRolledBackWhenTheReloadFails) {
    const std::string sent = payload(2, C);
    ASSERT_EQ(receive(sent), 1u);
    EXPECT_EQ(std::string(access_sync_state.access_md5), md5_of(sent));
    root().write("/sim/data/rc", "1");
    const std::string next = payload(1, A);
    ASSERT_EQ(receive(next), 1u);
    EXPECT_EQ(state("wl0"), "deny|" + C);
    EXPECT_EQ(state("guest"), "deny|" + C);
    std::string own;
    ASSERT_TRUE(build_access_text(&own, true));
    EXPECT_EQ(own, sent);
    EXPECT_EQ(std::string(access_sync_state.access_md5), md5_of(sent));
    EXPECT_NE(std::string(access_sync_state.access_md5), md5_of(next));

    root().write("/sim/data/rc", "0");
    ASSERT_EQ(receive(next), 1u);
    EXPECT_EQ(state("wl0"), "allow|" + A);
    EXPECT_EQ(std::string(access_sync_state.access_md5), md5_of(next));
}

// Only addresses of the MAC form reach UCI; anything else is logged.
TEST_F(AccessRe, ItemsThatAreNoMacAreLeftOut) {
    mqtt_test::log_capture log;
    const std::string upper = "AA:BB:CC:DD:EE:0F";
    // Two of the five items are addresses. The last is one character too long and must be dropped
    // whole, not cut to a valid address. Upper case is accepted and stored as it came.
    ASSERT_EQ(receive(payload(2, A + ";not-a-mac-address;" + upper + ";zz:zz:zz:zz:zz:zz;aa:aa:aa:aa:aa:011")), 1u);
    EXPECT_EQ(state("wl0"), "deny|" + A + "," + upper);
    EXPECT_NE(log.text().find("maclist item not-a-mac-address is no MAC address, left out"), std::string::npos);
    EXPECT_NE(log.text().find("maclist item zz:zz:zz:zz:zz:zz is no MAC address"), std::string::npos);
}

// Longer than any access text the CAP builds: refused unparsed, and the RE
// keeps reporting the digest of its own lists.
TEST_F(AccessRe, AListLongerThanTheCapSendsIsRefused) {
    const std::string own_before = root().read("/etc/config/wireless");
    std::string own;
    ASSERT_TRUE(build_access_text(&own, true));
    std::string list;
    while (list.size() < 8192)
        list += A + ";";
    const std::string sent = payload(2, list);
    mqtt_test::log_capture log;
    EXPECT_EQ(receive(sent), 0u);
    EXPECT_EQ(root().read("/etc/config/wireless"), own_before);
    EXPECT_EQ(std::string(access_sync_state.access_md5), md5_of(own));
    EXPECT_NE(log.text().find("re_whc_access payload too long (" + std::to_string(sent.size()) + "), ignored"),
              std::string::npos);
}

// Level and auth go into devicelist, apart from the comparison of the lists: with equal lists they
// are still written, and no reload follows.
TEST_F(AccessRe, LevelAndAuthWrittenEvenWhenTheListsAgree) {
    EXPECT_EQ(receive(R"({"policy":2,"list":")" + A + ";" + B + R"(","level":3,"auth":1})"), 0u);
    EXPECT_EQ(test::run("uci get devicelist.settings.level").out, "3\n");
    EXPECT_EQ(test::run("uci get devicelist.settings.auth").out, "1\n");
}

// In turn: no policy, no list, a policy that is a string instead of a number, and text that is no
// JSON.
TEST_F(AccessRe, IncompleteOrMalformedMessagesChangeNothing) {
    const std::string before = root().read("/etc/config/wireless");
    for (const std::string &p : {std::string(R"({"list":")" + C + R"(","level":3})"),
                                 std::string(R"({"policy":2,"level":3})"),
                                 std::string(R"({"policy":"2","list":")" + C + R"("})"), std::string("not json")}) {
        EXPECT_EQ(receive(p), 0u) << p;
        EXPECT_EQ(root().read("/etc/config/wireless"), before) << p;
    }
    // uci exits with 1 for an option that does not exist. The first two messages carry a level, so
    // this shows that an incomplete message is dropped as a whole and not applied in part.
    EXPECT_EQ(test::run("uci -q get devicelist.settings.level").exit_code, 1);
}

TEST_F(AccessRe, UnreadableWirelessChangesNothing) {
    // The quote is never closed, so UCI cannot parse the file. checkMacList() then reports no
    // difference, and the RE neither rewrites nor reloads on the basis of lists it could not read.
    root().write("/etc/config/wireless", "config wifi-iface 'wl0\n", 0600);
    EXPECT_FALSE(checkMacList(2, C.c_str()));
    EXPECT_EQ(receive(payload(2, C)), 0u);
}

// A CAP whose two radios hold the same deny list. devicelist has auth but no level, and the text
// expected below accordingly has no level.
class AccessSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 2;
        node.root().write("/etc/config/wireless",
                          wireless_text({{"wl0", "wl0", "ap", "deny", {A, B}}, {"wl1", "wl1", "ap", "deny", {A, B}}}),
                          0600);
        node.root().write("/etc/config/devicelist", "config devicelist 'settings'\n\toption auth '1'\n");
    }
    mqtt_test::node node;
    sync_test::publish_capture cap;
};

// An address gives the topic "RE/<address>" and a null one "RE/ALL". The same configuration is
// sent twice, and only the mesh version decides whether auth is in the text.
TEST_F(AccessSend, TheAccessTextWithAuthOnlyFromMeshVersionTwo) {
    mqtt_test::log_capture log;
    EXPECT_EQ(mqtt_publish_access(cap.client(), "192.168.10.7"), 1);
    cfg.mesh_version = 1;
    EXPECT_EQ(mqtt_publish_access(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 2u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "payload"),
              R"({"policy":2,"list":")" + A + ";" + B + R"(","auth":1})");
    EXPECT_EQ(cap.outbox()[1].topic, "RE/ALL");
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[1].payload, "payload"),
              R"({"policy":2,"list":")" + A + ";" + B + R"("})");
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "method"), "access");
    // The logged length is that of the complete message with its envelope, not of the access text
    // inside it.
    EXPECT_NE(log.text().find("jsonbuf len: " + std::to_string(cap.outbox()[0].payload.size())), std::string::npos);
}

// Each step breaks one thing. devicelist is repaired before the null client is tried, so the
// second 0 is due to the client alone; then wireless is broken while devicelist and client are
// good.
TEST_F(AccessSend, NothingSentWithoutItsPackagesOrClient) {
    node.root().write("/etc/config/devicelist", "config devicelist 'settings\n");
    EXPECT_EQ(mqtt_publish_access(cap.client(), nullptr), 0);
    node.root().write("/etc/config/devicelist", "config devicelist 'settings'\n");
    EXPECT_EQ(mqtt_publish_access(nullptr, nullptr), 0);
    node.root().write("/etc/config/wireless", "config wifi-iface 'wl0\n", 0600);
    EXPECT_EQ(mqtt_publish_access(cap.client(), nullptr), 0);
    EXPECT_TRUE(cap.outbox().empty());
}

// The same broken devicelist that stops the send at mesh version 2 does not matter at version 1,
// where the text takes nothing from it.
TEST_F(AccessSend, AnOlderMeshNeedsNoDeviceList) {
    cfg.mesh_version = 1;
    node.root().write("/etc/config/devicelist", "config devicelist 'settings\n");
    EXPECT_EQ(mqtt_publish_access(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(sync_test::json_string_member(cap.outbox()[0].payload, "payload"),
              R"({"policy":2,"list":")" + A + ";" + B + R"("})");
}

}  // namespace
