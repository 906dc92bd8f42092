#include "sync/report_loop.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/period_scale.h"
#include "core/worker.h"
#include "mqtt/feature.h"
#include "platform/loop.h"

namespace {

constexpr uint32_t push_limit_s = 5;

}  // namespace

bool start_status_push() {
    std::vector<std::string> command;
    if (cfg.mesh_version < 2)
        command = {sys_path("/usr/sbin/vnwhc_push.cron"), "now"};
    else
        command = {sys_path("/usr/sbin/topomon_action.sh"), "push", cfg.is_whc_cap ? "cap" : "re"};
    return worker_start(command, push_limit_s);
}

void re_report_loop_cb(loop::timer *t) {
    fast_loop_timer *report = VN_CONTAINER_OF(t, fast_loop_timer, timeout);
    if (!start_status_push()) {
        // Not re-armed: a fast-loop request starts the loop again.
        VN_LOG(LOG_ERR, "re_report_loop_cb() call worker_get() error\n");
        return;
    }
    loop::timer_set(&report->timeout, fast_loop_advance(report));
}

void re_report_fast_loop_cb(loop::timer *t) {
    // t is the record's fast_timeout member here, not timeout, so the container must be worked out
    // from that member or the pointer would be off.
    fast_loop_leave(VN_CONTAINER_OF(t, fast_loop_timer, fast_timeout));
}

void re_report_loop_init() {
    if (!cfg.is_whc_re)
        return;
    arm(timer_make(re_report_data, re_report_loop_cb, re_report_fast_loop_cb), period_ms(FAST_LOOP_PERIOD_MS));
}

fast_loop_timer re_report_data;

namespace {

void start(const feature_context &) { re_report_loop_init(); }

void stop() { timer_drop(re_report_data); }

}  // namespace

constexpr feature report_loop_feature{"report_loop", {}, {}, nullptr, start, stop};
