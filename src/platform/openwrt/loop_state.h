// Internals of the loop's records: uloop's own timeout and descriptor
// records; a child is watched through a descriptor for its pid, or, where the
// kernel has none, through SIGCHLD.
#pragma once

#include <sys/types.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace loop {

struct timer_state {
    uloop_timeout t = {};
};

struct fd_watch_state {
    uloop_fd u = {};
};

struct process_state {
    uloop_fd pidfd = {nullptr, -1, false, false, false, 0};  // fd -1 when watched by SIGCHLD, or not at all
    pid_t pid = -1;       // the pid watched; the record's own pid may be cleared meanwhile
    bool watched = false;
};

}  // namespace loop
