// A budget of events per second (log lines, relayed lines, requests that start
// work on every node): the events past it are only counted, so that a flood
// costs a counter, and the count is logged once per burst.
#pragma once

#include <chrono>
#include <cstdint>

class rate_budget {
public:
    using clock = std::chrono::steady_clock;

    // per_window events in each window (a second unless given).
    explicit rate_budget(unsigned per_window, clock::duration window = std::chrono::seconds(1))
        : per_window_(per_window), window_(window) {}

    // True when one more event fits the current window; else it is counted.
    bool take(clock::time_point now = clock::now()) {
        if (now - window_start_ >= window_ || now < window_start_) {
            window_start_ = now;
            used_ = 0;
        }
        if (used_ >= per_window_) {
            refuse(1, now);
            return false;
        }
        ++used_;
        return true;
    }

    // Counts n events refused elsewhere into the current burst.
    void refuse(uint64_t n, clock::time_point now = clock::now()) {
        refused_ += n;
        last_refusal_ = now;
    }

    // The events refused since the last call, once a whole window has passed
    // without a refusal (at once with force): one log line per burst; 0 when
    // none or while the burst goes on.
    uint64_t ended_burst(bool force = false, clock::time_point now = clock::now()) {
        if (!refused_ || (!force && now - last_refusal_ < window_))
            return 0;
        uint64_t n = refused_;
        refused_ = 0;
        return n;
    }

    uint64_t refused() const { return refused_; }

private:
    unsigned per_window_;
    clock::duration window_;
    clock::time_point window_start_{};
    clock::time_point last_refusal_{};
    unsigned used_ = 0;
    uint64_t refused_ = 0;
};
