#include "core/timers.h"

#include "base/log.h"
#include "core/period_scale.h"

int fast_loop_advance(fast_loop_timer *t) {
    if (t->flags & FAST_LOOP_REQUESTED) {
        t->flags &= ~FAST_LOOP_REQUESTED;
        // Arming a pending window moves it: a request during fast mode
        // restarts the window from here.
        loop::timer_set(&t->fast_timeout, period_ms(FAST_LOOP_WINDOW_MS));
        t->flags |= FAST_LOOP_ON;
    }
    return period_ms((t->flags & FAST_LOOP_ON) ? FAST_LOOP_FAST_PERIOD_MS : FAST_LOOP_PERIOD_MS);
}

void fast_loop_leave(fast_loop_timer *t) {
    t->flags &= ~FAST_LOOP_ON;
    VN_LOG(LOG_DEBUG, "leave\n");
}

void fast_loop_request(fast_loop_timer *t) {
    // During fast mode the running period is left alone, so repeated requests cannot keep pushing
    // its expiry back.
    if (!(t->flags & FAST_LOOP_ON)) {
        t->flags |= FAST_LOOP_ON;
        loop::timer_set(&t->timeout, FAST_LOOP_KICK_MS);
    }
    t->flags |= FAST_LOOP_REQUESTED;
}
