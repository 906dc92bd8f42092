// The RE's report loop: starts the firmware's status push script every
// 120 s, every 10 s during a fast-mode window.
#pragma once

namespace loop {
struct timer;
}

void re_report_loop_cb(loop::timer *t);
void re_report_fast_loop_cb(loop::timer *t);
// RE only: (re)creates re_report_data and arms it for 120 s.
void re_report_loop_init();
