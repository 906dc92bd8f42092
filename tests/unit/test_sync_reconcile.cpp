// The CAP's handling of descriptions: the node table, the sections sent to
// an RE whose digests differ, channel and topology decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/features.h"
#include "base/msg.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "config/topo_table.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature_hub.h"
#include "mqtt/publish.h"
#include "radio/cap_state.h"
#include "sync/access_sync.h"
#include "sync/description_reconcile.h"
#include "sync/digest.h"
#include "sync/ozled_sync.h"
#include "sync/section_snapshot.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "sync/wifictl_sync.h"
#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/sysroot.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "ubus/status_object.h"
#include "ubus/status_record.h"

namespace {

using mqtt_test::log_capture;

constexpr char re_ip[] = "192.168.10.2";
// What the mesh_cmd stub prints for "syncbuf". SetUp writes it with a newline, while the digest is
// taken over the text without it, as AcCapTurnsOnApBackhaulForANonApRe shows with its own text.
constexpr char syncbuf[] = R"({"ssid_2g":"Home","pswd_2g":"Secret-Pw-1","ch_5g":"36"})";

// Digests the CAP holds for the sections it does not compute in these tests.
constexpr char smart_md5[] = "5ba0a1f1c2d3e4f5a6b7c8d9e0f1a2b3";
// Like the timer digest below, this has 31 characters, the length SetUp also asserts for the
// computed digests, while smart_md5 and wifictl_md5 have 32.
constexpr char ozled_md5[] = "0d3a2b1c4e5f60718293a4b5c6d7e8f";
constexpr char ozled_timer_md5[] = "9f8e7d6c5b4a39281706f5e4d3c2b1a";
constexpr char wifictl_md5[] = "c0ffee00c0ffee00c0ffee00c0ffee00";

// The methods sent to topic, in order.
std::vector<std::string> methods_to(const sync_test::publish_capture &pub, const std::string &topic) {
    // Messages to other topics are skipped, so an empty result does not prove silence; tests add
    // sent_count() where nothing else may go out.
    std::vector<std::string> out;
    for (const sync_test::sent &s : pub.outbox())
        if (s.topic == topic)
            out.push_back(sync_test::json_string_member(s.payload, "method"));
    return out;
}

// Firmware stubs: the CAP's channels come from data files, every call is recorded.
constexpr char channel_stub[] = R"(echo "$1" >> "$VN_SYSROOT/sim/calls/vnwhc_channel.sh"
f="$VN_SYSROOT/sim/data/${1#get_}"
[ -r "$f" ] && cat "$f" || echo 0
)";
// Each call adds one line with all its arguments, so a repeated whitelisting would show as a
// second line.
constexpr char whitelist_stub[] = R"(echo "$*" >> "$VN_SYSROOT/sim/calls/add_re_to_white_macfilter.sh")";
// The file is read at each call, so a test can change the CAP's settings by rewriting
// /sim/data/syncbuf.
constexpr char mesh_cmd_stub[] = R"([ "$1" = syncbuf ] && cat "$VN_SYSROOT/sim/data/syncbuf")";

constexpr char wireless[] = R"(config wifi-iface 'wl0'
	option ifname 'wl0'
	option mode 'ap'
	option macfilter 'deny'
	list maclist '02:00:00:00:00:01'
)";

// One description as a set of raw JSON members; starts in step with the CAP.
class des {
public:
    explicit des(const std::string &ip = re_ip) {
        m_ = {{"ip", "\"" + ip + "\""},
              {"mesh_version", "2"},
              {"topo_version", "5"},
              {"chan_2g", "6"},
              {"chan_5g", "36"},
              {"chan_5g_nbh", "149"},
              {"wifi_md5", quoted(wifi_sync_state.wifi_md5)},
              {"access_md5", quoted(access_sync_state.access_md5)},
              {"backhaul_md5", "\"b\""},
              {"smart_md5", quoted(smart_md5)},
              {"ozled_md5", quoted(ozled_md5)},
              {"ozled_md5_timer", quoted(ozled_timer_md5)},
              {"wifictl_md5", quoted(wifictl_md5)},
              {"feature", "1"},
              {"backhauls", "1"},
              {"backhauls_qa", "2"},
              {"sn", "\"SN0001\""}};
    }
    des &set(const std::string &key, const std::string &raw) {
        m_[key] = raw;
        return *this;
    }
    des &drop(const std::string &key) {
        m_.erase(key);
        return *this;
    }
    std::string text() const {
        std::string t = "{";
        for (const auto &[k, v] : m_)
            t += (t.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
        return t + "}";
    }
    static std::string quoted(const std::string &s) { return "\"" + s + "\""; }

private:
    std::map<std::string, std::string> m_;
};

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        cfg.mesh_version = 2;
        cfg.product = 2;
        cfg.bhap_enable = 1;
        mesh_topo.topo_version = 5;
        strcpy(cfg.lan_ip, "192.168.10.1");
        root.script("/sbin/vnwhc_channel.sh", channel_stub);
        root.script("/sbin/add_re_to_white_macfilter.sh", whitelist_stub);
        root.script("/usr/bin/mesh_cmd", mesh_cmd_stub);
        root.write("/sim/data/syncbuf", std::string(syncbuf) + "\n");
        root.write("/sim/calls/.keep", "");
        root.write("/tmp/log/.keep", "");
        set_channel("chan_5g", "36");
        set_channel("chan_5g_nbh", "149");
        root.write("/etc/config/wireless", wireless, 0600);
        root.write("/etc/config/devicelist", "config settings 'settings'\n\toption auth '1'\n");
        root.write("/etc/config/vessun", "config core 'common'\n\toption bhap_enable '0'\n");
        root.write("/etc/config/ozled", "config ozled 'settings'\n");
        init_wifi_md5();
        init_access_md5();
        strcpy(smart_sync_state.smart_md5, smart_md5);
        strcpy(ozled_sync_state.ozled_md5, ozled_md5);
        strcpy(ozled_sync_state.ozled_md5_timer, ozled_timer_md5);
        strcpy(wifictl_sync_state.wifictl_md5, wifictl_md5);
        ASSERT_EQ(strlen(wifi_sync_state.wifi_md5), 31u);
        ASSERT_EQ(strlen(access_sync_state.access_md5), 31u);
        memset(hws, 0, sizeof hws);
        hw_channel_index = -1;
    }
    // A change of the CAP's own radio settings, which it then reads again.
    void set_channel(const std::string &what, const std::string &value) {
        root.write("/sim/data/" + what, value + "\n");
        cap_state_invalidate();
    }
    std::string calls(const std::string &tool) const { return root.calls(tool); }
    int run(const des &d, des_result *r = nullptr) { return cap_whc_des(client, d.text().c_str(), r); }
    int used_entries() const {
        int n = 0;
        for (const hw_node &e : hws)
            n += e.used;
        return n;
    }

    // The "::" picks the free function above; without it the name would find this member, which
    // takes one argument.
    std::vector<std::string> methods_to(const std::string &topic) const { return ::methods_to(pub, topic); }
    size_t sent_count() const { return pub.outbox().size(); }

    test::sysroot root;
    // Members are built in the order they are declared, so root has to stay above this line, just
    // as pub has to stay above client.
    test::path_prefix path_{{root.path("/usr/bin"), test::uci_dir()}};
    sync_test::publish_capture pub;
    mqtt_client *client = pub.client();
};

TEST_F(Reconcile, RejectedDescriptionsChangeNothing) {
    struct row {
        const char *payload;
        const char *log;
    };
    // Three stages of refusal: text that is no JSON object, an object without a string "ip", and
    // an address that does not convert. The last group covers an octet above 255, three octets
    // instead of four, and a leading zero in "010".
    const row rows[] = {
        {nullptr, "des_policy blobmsg_parse error, msg=null"},
        {"not json", "des_policy blobmsg_parse error, msg=not json"},
        {"[1,2]", "des_policy blobmsg_parse error, msg=[1,2]"},
        {R"({"mesh_version":2})", "Parse failed:no ip"},
        {R"({"ip":17})", "Parse failed:no ip"},
        {R"({"ip":"192.168.10.256","mesh_version":0})", "inet_pton error, ip=192.168.10.256"},
        {R"({"ip":"192.168.10","mesh_version":0})", "inet_pton error, ip=192.168.10"},
        {R"({"ip":"192.168.010.2","mesh_version":0})", "inet_pton error, ip=192.168.010.2"},
    };
    // Each row gets a fresh log capture, so the count of 1 belongs to that row alone.
    for (const row &c : rows) {
        SCOPED_TRACE(c.payload ? c.payload : "null");
        log_capture log;
        EXPECT_EQ(cap_whc_des(client, c.payload, nullptr), -1);
        EXPECT_EQ(log.count(c.log), 1u) << log.text();
    }
    // Checked after the loop, so one look covers all the rows: no entry, no message and no
    // whitelisting from any of them.
    EXPECT_EQ(used_entries(), 0);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(calls("add_re_to_white_macfilter.sh"), "");
}

TEST_F(Reconcile, FirstDescriptionWithoutMeshVersionGetsWifiAndWhitelist) {
    log_capture log;
    des_result r;
    // Differing digests are not looked at: the RE does not speak them.
    ASSERT_EQ(run(des().drop("mesh_version").set("access_md5", "\"other\""), &r), 0);
    EXPECT_EQ(log.count("Parse failed:no mesh_version"), 1u);
    EXPECT_EQ(log.count("192.168.10.2 is new wifi-son device, sync ota config"), 1u);
    EXPECT_TRUE(r.is_new);
    // An ASSERT, because the checks below read hws[0] and mean nothing if the entry went
    // elsewhere.
    ASSERT_EQ(r.index, 0);
    EXPECT_EQ(hws[0].used, 1);
    EXPECT_STREQ(hws[0].ip, re_ip);
    EXPECT_EQ(hws[0].mesh_version, 0u);
    EXPECT_EQ(hws[0].topo.first_entry, 255);
    // The description carries chan_5g_nbh 149, and that counts as a second 5 GHz band even here,
    // where the RE's digests are ignored.
    EXPECT_EQ(hws[0].topo.has_5gh, 1u);
    EXPECT_EQ(hws[0].topo_version, 0u);  // not taken from an RE without digests
    // The description says 36, but the channel steps are not reached for this RE. That is also why
    // the channel stub is not called and no reference file appears below.
    EXPECT_EQ(hws[0].chan_5g, 0);
    EXPECT_NE(strstr(hws[0].description, "\"sn\":\"SN0001\""), nullptr);
    EXPECT_EQ(methods_to("RE/192.168.10.2"), std::vector<std::string>{"whc_sync"});
    // Together with the line above this shows that the single message went to this RE and that
    // nothing went to RE/ALL.
    EXPECT_EQ(sent_count(), 1u);
    EXPECT_EQ(calls("add_re_to_white_macfilter.sh"), "192.168.10.2\n");
    EXPECT_EQ(calls("vnwhc_channel.sh"), "");
    EXPECT_FALSE(root.exists("/tmp/log/5g_channel_refer_ip"));
}

TEST_F(Reconcile, NewReWithDigestsInStepIsOnlyWhitelisted) {
    des_result r;
    ASSERT_EQ(run(des(), &r), 0);
    EXPECT_TRUE(r.is_new);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(hws[0].mesh_version, 2u);
    EXPECT_EQ(hws[0].topo_version, 5u);
    EXPECT_EQ(hws[0].feature, 1u);
    // Whitelisting depends on the entry being new, not on a digest: everything agrees here and the
    // tool still runs. The same check after the second description finds no further line.
    EXPECT_EQ(calls("add_re_to_white_macfilter.sh"), "192.168.10.2\n");
    // The first RE with a 5 GHz channel becomes the CAP's 5 GHz reference.
    EXPECT_EQ(hw_channel_index, 0);
    EXPECT_EQ(root.read("/tmp/log/5g_channel_refer_ip"), re_ip);

    // The same RE again: its entry is refreshed, nothing new runs.
    ASSERT_EQ(run(des().set("feature", "5"), &r), 0);
    EXPECT_FALSE(r.is_new);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(used_entries(), 1);
    EXPECT_EQ(hws[0].feature, 5u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(calls("add_re_to_white_macfilter.sh"), "192.168.10.2\n");
    // 0 stands for "no channel to push": the RE already reports the CAP's 36 and 149.
    EXPECT_EQ(r.chan_sync[0], 0);
    EXPECT_EQ(r.chan_sync[1], 0);
}

TEST_F(Reconcile, EachDifferingDigestAsksForItsSection) {
    const std::string long_access = des::quoted(std::string(access_sync_state.access_md5) + "0extra");
    struct row {
        const char *what;
        des d;
        std::vector<std::string> sent;  // to "RE/<ip>", in order
        bool smart, ozled, wifictl;
    };
    const row rows[] = {
        {"in step", des(), {}, false, false, false},
        {"access", des().set("access_md5", "\"00\""), {"access"}, false, false, false},
        {"wifi", des().set("wifi_md5", "\"00\""), {"whc_sync"}, false, false, false},
        {"access and wifi",
         des().set("wifi_md5", "\"00\"").set("access_md5", "\"00\""),
         {"access", "whc_sync"},
         false,
         false,
         false},
        {"access digest with a tail", des().set("access_md5", long_access), {"access"}, false, false, false},
        {"digests missing", des().drop("access_md5").drop("wifi_md5").drop("smart_md5"), {}, false, false, false},
        {"digest of another type", des().set("wifi_md5", "31"), {}, false, false, false},
        {"smart", des().set("smart_md5", "\"00\""), {"smartcontroller"}, true, false, false},
        {"LED timer only", des().set("ozled_md5_timer", "\"00\""), {}, false, true, false},
        {"LED and timer", des().set("ozled_md5", "\"00\"").set("ozled_md5_timer", "\"00\""), {}, false, true, false},
        {"LED tags missing", des().drop("ozled_md5").drop("ozled_md5_timer"), {}, false, false, false},
        {"wifictl", des().set("wifictl_md5", "\"00\""), {"wifictl_sync"}, false, false, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        pub.clear();
        // A send renews the CAP's digest of its section.
        strcpy(smart_sync_state.smart_md5, smart_md5);
        strcpy(ozled_sync_state.ozled_md5, ozled_md5);
        strcpy(ozled_sync_state.ozled_md5_timer, ozled_timer_md5);
        des_result r;
        ASSERT_EQ(run(c.d, &r), 0);
        EXPECT_EQ(methods_to("RE/192.168.10.2"), c.sent);
        EXPECT_EQ(methods_to("RE/ALL"), c.ozled ? std::vector<std::string>{"ozled_status"} : std::vector<std::string>{});
        EXPECT_EQ(sent_count(), c.sent.size() + (c.ozled ? 1u : 0u));
        EXPECT_EQ(r.was_sent("smart"), c.smart);
        EXPECT_EQ(r.was_sent("ozled"), c.ozled);
        EXPECT_EQ(r.was_sent("wifictl"), c.wifictl);
    }
}

TEST_F(Reconcile, MissingDigestsAreLoggedAtTheirLevels) {
    log_capture log;
    // None of these missing members makes the handler refuse the description; it logs them and
    // still returns 0.
    ASSERT_EQ(run(des().drop("wifi_md5").drop("backhaul_md5").drop("ozled_md5").drop("topo_version").drop("chan_2g")), 0);
    for (const char *line : {"Parse failed:no wifi_md5", "Parse failed:no backhaul_md5", "Parse failed:no ozled_md5",
                             "Parse failed:no topo_version", "Parse failed:no chan_2g"}) {
        EXPECT_EQ(log.count(line), 1u) << line;
        // Under the handler's name, as every line of its steps: "cap_whc_des(NN):<line>".
        std::string text = log.text();
        // Finds the "):" in front of the message, then goes back to the nearest "cap_whc_des(" and
        // requires that just digits lie between the two. For "cap_whc_des(12):Parse failed" the
        // first non-digit after the name is exactly the ")" at position at.
        size_t at = text.find(std::string("):") + line);
        size_t name = text.rfind("cap_whc_des(", at);
        EXPECT_TRUE(at != std::string::npos && name != std::string::npos &&
                    text.find_first_not_of("0123456789", name + strlen("cap_whc_des(")) == at)
            << line;
    }
    // The counterpart: access_md5 was left in, so it must not be reported.
    EXPECT_EQ(log.count("Parse failed:no access_md5"), 0u);
}

TEST_F(Reconcile, CapWithoutDigestsStopsAfterTheTable) {
    cfg.mesh_version = 1;
    des_result r;
    ASSERT_EQ(run(des().set("wifi_md5", "\"00\"").set("chan_2g", "11"), &r), 0);
    EXPECT_TRUE(r.is_new);
    EXPECT_EQ(sent_count(), 0u);  // mesh_version 2 is not new to the CAP's ways
    EXPECT_EQ(hws[0].chan_2g, 0);
    EXPECT_EQ(hws[0].topo_version, 0u);
    EXPECT_EQ(calls("vnwhc_channel.sh"), "");
    EXPECT_EQ(hw_channel_index, -1);
    EXPECT_EQ(mesh_topo.topo_version, 5);
}

TEST_F(Reconcile, BackhaulByte255KeepsTheStoredValue) {
    struct row {
        const char *what;
        des d;
        int backhauls, backhauls_qa;
    };
    // The rows build on each other through the same entry, so their order matters. The low byte of
    // the value is what counts: 260 is stored as 260 - 256 = 4, and -1 has the low byte 255 and so
    // keeps the 4. An absent member is not "keep" but 0.
    const row rows[] = {
        {"first", des().set("backhauls", "3").set("backhauls_qa", "40"), 3, 40},
        {"255 keeps", des().set("backhauls", "255").set("backhauls_qa", "41"), 3, 41},
        {"low byte", des().set("backhauls", "260").set("backhauls_qa", "255"), 4, 41},
        {"-1 keeps", des().set("backhauls", "-1").set("backhauls_qa", "-1"), 4, 41},
        {"absent stores 0", des().drop("backhauls").drop("backhauls_qa"), 0, 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run(c.d), 0);
        EXPECT_EQ(hws[0].topo.backhauls, c.backhauls);
        EXPECT_EQ(hws[0].topo.backhauls_qa, c.backhauls_qa);
    }
    // All rows used the same address, so they refreshed one entry instead of taking new ones.
    EXPECT_EQ(used_entries(), 1);
}

TEST_F(Reconcile, FullTableStillSynchronisesThe33rdRe) {
    for (int i = 0; i < hw_node_max; ++i) {
        // chan_5g 0 keeps each of these REs from becoming the 5 GHz reference, which the check for
        // hw_channel_index -1 further down relies on.
        ASSERT_EQ(run(des("192.168.11." + std::to_string(i + 1)).set("chan_5g", "0")), 0);
    }
    ASSERT_EQ(used_entries(), hw_node_max);
    pub.clear();
    // Clears the calls made while the table was filled, so the check below sees just those of the
    // RE that found no room.
    truncate(root.path("/sim/calls/add_re_to_white_macfilter.sh").c_str(), 0);

    des_result r;
    // Differs in the wifi digest and in the 5 GHz channel (44 against the CAP's 36), two steps
    // that must work without a table entry.
    ASSERT_EQ(run(des("192.168.12.1").set("wifi_md5", "\"00\"").set("chan_5g", "44").set("chan_2g", "1"), &r), 0);
    EXPECT_EQ(r.index, -1);
    EXPECT_FALSE(r.is_new);
    // The order is part of the check: the settings go out before the channel.
    EXPECT_EQ(methods_to("RE/192.168.12.1"), (std::vector<std::string>{"whc_sync", "channel_sync"}));
    EXPECT_EQ(r.chan_sync[0], 36);  // the CAP's 5 GHz channel still reaches it
    EXPECT_EQ(calls("add_re_to_white_macfilter.sh"), "");
    // A non-zero 5 GHz channel would normally make the first such RE the reference, but the
    // reference is an index into the table and this RE has none.
    EXPECT_EQ(hw_channel_index, -1);
    for (const hw_node &e : hws)
        EXPECT_STRNE(e.ip, "192.168.12.1");

    // A slot freed by the staleness check is taken by the next new RE.
    hws[7].used = 0;
    ASSERT_EQ(run(des("192.168.12.1"), &r), 0);
    EXPECT_TRUE(r.is_new);
    // Slot 7 is the one free slot, so the new RE must land there and the entries around it stay
    // where they are.
    EXPECT_EQ(r.index, 7);
    EXPECT_STREQ(hws[7].ip, "192.168.12.1");
}

TEST_F(Reconcile, ChangedChannelsResetTheTopologyVersion) {
    des_result r;
    ASSERT_EQ(run(des(), &r), 0);
    EXPECT_FALSE(r.channels_changed);  // a new entry has no old channels
    EXPECT_EQ(r.topo, des_topo::none);
    ASSERT_EQ(run(des(), &r), 0);
    EXPECT_FALSE(r.channels_changed);
    EXPECT_EQ(mesh_topo.topo_version, 5);
    EXPECT_EQ(mesh_topo.topo_state, 0);

    ASSERT_EQ(run(des().set("chan_2g", "11"), &r), 0);
    EXPECT_TRUE(r.channels_changed);
    EXPECT_EQ(hws[0].chan_2g, 11);
    EXPECT_EQ(mesh_topo.topo_version, 0);
    EXPECT_EQ(r.topo, des_topo::collect);
    EXPECT_EQ(mesh_topo.topo_state, 1);

    // While the collection runs, nothing more is started.
    ASSERT_EQ(run(des().set("chan_2g", "1"), &r), 0);
    EXPECT_TRUE(r.channels_changed);
    EXPECT_EQ(r.topo, des_topo::none);
}

TEST_F(Reconcile, TopologyStepFollowsBothVersions) {
    struct row {
        int re_version, cap_version, state;
        des_topo topo;
        int state_after;
    };
    const row rows[] = {
        {5, 5, 0, des_topo::none, 0},         {6, 5, 0, des_topo::sync_request, 0},
        {6, 5, 2, des_topo::sync_request, 2}, {0, 5, 0, des_topo::collect, 1},
        {5, 0, 2, des_topo::collect, 1},      {6, 5, 1, des_topo::none, 1},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(std::to_string(c.re_version) + " " + std::to_string(c.cap_version) + " " +
                     std::to_string(c.state));
        mesh_topo.topo_version = c.cap_version;
        mesh_topo.topo_state = c.state;
        des_result r;
        ASSERT_EQ(run(des().set("topo_version", std::to_string(c.re_version)), &r), 0);
        EXPECT_EQ(r.topo, c.topo);
        EXPECT_EQ(mesh_topo.topo_state, c.state_after);
    }
}

TEST_F(Reconcile, SecondBandAndSixGigahertz) {
    cfg.is_tri_band = 1;
    cfg.support_6g = 1;
    // Without this the stub would report 0 for the CAP's 6 GHz channel.
    set_channel("chan_6g", "37");
    struct row {
        const char *what;
        des d;
        unsigned has_5gh;
        const char *channel_calls;
        int sync_nbh, sync_6g;
    };
    // A channel is pushed when the RE's differs from the CAP's: 157 against 149 gives 149, 5
    // against 37 gives 37, and 37 against 37 gives 0. The expected calls show that the CAP looks
    // up just the channels a description makes it need; with no second band it stops after
    // get_chan_5g.
    const row rows[] = {
        {"second 5 GHz band", des().set("chan_5g_nbh", "157"), 1, "get_chan_5g\nget_chan_5g_nbh\n", 149, 0},
        // 6 GHz counts as a second band too, whose channel is then 0: no type-2 sync.
        {"6 GHz without chan_5g_nbh", des().drop("chan_5g_nbh").set("chan_6g", "5"), 1,
         "get_chan_5g\nget_chan_5g_nbh\nget_chan_6g\n", 0, 37},
        {"6 GHz on the CAP's channel", des().drop("chan_5g_nbh").set("chan_6g", "37"), 1,
         "get_chan_5g\nget_chan_5g_nbh\nget_chan_6g\n", 0, 0},
        {"neither", des().drop("chan_5g_nbh"), 0, "get_chan_5g\n", 0, 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        // Each row starts from a CAP that has read none of its channels yet.
        cap_state_invalidate();
        // The stub's record is emptied too, or the calls of earlier rows would be compared as
        // well.
        truncate(root.path("/sim/calls/vnwhc_channel.sh").c_str(), 0);
        log_capture log;
        des_result r;
        ASSERT_EQ(run(c.d, &r), 0);
        EXPECT_EQ(hws[0].topo.has_5gh, c.has_5gh);
        EXPECT_EQ(calls("vnwhc_channel.sh"), c.channel_calls);
        EXPECT_EQ(r.chan_sync[1], c.sync_nbh);
        EXPECT_EQ(r.chan_sync[2], c.sync_6g);
        // The message appears when both members are missing; chan_6g alone is enough to prevent
        // it.
        EXPECT_EQ(log.count("Parse failed: no chan_5g_nbh and no chan_6g"), c.has_5gh ? 0u : 1u);
    }
}

// The CAP reads its own channels once for many descriptions, and again once
// its settings have changed.
TEST_F(Reconcile, OwnChannelsReadOnceNotPerDescription) {
    truncate(root.path("/sim/calls/vnwhc_channel.sh").c_str(), 0);
    des_result r;
    // Two REs, one of them twice: neither a new address nor a known one may cause another read.
    for (const char *ip : {"192.168.10.3", "192.168.10.4", "192.168.10.3"}) {
        ASSERT_EQ(run(des(ip).set("chan_5g", "44"), &r), 0);
        EXPECT_EQ(r.chan_sync[0], 36);
    }
    EXPECT_EQ(calls("vnwhc_channel.sh"), "get_chan_5g\nget_chan_5g_nbh\n");
    // The new snapshot alone has to make the CAP forget its channels. That is why the next line
    // writes the file directly instead of using set_channel, which would drop them itself.
    wifi_snapshot_take(R"({"ssid_2g":"Home","ch_5g":"40"})");
    root.write("/sim/data/chan_5g", "40\n");
    ASSERT_EQ(run(des().set("chan_5g", "44"), &r), 0);
    EXPECT_EQ(r.chan_sync[0], 40);
    // Each query now appears twice, once for the first three descriptions and once after the
    // change of settings.
    EXPECT_EQ(calls("vnwhc_channel.sh"), "get_chan_5g\nget_chan_5g_nbh\nget_chan_5g\nget_chan_5g_nbh\n");
}

TEST_F(Reconcile, ChannelDecisions) {
    des_result r;
    ASSERT_EQ(run(des().set("chan_5g", "44"), &r), 0);
    EXPECT_EQ(r.chan_sync[0], 36);
    EXPECT_EQ(r.chan_sync[1], 0);  // a dual-band CAP
    EXPECT_FALSE(r.adjust_2g);

    cfg.ch2g_adj_en = 1;
    cfg.is_tri_band = 1;
    // A channel of 0 must not be pushed to the RE, while the second 5 GHz band is decided on its
    // own and still yields 149.
    set_channel("chan_5g", "0");
    ASSERT_EQ(run(des().set("chan_5g", "44").set("chan_5g_nbh", "157"), &r), 0);
    EXPECT_EQ(r.chan_sync[0], 0);  // the CAP's 5 GHz radio is not up
    EXPECT_EQ(r.chan_sync[1], 149);
    EXPECT_TRUE(r.adjust_2g);
}

TEST_F(Reconcile, ChannelDecisionsArePushedAndTheAdjustmentAsksForAScan) {
    ASSERT_EQ(run(des()), 0);  // the RE's entry
    copy_text(hws[0].topo.bssid_2g, "02:56:4E:02:00:02");
    pub.clear();
    ASSERT_EQ(run(des().set("chan_5g", "44")), 0);
    EXPECT_EQ(methods_to("RE/192.168.10.2"), std::vector<std::string>{"channel_sync"});
    // Compares the whole message, so a chan_5g_nbh or chan_6g member added without need would be
    // noticed.
    EXPECT_TRUE(std::any_of(pub.outbox().begin(), pub.outbox().end(), [](const sync_test::sent &m) {
        return m.payload == R"({"method":"channel_sync","payload":{"chan_5g":36}})";
    }));

    cfg.ch2g_adj_en = 1;
    pub.clear();
    // The RE is back on channel 36, so no channel_sync is due and the scan request is the one
    // message left.
    ASSERT_EQ(run(des()), 0);
    EXPECT_EQ(methods_to("RE/192.168.10.2"), std::vector<std::string>{"cap_neighbor_req"});
    EXPECT_EQ(hws[0].stop_notify_scan, 1);
}

TEST_F(Reconcile, AcCapWithoutRadioTakesTheReferenceReChannel) {
    cfg.product = 1;
    set_channel("chan_5g", "0");
    // The first RE with a 5 GHz channel becomes the reference, here on 44.
    ASSERT_EQ(run(des("192.168.10.3").set("chan_5g", "44")), 0);
    EXPECT_EQ(hw_channel_index, 0);
    EXPECT_EQ(root.read("/tmp/log/5g_channel_refer_ip"), "192.168.10.3");
    des_result r;
    // The second RE must not take over the reference, whatever its channel.
    ASSERT_EQ(run(des().set("chan_5g", "36"), &r), 0);
    EXPECT_EQ(hw_channel_index, 0);
    EXPECT_EQ(root.read("/tmp/log/5g_channel_refer_ip"), "192.168.10.3");
    // The CAP's own channel is 0, so the 44 comes from the reference RE's entry.
    EXPECT_EQ(r.chan_sync[0], 44);
}

TEST_F(Reconcile, AcCapTurnsOnApBackhaulForANonApRe) {
    cfg.product = 1;
    cfg.bhap_enable = 0;
    const std::string before = wifi_sync_state.wifi_md5;
    // The backhaul switch changes what "mesh_cmd syncbuf" prints.
    const char changed[] = R"({"ssid_2g":"Home","pswd_2g":"Secret-Pw-1","ch_5g":"36","bh_en":"1"})";
    root.write("/sim/data/syncbuf", std::string(changed) + "\n");
    char expected[33];
    doMd5(changed, expected);

    {
        log_capture log;
        ASSERT_EQ(run(des().set("feature", "1")), 0);  // an "ap" RE needs nothing
        EXPECT_EQ(log.count("is_need_en_bh = 0"), 1u);
        EXPECT_STREQ(wifi_sync_state.wifi_md5, before.c_str());
        EXPECT_EQ(root.read("/etc/config/vessun").find("'1'"), std::string::npos);
    }
    log_capture log;
    // The RE already carries the new settings: once the CAP's digest is
    // recomputed, they agree and no "whc_sync" follows.
    ASSERT_EQ(run(des("192.168.10.3").set("feature", "4").set("wifi_md5", des::quoted(expected))), 0);
    EXPECT_EQ(log.count("is_need_en_bh = 1"), 1u);
    EXPECT_STREQ(wifi_sync_state.wifi_md5, expected);
    EXPECT_NE(root.read("/etc/config/vessun").find("option bhap_enable '1'"), std::string::npos);
    EXPECT_TRUE(methods_to("RE/192.168.10.3").empty());
    EXPECT_EQ(cfg.bhap_enable, 0);  // repeats until the configuration is reloaded

    pub.clear();
    cfg.bhap_enable = 1;
    log_capture quiet;
    ASSERT_EQ(run(des("192.168.10.3").set("feature", "4").set("wifi_md5", des::quoted(expected))), 0);
    EXPECT_EQ(quiet.count("is_need_en_bh"), 0u);
}

TEST_F(Reconcile, DispatchedOnTheCap) {
    msg::json_ptr e(json_object_new_object());
    json_object_object_add(e.get(), "method", json_object_new_string("description"));
    // The payload is a string that contains JSON, not a nested object; the handler parses it a
    // second time.
    json_object_object_add(e.get(), "payload", json_object_new_string(des().set("wifi_md5", "\"00\"").text().c_str()));
    // The text belongs to e and stays valid as long as e lives unchanged, so both dispatches can
    // use it.
    const char *text = json_object_to_json_string(e.get());
    mqtt_dispatch(app_features(), client, text, static_cast<int>(strlen(text)));
    EXPECT_EQ(hws[0].used, 1);
    EXPECT_EQ(methods_to("RE/192.168.10.2"), std::vector<std::string>{"whc_sync"});

    // An RE does not take descriptions.
    memset(hws, 0, sizeof hws);
    // Table and messages are both emptied before the role changes, so anything found below would
    // come from the second dispatch.
    pub.clear();
    cfg.is_whc_cap = 0;
    cfg.is_whc_re = 1;
    mqtt_dispatch(app_features(), client, text, static_cast<int>(strlen(text)));
    EXPECT_EQ(hws[0].used, 0);
    EXPECT_EQ(sent_count(), 0u);
}

// The walk of an order, as far as it names one of these.
std::vector<std::string> walk(section_order order, const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const section_walk_step &s : hub_sections(order)) {
        const std::string name = s.key ? s.key->key : s.section->name;
        if (std::find(names.begin(), names.end(), name) != names.end())
            out.push_back(name);
    }
    return out;
}

// The places the daemon's sections give themselves make the orders that the
// REs and the CAP have always used (a section added later may go anywhere).
TEST(Sections, EachWalkFollowsItsFixedOrder) {
    const struct {
        section_order order;
        std::vector<std::string> names;
    } rows[] = {
        {section_order::description,
         {"wifi_md5", "wifictl_md5", "access_md5", "backhaul_md5", "smart_md5", "ozled_md5", "ozled_md5_timer"}},
        {section_order::missing,
         {"wifi_md5", "backhaul_md5", "access_md5", "smart_md5", "ozled_md5", "ozled_md5_timer", "wifictl_md5"}},
        {section_order::start, {"wifi", "access", "backhaul", "smart", "wifictl"}},
        {section_order::send, {"access", "smart", "ozled", "wifi", "wifictl"}},
        {section_order::shown, {"wifi", "wifictl", "access", "backhaul", "smart", "ozled"}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(walk(r.order, r.names), r.names) << int(r.order);
}

int kept_sends = 0;
int watched_sends = 0;
char kept_md5[33] = "kept-own";
char watched_md5[33] = "watched-own";
section_status kept_status, watched_status;
constexpr settings_section kept_section{
    "kept",  {{"kept_md5", kept_md5, 1, 1, LOG_ERR, false}, {}}, true, digest_size, nullptr, 0, nullptr,
    [](mqtt_client *, const char *) { return ++kept_sends; }, 1, &kept_status};
constexpr settings_section watched_section{
    "watched", {{"watched_md5", watched_md5, 2, 2, LOG_ERR, false}, {}}, false, digest_size, nullptr, 0, nullptr,
    [](mqtt_client *, const char *) { return ++watched_sends; }, 2, &watched_status};
constexpr feature kept_feature{"kept", {}, {}, nullptr, nullptr, nullptr, &kept_section};
constexpr feature watched_feature{"watched", {}, {}, nullptr, nullptr, nullptr, &watched_section};

// A section the CAP does not compare is read from every description, but
// neither sent nor shown as out of step, however its digest differs.
TEST_F(Reconcile, AnUncomparedSectionIsReportedButNeverSent) {
    const feature *const list[] = {&watched_feature, &kept_feature};
    feature_hub_set(list);
    status_reset();
    mqtt_test::log_capture log;
    des_result r;
    ASSERT_EQ(run(des("192.168.10.77").set("kept_md5", "\"other\"").set("watched_md5", "\"other\""), &r), 0);
    EXPECT_EQ(kept_sends, 1);
    EXPECT_EQ(watched_sends, 0);
    EXPECT_TRUE(r.was_sent("kept"));
    EXPECT_FALSE(r.was_sent("watched"));
    ASSERT_EQ(run(des("192.168.10.78").drop("watched_md5"), &r), 0);
    EXPECT_EQ(log.count("Parse failed:no watched_md5"), 1u);
    msg::json_ptr shown = status_show("192.168.10.77");
    feature_hub_set(app_features());
    ASSERT_TRUE(shown);
    const std::string text = json_object_to_json_string_ext(shown.get(), JSON_C_TO_STRING_PLAIN);
    EXPECT_NE(text.find("\"sections\":{\"kept\":{\"equal\":false"), std::string::npos) << text;
    EXPECT_EQ(text.find("watched"), std::string::npos) << text;
}

}  // namespace
