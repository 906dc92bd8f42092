// The RE's report loop: starts the firmware's status push script every
// 120 s, every 10 s during a fast-mode window.
#pragma once

#include "core/timers.h"

struct feature;
namespace loop {
struct timer;
}

// The firmware's status push script in a worker with a 5 s limit (the old
// scheme's cron job before mesh version 2); false when no worker is free.
bool start_status_push();

void re_report_loop_cb(loop::timer *t);
void re_report_fast_loop_cb(loop::timer *t);
// RE only: makes re_report_data anew and arms it for 120 s.
void re_report_loop_init();
// The RE's report timer, made on an RE only.
extern fast_loop_timer re_report_data;

// The RE's report timer.
extern const feature report_loop_feature;
