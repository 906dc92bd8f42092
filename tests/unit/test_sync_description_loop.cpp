// The description timer, the report loop and the fast-mode steps shared by
// the loops with a fast-mode window.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "platform/loop.h"
#include "sync/description.h"
#include "sync/report_loop.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_digest_support.h"
#include "core/timers.h"

namespace {

using sync_digest_test::node;

struct loop_env {
    loop_env() { loop::init(); }
    ~loop_env() {
        timer_drop(des_data);
        timer_drop(re_report_data);
        loop::done();
    }
};

// Follows one timer through the whole cycle: normal period, request, fast mode, leaving, and
// normal period again. Each advance returns the delay for the next round.
TEST(SyncFastLoop, RequestStartsTheWindowAndTheShortPeriod) {
    mqtt_test::reset_log_and_cfg();
    loop_env env;
    fast_loop_timer t{};
    EXPECT_EQ(fast_loop_advance(&t), FAST_LOOP_PERIOD_MS);
    EXPECT_FALSE(loop::timer_pending(&t.fast_timeout));

    t.flags = FAST_LOOP_REQUESTED;
    EXPECT_EQ(fast_loop_advance(&t), FAST_LOOP_FAST_PERIOD_MS);
    // The request is used up by the advance and only the on flag remains; otherwise each round
    // would restart the window and fast mode would never end.
    EXPECT_EQ(t.flags, uint32_t(FAST_LOOP_ON));
    EXPECT_TRUE(loop::timer_pending(&t.fast_timeout));
    // The remaining time shrinks as the test runs, so ten seconds of slack are allowed.
    EXPECT_GT(loop::timer_remaining(&t.fast_timeout), FAST_LOOP_WINDOW_MS - 10000);
    // Fast mode stays on at the following periods without a new request.
    EXPECT_EQ(fast_loop_advance(&t), FAST_LOOP_FAST_PERIOD_MS);

    mqtt_test::log_capture log;
    fast_loop_leave(&t);
    EXPECT_EQ(t.flags, 0u);
    EXPECT_NE(log.text().find("leave\n"), std::string::npos);
    EXPECT_EQ(fast_loop_advance(&t), FAST_LOOP_PERIOD_MS);
    // The timer lives on this stack frame and must not stay registered with the loop after the
    // function returns.
    loop::timer_cancel(&t.fast_timeout);
}

TEST(SyncFastLoop, RequestDuringFastModeRestartsTheWindow) {
    mqtt_test::reset_log_and_cfg();
    loop_env env;
    fast_loop_timer t{};
    t.flags = FAST_LOOP_ON;
    // Only 1000 ms are left, so a larger remaining time below proves that the window was set anew
    // and not just kept.
    loop::timer_set(&t.fast_timeout, 1000);  // a window about to end
    t.flags |= FAST_LOOP_REQUESTED;
    EXPECT_EQ(fast_loop_advance(&t), FAST_LOOP_FAST_PERIOD_MS);
    EXPECT_GT(loop::timer_remaining(&t.fast_timeout), 1000);
    EXPECT_EQ(t.flags, uint32_t(FAST_LOOP_ON));
    loop::timer_cancel(&t.fast_timeout);
}

void idle_cb(loop::timer *) {}

// Making a record anew takes its old timer off the loop and zeroes what the
// last run left; a dropped record is off the loop and no longer exists.
TEST(SyncTimerRecord, MakeStartsAfreshAndDropEndsIt) {
    loop_env env;
    struct counted_timer {
        loop::timer timeout;
        uint32_t countdown;
    } record{};
    EXPECT_FALSE(timer_made(record));
    timer_make(record, idle_cb)->countdown = 80;
    arm(&record, 1000);
    ASSERT_EQ(timer_make(record, idle_cb), &record);
    EXPECT_EQ(record.countdown, 0u);
    EXPECT_FALSE(loop::timer_pending(&record.timeout));
    EXPECT_EQ(record.timeout.cb, idle_cb);
    arm(&record, 1000);
    timer_drop(record);
    EXPECT_FALSE(timer_made(record));
    EXPECT_FALSE(loop::timer_pending(&record.timeout));

    fast_loop_timer fast{};
    timer_make(fast, idle_cb, idle_cb)->flags = FAST_LOOP_ON;
    arm(&fast, 1000);
    loop::timer_set(&fast.fast_timeout, 1000);
    timer_drop(fast);
    EXPECT_FALSE(timer_made(fast));
    EXPECT_FALSE(loop::timer_pending(&fast.timeout));
    EXPECT_FALSE(loop::timer_pending(&fast.fast_timeout));
    EXPECT_EQ(fast.flags, 0u);
}

TEST(SyncDescriptionTimer, OnlyOnAnRe) {
    loop_env env;
    node n;
    EXPECT_EQ(des_loop_init(nullptr), 0);
    ASSERT_TRUE(timer_made(des_data));
    EXPECT_TRUE(loop::timer_pending(&des_data.timeout));
    EXPECT_GT(loop::timer_remaining(&des_data.timeout), 5000);
    timer_drop(des_data);
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    EXPECT_EQ(des_loop_init(nullptr), 0);
    EXPECT_FALSE(timer_made(des_data));
}

// While the broker link is down the timer only looks every second, so the
// first description on a new connection leaves at once.
TEST(SyncDescriptionTimer, WaitsForTheLinkInShortSteps) {
    loop_env env;
    node n;
    mqtt_client_ptr client = mqtt_init();
    ASSERT_EQ(des_loop_init(client.get()), 0);
    loop::timer *t = &des_data.timeout;
    t->cb(t);
    EXPECT_LE(loop::timer_remaining(t), 1000);
    mqtt_test::log_capture log;
    client->status = MQTT_STATUS_RUNNING;
    client->connected = 1;
    client->connections = 1;
    t->cb(t);
    EXPECT_GT(loop::timer_remaining(t), 5000);
    EXPECT_NE(log.text().find("get re description"), std::string::npos);
    client->status = MQTT_STATUS_IDLE;
}

// The report loop's push script, run through the worker pool.
class SyncReportLoop : public ::testing::Test {
protected:
    void SetUp() override {
        loop::init();
        worker_init();
        n.root().script("/usr/sbin/topomon_action.sh", test::sysroot::recorder("topomon_action.sh"));
        n.root().script("/usr/sbin/vnwhc_push.cron", test::sysroot::recorder("vnwhc_push.cron"));
    }
    void TearDown() override {
        worker_done();
        timer_drop(re_report_data);
        loop::done();
    }
    // Fires the period timer by hand and runs the loop until the push ended.
    void fire_and_wait() {
        re_report_loop_cb(&re_report_data.timeout);
        test::loop_guard guard(30000);
        test::poll_until idle([] {
            for (size_t i = 0; i < WORKER_COUNT; ++i)
                if (wk[i].in_use)
                    return false;
            return true;
        });
        loop::run();
        EXPECT_FALSE(guard.fired);
    }
    node n;
};

TEST_F(SyncReportLoop, PushScriptByMeshVersion) {
    cfg.mesh_version = 2;
    re_report_loop_init();
    ASSERT_TRUE(timer_made(re_report_data));
    EXPECT_GT(loop::timer_remaining(&re_report_data.timeout), FAST_LOOP_PERIOD_MS - 10000);
    fire_and_wait();
    EXPECT_EQ(n.calls("topomon_action.sh"), "push re\n");
    EXPECT_TRUE(loop::timer_pending(&re_report_data.timeout));

    cfg.mesh_version = 1;
    fire_and_wait();
    EXPECT_EQ(n.calls("vnwhc_push.cron"), "now\n");
}

TEST_F(SyncReportLoop, FastLoopRequestShortensThePeriod) {
    re_report_loop_init();
    re_report_data.flags = FAST_LOOP_ON | FAST_LOOP_REQUESTED;
    fire_and_wait();
    EXPECT_EQ(re_report_data.flags, uint32_t(FAST_LOOP_ON));
    EXPECT_TRUE(loop::timer_pending(&re_report_data.fast_timeout));
    EXPECT_LE(loop::timer_remaining(&re_report_data.timeout), FAST_LOOP_FAST_PERIOD_MS);
    re_report_fast_loop_cb(&re_report_data.fast_timeout);
    EXPECT_EQ(re_report_data.flags, 0u);
}

TEST_F(SyncReportLoop, NoFreeWorkerStopsTheLoop) {
    mqtt_test::log_capture log;
    re_report_loop_init();
    loop::timer_cancel(&re_report_data.timeout);
    worker *taken[WORKER_COUNT];
    for (worker *&w : taken)
        w = worker_get();
    re_report_loop_cb(&re_report_data.timeout);
    EXPECT_FALSE(loop::timer_pending(&re_report_data.timeout));
    EXPECT_NE(log.text().find("worker_get() error"), std::string::npos);
    for (worker *w : taken)
        worker_put(w);
}

TEST_F(SyncReportLoop, NotOnTheCap) {
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    re_report_loop_init();
    EXPECT_FALSE(timer_made(re_report_data));
}

}  // namespace
