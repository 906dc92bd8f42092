// Device binding: the CAP's own binding, its pass over the node table with
// the firmware's script in a node root, the RE's binding and its fast
// descriptions.
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/worker.h"
#include "mqtt/dispatch.h"
#include "services/bind.h"
#include "sync/description.h"
#include "sync/description_reconcile.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

// Drives device binding on both kinds of node, with recording scripts in a test sysroot as the
// evidence. On the CAP, a pass compares the descriptions in the global node table with the record
// in the bind configuration and starts bind_client.sh on the worker pool for REs that are not
// bound under it. The tests let the pool run idle before they read the call log, except where
// scripts are held open on purpose to fill the workers. On the RE, a bind message goes through
// mqtt_dispatch to the same script, and a countdown timer sends descriptions until that script has
// run.
constexpr char bind_conf[] = "/etc/config/bind";

// An empty status leaves the option out, which is a different case from status 0: the pass runs
// without the option but not with 0.
std::string bind_uci(const std::string &status, const std::string &record) {
    std::string text = "config global 'info'\n";
    if (!status.empty())
        text += "\toption status '" + status + "'\n";
    return text + "\toption record '" + record + "'\n";
}

// An RE's description as the CAP keeps it.
std::string description(int n, const std::string &bind = R"("bind_status":0,"bind_record":0)",
                        const std::string &version = "1.0.0-sim") {
    // RE n has the address 192.168.10.(n + 2), so RE 0 is 192.168.10.2. put_re uses the same rule,
    // and the slot number must match n for the table and the description to agree.
    const std::string ip = "192.168.10." + std::to_string(n + 2);
    return "{\"ip\":\"" + ip + "\"," + bind + ",\"channel\":\"CH1\",\"hardware\":\"HW1\",\"version\":\"" + version +
           "\",\"sn\":\"SN" + std::to_string(n) + "\",\"mesh_version\":2}";
}

// Marks the slot as used and fills the address and description, the parts of the node these tests
// set.
void put_re(int slot, const std::string &des) {
    hw_node &n = hws[slot];
    n.used = 1;
    copy_text(n.ip, "192.168.10." + std::to_string(slot + 2));
    copy_text(n.description, des);
}

// Lines of the script's call log, each its arguments joined by blanks.
std::vector<std::string> lines(const std::string &log) {
    std::vector<std::string> out;
    // Text after the last newline is dropped, so a line that a script is still writing is not
    // counted.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(log.substr(start, end - start));
    return out;
}

class BindCap : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        // The node table is global and would otherwise carry REs from one test into the next.
        for (hw_node &n : hws)
            n = hw_node{};
        root().script("/sbin/bind_client.sh", test::sysroot::recorder("bind_client.sh"));
        // The CAP starts out bound under record 3, the number the expected calls below end with,
        // before the channel.
        root().write(bind_conf, bind_uci("1", "3"));
    }
    test::sysroot &root() { return node.root(); }
    // The calls of one pass, sorted: the scripts run side by side.
    std::vector<std::string> pass(int expect = BIND_PASS_DONE) {
        EXPECT_EQ(cap_all_remote_client_bind(), expect);
        // The pass merely starts the scripts; the log is complete once the workers are idle.
        EXPECT_TRUE(env.run_until_idle());
        std::vector<std::string> calls = lines(root().calls("bind_client.sh"));
        std::sort(calls.begin(), calls.end());
        // Removing the log makes the next pass() return its own calls and not those of earlier
        // passes.
        test::run("rm -f '" + root().path("/sim/calls/bind_client.sh") + "'");
        return calls;
    }

    mqtt_test::node node;
    sync_test::worker_env env;
};

// The new record is the old one plus one, 3 to 4, and both the running configuration and the
// stored one must show it.
TEST_F(BindCap, BusMethodBindsTheCapUnderANewRecord) {
    cfg.bind_record = 3;
    EXPECT_EQ(vn_handle_bind_client(bus_call{}), 0);
    EXPECT_EQ(cfg.bind_status, 1);
    EXPECT_EQ(cfg.bind_record, 4);
    EXPECT_EQ(test::run("uci -q get bind.info.status").out, "1\n");
    EXPECT_EQ(test::run("uci -q get bind.info.record").out, "4\n");
}

// RE 0 matches in status and record and is left out. RE 1 is bound under the older record 2 and RE
// 2 has the right record but status 0, so either mismatch is enough for a call. The arguments are
// hardware, serial number, version, address, the CAP's record and the channel.
TEST_F(BindCap, PassRunsTheScriptForEachReNotBoundUnderTheCapsRecord) {
    put_re(0, description(0, R"("bind_status":1,"bind_record":3)"));
    put_re(1, description(1, R"("bind_status":1,"bind_record":2)"));
    put_re(2, description(2, R"("bind_status":0,"bind_record":3)"));
    EXPECT_EQ(pass(), (std::vector<std::string>{"bind_remote HW1 SN1 1.0.0-sim 192.168.10.3 3 CH1",
                                                "bind_remote HW1 SN2 1.0.0-sim 192.168.10.4 3 CH1"}));

    // The stored text 07 is read as a number, and the script gets 7. RE 0, still bound under 3,
    // now counts as unbound too, which makes three calls.
    root().write(bind_conf, bind_uci("1", "07"));
    EXPECT_EQ(pass().size(), 3u);  // record 7: nobody is bound under it
    root().write(bind_conf, bind_uci("", "07"));
    EXPECT_EQ(pass().front(), "bind_remote HW1 SN0 1.0.0-sim 192.168.10.2 7 CH1");  // no status: the pass runs
    root().write(bind_conf, bind_uci("0", "3"));
    EXPECT_TRUE(pass().empty());  // the CAP itself is not bound
}

// The unusable entries lie between good ones, so a pass that stopped at the first bad description
// would lose REs 5 and 6. A version of 19 characters is still used and one of 20 is not; a status
// given as the string "0" is refused even though its text is a number.
TEST_F(BindCap, AnUnusableDescriptionSkipsOnlyItsRe) {
    put_re(0, description(0));
    put_re(1, R"({"ip":"192.168.10.3","bind_status":0,"bind_record":0,"hardware":"HW1"})");  // no sn
    put_re(2, "not json");
    put_re(3, description(3, R"("bind_status":"0","bind_record":0)"));  // not an integer
    put_re(4, description(4, R"("bind_status":0,"bind_record":0)", std::string(20, 'v')));  // too long
    put_re(5, description(5, R"("bind_status":0,"bind_record":0)", std::string(19, 'v')));
    put_re(6, description(6));
    EXPECT_EQ(pass(), (std::vector<std::string>{"bind_remote HW1 SN0 1.0.0-sim 192.168.10.2 3 CH1",
                                                "bind_remote HW1 SN5 " + std::string(19, 'v') + " 192.168.10.7 3 CH1",
                                                "bind_remote HW1 SN6 1.0.0-sim 192.168.10.8 3 CH1"}));
}

// Scripts that wait for a go file: they still run when the next pass comes.
class BindCapBusy : public BindCap {
protected:
    void SetUp() override {
        BindCap::SetUp();
        // The call is recorded before the wait begins, so a test can see that a script has started
        // while it still occupies its worker.
        root().script("/sbin/bind_client.sh", test::sysroot::recorder("bind_client.sh") +
                                                  "\nwhile [ ! -e \"$VN_SYSROOT/tmp/go\" ]; do sleep 0.05; done\n");
    }
    std::set<std::string> called_ips() {
        std::set<std::string> ips;
        for (const std::string &l : lines(root().calls("bind_client.sh"))) {
            std::istringstream words(l);
            std::string w[5];
            for (std::string &x : w)
                words >> x;
            ips.insert(w[4]);  // bind_remote HARDWARE SN VERSION IP ...
        }
        return ips;
    }
    // The go file lets the waiting scripts end. It is removed again with the log, so that scripts
    // of a later pass block anew and are counted from zero.
    void release() {
        root().write("/tmp/go", "");
        EXPECT_TRUE(env.run_until_idle());
        test::run("rm -f '" + root().path("/tmp/go") + "' '" + root().path("/sim/calls/bind_client.sh") + "'");
    }
};

// The second pass finds both scripts still running and starts no more, yet it reports a full pass:
// an RE that is already being served does not cut it short.
TEST_F(BindCapBusy, OneScriptPerReAtATime) {
    put_re(0, description(0));
    put_re(1, description(1));
    EXPECT_EQ(cap_all_remote_client_bind(), BIND_PASS_DONE);
    EXPECT_EQ(cap_all_remote_client_bind(), BIND_PASS_DONE);
    int busy = 0;
    for (int i = 0; i < WORKER_COUNT; ++i)
        busy += wk[i].in_use ? 1 : 0;
    EXPECT_EQ(busy, 2);
    release();
    // release() has taken the go file away, so it is put back before pass(), which waits for its
    // scripts to end.
    root().write("/tmp/go", "");
    EXPECT_EQ(pass().size(), 2u);  // done: the next pass starts them again
}

TEST_F(BindCapBusy, TheStartRotatesSoThatNoReStarves) {
    const int res = 25;  // more than the 20 workers
    for (int i = 0; i < res; ++i)
        put_re(i, description(i));
    EXPECT_EQ(cap_all_remote_client_bind(), BIND_PASS_CUT_SHORT);
    // Waits on the log and not on idle workers, because these scripts do not end before release().
    EXPECT_TRUE(test::wait_until([&] { return lines(root().calls("bind_client.sh")).size() >= WORKER_COUNT; }));
    EXPECT_EQ(called_ips().size(), size_t(WORKER_COUNT));
    EXPECT_EQ(called_ips().count("192.168.10.2"), 1u);
    release();

    EXPECT_EQ(cap_all_remote_client_bind(), BIND_PASS_CUT_SHORT);
    EXPECT_TRUE(test::wait_until([&] { return lines(root().calls("bind_client.sh")).size() >= WORKER_COUNT; }));
    const std::set<std::string> second = called_ips();
    for (int i = WORKER_COUNT; i < res; ++i)
        EXPECT_EQ(second.count("192.168.10." + std::to_string(i + 2)), 1u) << "RE " << i << " starved";
    release();
}

TEST_F(BindCap, ANewReIsOfferedTheBindingAtOnce) {
    root().script("/sbin/add_re_to_white_macfilter.sh", "exit 0");
    bind_feature.prepare(feature_context{});
    EXPECT_EQ(cap_whc_des(nullptr, description(0).c_str()), 0);
    EXPECT_TRUE(env.run_until_idle());
    EXPECT_EQ(root().calls("bind_client.sh"), "bind_remote HW1 SN0 1.0.0-sim 192.168.10.2 3 CH1\n");
    bind_feature.stop();
    // Stopped, the feature offers no binding to the next new RE.
    EXPECT_EQ(cap_whc_des(nullptr, description(1).c_str()), 0);
    EXPECT_TRUE(env.run_until_idle());
    EXPECT_EQ(lines(root().calls("bind_client.sh")).size(), 1u);
}

class BindRe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        node.root().script("/sbin/bind_client.sh", test::sysroot::recorder("bind_client.sh"));
        node.root().write(bind_conf, bind_uci("0", "0"));
    }
    // The binding travels as JSON text inside a JSON string, so it is escaped here and parsed a
    // second time by the receiver. This lets a test send a payload that is not JSON at all.
    std::string bind(const std::string &binding) {
        msg::json_ptr env_(json_object_new_object());
        json_object_object_add(env_.get(), "method", json_object_new_string("bind"));
        json_object_object_add(env_.get(), "payload", json_object_new_string(binding.c_str()));
        // The text belongs to env_ and is valid as long as that object lives, which covers the
        // dispatch.
        const char *text = json_object_to_json_string_ext(env_.get(), JSON_C_TO_STRING_PLAIN);
        mqtt_dispatch(app_features(), nullptr, text, static_cast<int>(strlen(text)));
        EXPECT_TRUE(env.run_until_idle());
        std::string calls = node.root().calls("bind_client.sh");
        test::run("rm -f '" + node.root().path("/sim/calls/bind_client.sh") + "'");
        return calls;
    }

    mqtt_test::node node;
    sync_test::worker_env env;
    sync_test::publish_capture re;
};

// Location and server go to the script as a pair: a location alone is dropped and the call keeps
// its three values. A missing sign, a record given as a number or an unreadable payload runs
// nothing.
TEST_F(BindRe, BindMessageRunsTheScriptWithItsFields) {
    EXPECT_EQ(bind(R"({"record":"4","deviceID":"D1","sign":"S1"})"), "bind_me D1 S1 4\n");
    EXPECT_EQ(bind(R"({"record":"4","deviceID":"D1","sign":"S1","location":"eu"})"), "bind_me D1 S1 4\n");
    EXPECT_EQ(bind(R"({"record":"4","deviceID":"D1","sign":"S1","location":"eu","server":"s.example"})"),
              "bind_me D1 S1 4 eu s.example\n");
    EXPECT_EQ(bind(R"({"record":"4","deviceID":"D1"})"), "");
    EXPECT_EQ(bind(R"({"record":4,"deviceID":"D1","sign":"S1"})"), "");
    EXPECT_EQ(bind("not json"), "");
}

TEST_F(BindRe, FastDescriptionsRunUntilTheBindingScriptHasRun) {
    copy_text(des_state.description, R"({"ip":"192.168.10.2"})");
    {
        mqtt_test::log_capture log;
        bind_loop_start(re.client());
        ASSERT_TRUE(timer_made(bind_loop_data));
        EXPECT_EQ(bind_loop_data.countdown, 80u);
        EXPECT_TRUE(log.wait_for("bind_loop start!"));
    }
    {
        // The first description goes out at once.
        test::loop_guard guard;
        test::poll_until sent([] { return !timer_made(bind_loop_data) || bind_loop_data.countdown < 80; });
        loop::run();
        EXPECT_FALSE(guard.fired);
    }
    ASSERT_FALSE(re.outbox().empty());
    EXPECT_EQ(sync_test::json_string_member(re.outbox()[0].payload, "method"), "description");
    EXPECT_EQ(re.outbox()[0].topic, "CAP/");
    mqtt_test::log_capture log;
    bind(R"({"record":"4","deviceID":"D1","sign":"S1"})");
    EXPECT_FALSE(timer_made(bind_loop_data));
    EXPECT_TRUE(log.wait_for("bind_loop stop!"));
}

TEST_F(BindRe, ABoundReSendsNoFastDescriptions) {
    node.root().write(bind_conf, bind_uci("1", "4"));
    bind_loop_start(re.client());
    EXPECT_FALSE(timer_made(bind_loop_data));
}

}  // namespace
