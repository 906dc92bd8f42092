// Loop helpers for tests: bounded runs and polling on the loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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

// The loop run by a thread of the test, as the daemon runs it on its main
// thread; call() runs a step on it, where every call of the loop's owners
// belongs.
class loop_thread {
public:
    loop_thread() {
        ready_ = loop::init() == 0;
        if (ready_)
            thread_ = std::thread([] { loop::run(); });
    }
    ~loop_thread() { stop(); }
    loop_thread(const loop_thread &) = delete;
    loop_thread &operator=(const loop_thread &) = delete;

    bool ready() const { return ready_; }
    // Runs fn on the loop thread and waits for it; false when it did not
    // run within the bound (fn may then still run later).
    bool call(const std::function<void()> &fn, std::chrono::seconds bound = std::chrono::seconds(30)) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        loop::post([fn, done] {
            fn();
            done->set_value();
        });
        return f.wait_for(bound) == std::future_status::ready;
    }
    // Ends the run and releases the loop (once).
    void stop() {
        if (thread_.joinable()) {
            loop::cancel();
            thread_.join();
        }
        if (ready_)
            loop::done();
        ready_ = false;
    }

private:
    bool ready_ = false;
    std::thread thread_;
};

}  // namespace test
