// Event loop port: timers, descriptor watches, child-process watches.
// One loop per process, run by one thread. Every call except post(),
// try_post(), cancel() and in_loop_thread() must be made from that thread
// (or before it starts running).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "loop_state.h"  // per-platform record internals (platform/<name>/)

// Recovers the record that embeds a loop record (timers and worker slots
// are found from the callback's argument this way). Records must be
// standard-layout.
#define VN_CONTAINER_OF(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

namespace loop {

struct timer;
using timer_cb = void (*)(timer *t);
struct timer {
    timer_cb cb = nullptr;
    timer_state state;
};

enum : unsigned { READ = 1u, WRITE = 2u, EOF_SEEN = 4u, ERROR_SEEN = 8u };
struct fd_watch;
using fd_cb = void (*)(fd_watch *w, unsigned events);
struct fd_watch {
    int fd = -1;
    fd_cb cb = nullptr;
    fd_watch_state state;
};

struct process;
// status is the raw wait status of the child.
using process_cb = void (*)(process *p, int status);
struct process {
    pid_t pid = -1;
    process_cb cb = nullptr;
    process_state state;
};

int init();    // 0, or -1 when the loop cannot be set up; calling again is harmless
void run();    // runs callbacks until cancel()
void cancel(); // any thread: ends run() promptly
void done();   // releases the loop; init() may be called again afterwards
// True in the thread that runs the loop (before run(): the one that called init()).
bool in_loop_thread();
// Any thread: queues fn to run on the loop thread and wakes the loop. What
// is queued while no loop runs waits for the next run() (done() drops it).
void post(std::function<void()> fn);
// Any thread: queues fn only while run() is active and returns true; such a
// fn runs before run() returns. false (fn dropped) when no loop runs, so the
// caller may do the work itself.
bool try_post(std::function<void()> fn);

// Arming a pending timer moves its deadline; equal deadlines fire in arming order.
int timer_set(timer *t, int ms);
int timer_cancel(timer *t);
bool timer_pending(const timer *t);
int64_t timer_remaining(const timer *t);  // ms until expiry, -1 when not pending

int fd_add(fd_watch *w, unsigned flags);  // flags: READ and/or WRITE
int fd_delete(fd_watch *w);

// Watches a child: its wait status goes to the callback once, and the loop
// reaps it. A deleted watch reports nothing, but the loop still reaps that
// child. Children the loop was never given are left to their owners.
int process_add(process *p);
int process_delete(process *p);
bool process_pending(const process *p);

}  // namespace loop
