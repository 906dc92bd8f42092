// Loop helpers for tests: bounded runs and polling on the loop thread.
#pragma once

#include "platform/loop.h"

namespace test {

// Ends run() after a generous bound, so a lost wake-up or completion fails
// the test instead of hanging it.
struct loop_guard {
    loop::timer t;
    bool fired = false;
    explicit loop_guard(int ms = 15000) {
        t.cb = [](loop::timer *x) {
            VN_CONTAINER_OF(x, loop_guard, t)->fired = true;
            loop::cancel();
        };
        loop::timer_set(&t, ms);
    }
    ~loop_guard() { loop::timer_cancel(&t); }
};

// Calls fn every 10 ms on the loop thread until it returns true, then cancels.
struct poll_until {
    loop::timer t;
    bool (*fn)();
    explicit poll_until(bool (*f)()) : fn(f) {
        t.cb = [](loop::timer *x) {
            if (VN_CONTAINER_OF(x, poll_until, t)->fn())
                loop::cancel();
            else
                loop::timer_set(x, 10);
        };
        loop::timer_set(&t, 0);
    }
    ~poll_until() { loop::timer_cancel(&t); }
};

}  // namespace test
