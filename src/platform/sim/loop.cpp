// The sim event loop over epoll: a sorted timer list, descriptor watches and
// child watches through pidfds, plus a wake-up eventfd for other threads.
#include "platform/loop.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loop {
namespace {

constexpr int MAX_EVENTS = 32;

// epoll data words: watch records are tagged in their low bits (their
// alignment keeps those bits free); an orphan's word carries its pid.
constexpr uint64_t TAG_FD = 0, TAG_PROC = 1, TAG_ORPHAN = 2, TAG_MASK = 3;
constexpr uint64_t DATA_DEAD = 0;  // the watch went away while its batch was handled
// Equal to TAG_MASK, a tag that no record uses, so it cannot match a watch or an orphan.
// dispatch() tests it before looking at tags.
constexpr uint64_t DATA_WAKE = 3;

// A child that somebody else reaped took its status along; it is reported
// as a failed exit.
constexpr int LOST_STATUS = 255 << 8;

// A child whose watch was deleted: still reaped, reported to nobody.
struct orphan {
    pid_t pid;
    int pidfd;
};

// Touched only by the loop thread (or before it runs).
struct loop_data {
    int epfd = -1;
    // Sorted by deadline: the head is due next, so next_timeout() and run_due_timers() look only
    // there.
    timer *timers = nullptr;
    timer *timers_tail = nullptr;
    fd_watch *fds = nullptr;
    process *procs = nullptr;
    std::vector<orphan> orphans;
    epoll_event *batch = nullptr;  // events being handled, so deleted watches can be dropped
    // Index of the first event not yet dispatched. run() advances it before each dispatch, so
    // forget_events() leaves the event in hand alone.
    int batch_next = 0;
    int batch_len = 0;
};
loop_data L;

std::atomic<bool> cancelled{false};
std::atomic<std::thread::id> owner{};

std::mutex queue_lock;
std::deque<std::function<void()>> queue;  // guarded by queue_lock
bool running = false;                     // guarded by queue_lock

// One eventfd for the process's life: other threads may wake the loop at any
// moment, also while it is being set up or released.
int wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd(), &one, sizeof one);
    (void)ignored;  // a full counter already means "wake up"
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t data_of(fd_watch *w) { return reinterpret_cast<uintptr_t>(w) | TAG_FD; }
uint64_t data_of(process *p) { return reinterpret_cast<uintptr_t>(p) | TAG_PROC; }
// The pid is shifted past the two tag bits: pid 1234 gives 4936 | 2 = 4938, and dispatch() gets
// 1234 back with data >> 2.
uint64_t orphan_data(pid_t pid) { return (uint64_t(pid) << 2) | TAG_ORPHAN; }

// Once a watch is deleted its owner may free the record, while events already fetched still hold
// its address. Those entries are blanked here so that dispatch() never follows them.
void forget_events(uint64_t data) {
    for (int i = L.batch_next; i < L.batch_len; ++i)
        if (L.batch[i].data.u64 == data)
            L.batch[i].data.u64 = DATA_DEAD;
}

// Intrusive doubly linked lists: a record links itself through its state.
template <typename T>
void list_link(T *&head, T *r) {
    r->state.prev = nullptr;
    r->state.next = head;
    if (head)
        head->state.prev = r;
    head = r;
}

template <typename T>
void list_unlink(T *&head, T *r) {
    (r->state.prev ? r->state.prev->state.next : head) = r->state.next;
    if (r->state.next)
        r->state.next->state.prev = r->state.prev;
    r->state.next = r->state.prev = nullptr;
}

void timer_unlink(timer *t) {
    timer_state &s = t->state;
    (s.prev ? s.prev->state.next : L.timers) = s.next;
    (s.next ? s.next->state.prev : L.timers_tail) = s.prev;
    s.next = s.prev = nullptr;
    s.pending = false;
}

// Goes after every timer due no later, so equal deadlines keep arming order;
// the search starts at the tail, where a new deadline usually belongs.
void timer_link(timer *t) {
    // With deadlines 100, 200, 200, 300 and a new 200, the walk passes 300 and stops at the second
    // 200; the new timer goes between those two. A null after means the new head. The timer must
    // not be linked already.
    timer *after = L.timers_tail;
    while (after && after->state.deadline_ms > t->state.deadline_ms)
        after = after->state.prev;
    timer *before = after ? after->state.next : L.timers;
    t->state.prev = after;
    t->state.next = before;
    (after ? after->state.next : L.timers) = t;
    (before ? before->state.prev : L.timers_tail) = t;
    t->state.pending = true;
}

// pid when reaped now, 0 while it runs, -1 when it is not (or no longer) ours.
pid_t wait_nohang(pid_t pid, int *status) {
    pid_t r;
    do
        r = waitpid(pid, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r;
}

void drop_pidfd(int pidfd) {
    epoll_ctl(L.epfd, EPOLL_CTL_DEL, pidfd, nullptr);
    close(pidfd);
}

// Leaves the pidfd alone: the caller closes it or hands it to an orphan.
void unwatch(process *p) {
    list_unlink(L.procs, p);
    p->state.pending = false;
    forget_events(data_of(p));
}

// Asks about state.pid, since p->pid may have been changed since process_add(). While the child
// still runs, the watch is left as it is.
void on_child(process *p) {
    int status = 0;
    pid_t r = wait_nohang(p->state.pid, &status);
    if (r == 0)
        return;
    if (r < 0)
        status = LOST_STATUS;
    // The record is fully detached before the callback, which may therefore add it again or free
    // it; p is not touched afterwards.
    drop_pidfd(p->state.pidfd);
    p->state.pidfd = -1;
    unwatch(p);
    if (p->cb)
        p->cb(p, status);
}

void on_orphan(pid_t pid) {
    for (size_t i = 0; i < L.orphans.size(); ++i) {
        if (L.orphans[i].pid != pid)
            continue;
        int status;
        // Nonzero covers both a child reaped now and one reaped elsewhere; either way there is
        // nothing left to wait for. The last orphan then fills the gap, as order does not matter.
        if (wait_nohang(pid, &status) != 0) {
            drop_pidfd(L.orphans[i].pidfd);
            L.orphans[i] = L.orphans.back();
            L.orphans.pop_back();
        }
        return;
    }
}

void run_posted() {
    uint64_t count;
    // The counter is reset before the queue is taken. A function posted after the swap writes the
    // counter again and wakes the loop; with the two steps reversed, a post between them could
    // lose its wake-up.
    ssize_t ignored = read(wake_fd(), &count, sizeof count);
    (void)ignored;
    std::deque<std::function<void()>> todo;
    {
        // Only the swap is done under the lock, so a posted function may itself call post(). What
        // it posts waits for the next wake-up and cannot keep this pass going.
        std::lock_guard<std::mutex> lock(queue_lock);
        todo.swap(queue);
    }
    for (auto &fn : todo)
        fn();
}

void dispatch(const epoll_event &ev) {
    uint64_t data = ev.data.u64;
    if (data == DATA_DEAD)
        return;
    if (data == DATA_WAKE) {
        run_posted();
        return;
    }
    switch (data & TAG_MASK) {
    case TAG_FD: {
        // No mask is needed here because TAG_FD is 0, so the word is the plain address.
        auto *w = reinterpret_cast<fd_watch *>(data);
        unsigned events = 0;
        if (ev.events & EPOLLIN)
            events |= READ;
        if (ev.events & EPOLLOUT)
            events |= WRITE;
        if (ev.events & (EPOLLHUP | EPOLLRDHUP))
            events |= EOF_SEEN;
        if (ev.events & EPOLLERR)
            events |= ERROR_SEEN;
        if (w->cb)
            w->cb(w, events);
        break;
    }
    case TAG_PROC:
        on_child(reinterpret_cast<process *>(data & ~TAG_MASK));
        break;
    case TAG_ORPHAN:
        on_orphan(pid_t(data >> 2));
        break;
    }
}

void run_due_timers() {
    // The clock is read once, so a callback that keeps setting its timer to 0 ms stays in this
    // pass only until the millisecond changes; its new deadline is then later than now. Each timer
    // is unlinked before its callback, which may set it again or free it.
    int64_t now = now_ms();
    while (L.timers && L.timers->state.deadline_ms <= now && !cancelled) {
        timer *t = L.timers;
        timer_unlink(t);
        if (t->cb)
            t->cb(t);
    }
}

// The wait for epoll_wait(): -1 blocks until an event, 0 only polls. A deadline of 5000 at time
// 4200 gives 800. A wait cut to INT_MAX just ends early and is worked out again on the next turn.
int next_timeout() {
    if (!L.timers)
        return -1;
    int64_t left = L.timers->state.deadline_ms - now_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

}  // namespace

// Returns 0 without changing anything when already set up. The calling thread counts as the loop
// thread until run() names its own.
int init() {
    if (L.epfd >= 0)
        return 0;
    if (wake_fd() < 0)
        return -1;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return -1;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = DATA_WAKE;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd(), &ev) != 0) {
        close(ep);
        return -1;
    }
    L.epfd = ep;
    cancelled = false;
    owner = std::this_thread::get_id();
    return 0;
}

// Each turn runs due timers, waits, then handles one batch. The cancel flag is not cleared on
// entry, so a cancel() made after init() ends the run before it waits.
void run() {
    if (L.epfd < 0)
        return;
    owner = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        running = true;
    }
    epoll_event events[MAX_EVENTS];
    while (!cancelled) {
        run_due_timers();
        if (cancelled)
            break;
        int n = epoll_wait(L.epfd, events, MAX_EVENTS, next_timeout());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        L.batch = events;
        L.batch_len = n;
        // A cancel stops in mid-batch. The watches are level-triggered, so conditions that still
        // hold are reported again if the loop is run later.
        for (L.batch_next = 0; L.batch_next < n && !cancelled;)
            dispatch(events[L.batch_next++]);
        L.batch = nullptr;
        L.batch_len = L.batch_next = 0;
    }
    // What try_post accepted while running is run before returning.
    std::deque<std::function<void()>> rest;
    {
        // Clearing the flag and taking the queue under one lock leaves try_post() two outcomes:
        // its function is in rest, or it returns false.
        std::lock_guard<std::mutex> lock(queue_lock);
        running = false;
        rest.swap(queue);
    }
    cancelled = false;
    for (auto &fn : rest)
        fn();
}

void cancel() {
    // The flag is set before the wake-up, so a loop blocked in epoll_wait() finds it set when it
    // returns. This works from any thread.
    cancelled = true;
    wake();
}

// Detaches every record without calling its callback; the records still belong to their owners and
// can be added again after another init(). Children are not waited for: only one that has already
// ended is reaped.
void done() {
    while (L.timers)
        timer_unlink(L.timers);
    while (fd_watch *w = L.fds) {
        list_unlink(L.fds, w);
        w->state.registered = false;
    }
    int status;
    while (process *p = L.procs) {
        wait_nohang(p->state.pid, &status);
        close(p->state.pidfd);
        p->state.pidfd = -1;
        unwatch(p);
    }
    for (const orphan &o : L.orphans) {
        wait_nohang(o.pid, &status);
        close(o.pidfd);
    }
    L.orphans.clear();
    if (L.epfd >= 0)
        close(L.epfd);
    L.epfd = -1;
    // The functions are destroyed when this goes out of scope, after the lock is released, so a
    // destructor among their captures may use the queue.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        dropped.swap(queue);
    }
    owner = std::thread::id();
    cancelled = false;
}

bool in_loop_thread() { return owner.load() == std::this_thread::get_id(); }

// Accepted whether or not the loop runs: without a run the function stays queued until the next
// run() takes it or done() drops it.
void post(std::function<void()> fn) {
    if (!fn)
        return;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        queue.push_back(std::move(fn));
    }
    wake();
}

bool try_post(std::function<void()> fn) {
    if (!fn)
        return false;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        if (!running)
            return false;
        queue.push_back(std::move(fn));
    }
    wake();
    return true;
}

int timer_set(timer *t, int ms) {
    if (!t)
        return -1;
    if (t->state.pending)
        timer_unlink(t);
    // A zero or negative delay makes the timer due at once, but its callback still runs from the
    // loop, not from here.
    t->state.deadline_ms = now_ms() + (ms > 0 ? ms : 0);
    timer_link(t);
    return 0;
}

int timer_cancel(timer *t) {
    if (!t || !t->state.pending)
        return -1;
    timer_unlink(t);
    return 0;
}

bool timer_pending(const timer *t) { return t && t->state.pending; }

int64_t timer_remaining(const timer *t) {
    if (!timer_pending(t))
        return -1;
    int64_t left = t->state.deadline_ms - now_ms();
    return left > 0 ? left : 0;
}

// Also changes the flags of a watch already registered. Asking for neither READ nor WRITE removes
// the watch, which gives -1 if there was none. w->fd must stay the same while registered, since
// later calls pass it to epoll.
int fd_add(fd_watch *w, unsigned flags) {
    if (!w || w->fd < 0 || L.epfd < 0)
        return -1;
    if (!(flags & (READ | WRITE)))
        return fd_delete(w);
    epoll_event ev = {};
    ev.events = EPOLLRDHUP | ((flags & READ) ? EPOLLIN : 0u) | ((flags & WRITE) ? EPOLLOUT : 0u);
    ev.data.u64 = data_of(w);
    if (epoll_ctl(L.epfd, w->state.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w->fd, &ev) != 0)
        return -1;
    w->state.flags = flags;
    if (!w->state.registered) {
        list_link(L.fds, w);
        w->state.registered = true;
    }
    return 0;
}

// Does not close the descriptor. Call it before closing, while w->fd still names the registered
// one.
int fd_delete(fd_watch *w) {
    if (!w || !w->state.registered)
        return -1;
    epoll_ctl(L.epfd, EPOLL_CTL_DEL, w->fd, nullptr);
    list_unlink(L.fds, w);
    w->state.registered = false;
    w->state.flags = 0;
    forget_events(data_of(w));
    return 0;
}

int process_add(process *p) {
    if (!p || p->pid <= 0 || L.epfd < 0)
        return -1;
    if (p->state.pending) {
        if (p->state.pid == p->pid)
            return 0;
        // The record now names another child; the earlier one, if still running, becomes an orphan
        // and is reaped without a report.
        process_delete(p);
    }
    // A child that has ended but is not yet reaped can still be opened; its pidfd is readable at
    // once, so the exit is reported from the loop.
    int pidfd = int(syscall(SYS_pidfd_open, p->pid, 0));  // close-on-exec by default
    if (pidfd < 0)
        return -1;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = data_of(p);
    if (epoll_ctl(L.epfd, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
        close(pidfd);
        return -1;
    }
    p->state.pidfd = pidfd;
    p->state.pid = p->pid;
    p->state.pending = true;
    list_link(L.procs, p);
    return 0;
}

int process_delete(process *p) {
    if (!p || !p->state.pending)
        return -1;
    int pidfd = p->state.pidfd;
    pid_t pid = p->state.pid;
    p->state.pidfd = -1;
    unwatch(p);
    int status;
    // An already ended child is reaped here and its status dropped. Otherwise the pidfd stays in
    // epoll.
    if (wait_nohang(pid, &status) != 0) {
        drop_pidfd(pidfd);
        return 0;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = orphan_data(pid);
    // Replaces the record's address with the pid in the registration, so p may be freed once this
    // returns.
    epoll_ctl(L.epfd, EPOLL_CTL_MOD, pidfd, &ev);
    L.orphans.push_back({pid, pidfd});
    return 0;
}

bool process_pending(const process *p) { return p && p->state.pending; }

}  // namespace loop
