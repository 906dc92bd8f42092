// Internals of the sim loop's records (epoll, timer list, pidfd watches).
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace loop {

struct timer;
struct timer_state {
    bool pending = false;
    int64_t deadline_ms = 0;  // CLOCK_MONOTONIC
    timer *next = nullptr;    // the loop's list, sorted by deadline, then arming order
    timer *prev = nullptr;
};

struct fd_watch;
struct fd_watch_state {
    bool registered = false;
    unsigned flags = 0;
    fd_watch *next = nullptr;  // the loop's list of registered watches
    fd_watch *prev = nullptr;
};

struct process;
struct process_state {
    bool pending = false;
    int pidfd = -1;
    pid_t pid = -1;  // the pid watched; the record's own pid may be cleared meanwhile
    process *next = nullptr;  // the loop's list of watched children
    process *prev = nullptr;
};

}  // namespace loop
