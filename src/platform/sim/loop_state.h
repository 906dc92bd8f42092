// Internals of the sim loop's records (epoll, timer list, pidfd watches).
#pragma once

#include <cstdint>

namespace loop {

struct timer;
struct timer_state {
    bool pending = false;
    int64_t deadline_ms = 0;  // CLOCK_MONOTONIC
    timer *next = nullptr;    // the loop's list, sorted by deadline, then arming order
    timer *prev = nullptr;
};

struct fd_watch_state {
    bool registered = false;
    unsigned flags = 0;
};

struct process_state {
    bool pending = false;
    int pidfd = -1;
};

}  // namespace loop
