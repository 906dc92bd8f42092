// The event loop over uloop: its timeouts and descriptor watches, a wake-up
// eventfd for other threads, and child watches through pidfds.
//
// uloop's own child handling reaps with waitpid(-1) on every SIGCHLD, which
// would take the exit status of children the daemon waits for itself
// (command output, exec_and_wait). So uloop_handle_sigchld is off and each
// watched child has a pidfd in the loop; when it becomes readable that one
// pid is reaped, and no other child is ever touched. Where pidfd_open fails
// (kernels before 5.3, sandboxes that refuse it) a SIGCHLD handler wakes the
// loop instead, and each watched pid is asked in turn: still only the
// loop's own children are reaped.
#include "platform/loop.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/openwrt/uloop_setup.h"

namespace loop_internal {

uloop_setup::uloop_setup(bool keep_sigpipe) : keep_sigpipe_(keep_sigpipe) {
    uloop_handle_sigchld = false;
    sigaction(SIGINT, nullptr, &int_);
    sigaction(SIGTERM, nullptr, &term_);
    sigaction(SIGPIPE, nullptr, &pipe_);
}

uloop_setup::~uloop_setup() {
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
    if (keep_sigpipe_)
        sigaction(SIGPIPE, &pipe_, nullptr);
}

}  // namespace loop_internal

namespace loop {
namespace {

// A child that somebody else reaped took its status along; it is reported
// as a failed exit.
constexpr int LOST_STATUS = 255 << 8;

// A child whose watch was deleted: still reaped, reported to nobody.
struct orphan {
    uloop_fd pidfd;  // fd -1 when watched by SIGCHLD
    pid_t pid;
};

// Touched only by the loop thread (or before it runs).
struct loop_data {
    bool ready = false;
    uloop_fd wake = {};
    std::set<fd_watch *> fds;  // registered watches, unregistered by done()
    std::set<process *> procs;
    std::list<orphan> orphans;  // stable addresses: uloop holds their pidfd records
    uloop_fd child_signal = {};  // registered once a child is watched by SIGCHLD
};
loop_data L;

std::atomic<bool> cancelled{false};
std::atomic<std::thread::id> owner{};

// Shared by the loop thread (run, done) and the threads that post to it:
// the daemon has none, a test drives the loop from a thread of its own.
std::mutex queue_lock;
std::deque<std::function<void()>> queue;  // guarded by queue_lock
bool running = false;                     // guarded by queue_lock

// One eventfd for the process's life: other threads may wake the loop at any
// moment, also while it is being set up or released.
int wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// Written by the SIGCHLD handler; one for the process's life, as the handler
// stays installed once it is needed.
int child_signal_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void on_sigchld(int) {
    const int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = write(child_signal_fd(), &one, sizeof one);
    (void)ignored;
    errno = saved;
}

void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd(), &one, sizeof one);
    (void)ignored;  // a full counter already means "wake up"
}

// uloop's own cancel flag is a plain bool: only the loop thread sets it.
void on_wake(uloop_fd *, unsigned) {
    uint64_t count;
    ssize_t ignored = read(wake_fd(), &count, sizeof count);
    (void)ignored;
    std::deque<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        todo.swap(queue);
    }
    for (auto &fn : todo)
        fn();
    if (cancelled)
        uloop_end();
}

void on_timeout(uloop_timeout *ut) {
    timer *t = VN_CONTAINER_OF(ut, timer, state.t);
    if (t->cb)
        t->cb(t);
}

// uloop folds a hang-up into its error flag; the descriptor tells which.
unsigned hangup_events(int fd) {
    pollfd p = {fd, 0, 0};
    if (poll(&p, 1, 0) <= 0)
        return ERROR_SEEN;
    unsigned events = 0;
    if (p.revents & POLLHUP)
        events |= EOF_SEEN;
    if (p.revents & (POLLERR | POLLNVAL))
        events |= ERROR_SEEN;
    return events ? events : ERROR_SEEN;
}

void on_fd(uloop_fd *u, unsigned uevents) {
    fd_watch *w = VN_CONTAINER_OF(u, fd_watch, state.u);
    unsigned events = 0;
    if (uevents & ULOOP_READ)
        events |= READ;
    if (uevents & ULOOP_WRITE)
        events |= WRITE;
    if (u->eof)
        events |= EOF_SEEN;
    if (u->error)
        events |= hangup_events(u->fd);
    if (w->cb)
        w->cb(w, events);
}

// pid when reaped now, 0 while it runs, -1 when it is not (or no longer) ours.
pid_t wait_nohang(pid_t pid, int *status) {
    pid_t r;
    do
        r = waitpid(pid, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r;
}

int open_pidfd(pid_t pid) {
    return int(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
}

void drop_pidfd(uloop_fd *u) {
    uloop_fd_delete(u);
    close(u->fd);
    u->fd = -1;
}

// Reaps p when it has ended: true, and its status reported.
bool reap(process *p) {
    int status = 0;
    pid_t r = wait_nohang(p->state.pid, &status);
    if (r == 0)
        return false;
    if (r < 0)
        status = LOST_STATUS;
    if (p->state.pidfd.fd >= 0)
        drop_pidfd(&p->state.pidfd);
    p->state.watched = false;
    L.procs.erase(p);
    if (p->cb)
        p->cb(p, status);
    return true;
}

void on_child(uloop_fd *u, unsigned) { reap(VN_CONTAINER_OF(u, process, state.pidfd)); }

// One SIGCHLD may stand for several children. A callback may add or delete
// watches, so the search starts over after each one reported.
void on_child_signal(uloop_fd *, unsigned) {
    uint64_t count;
    ssize_t ignored = read(child_signal_fd(), &count, sizeof count);
    (void)ignored;
    bool reported = true;
    while (reported) {
        reported = false;
        for (process *p : L.procs)
            if (p->state.pidfd.fd < 0 && reap(p)) {
                reported = true;
                break;
            }
    }
    int status;
    L.orphans.remove_if([&status](const orphan &o) { return o.pidfd.fd < 0 && wait_nohang(o.pid, &status) != 0; });
}

// Arms the SIGCHLD path; false when it cannot be had either.
bool watch_by_signal() {
    if (!L.child_signal.registered) {
        if (child_signal_fd() < 0)
            return false;
        static const bool handler = [] {
            struct sigaction sa = {};
            sa.sa_handler = on_sigchld;
            sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
            sigemptyset(&sa.sa_mask);
            return sigaction(SIGCHLD, &sa, nullptr) == 0;
        }();
        L.child_signal = {};
        L.child_signal.fd = child_signal_fd();
        L.child_signal.cb = on_child_signal;
        if (!handler || uloop_fd_add(&L.child_signal, ULOOP_READ | ULOOP_BLOCKING) < 0)
            return false;
    }
    // The child may have ended before anyone listened: look once anyway.
    on_sigchld(SIGCHLD);
    return true;
}

void on_orphan(uloop_fd *u, unsigned) {
    orphan *o = VN_CONTAINER_OF(u, orphan, pidfd);
    int status;
    if (wait_nohang(o->pid, &status) == 0)
        return;
    drop_pidfd(u);
    L.orphans.remove_if([o](const orphan &x) { return &x == o; });
}

unsigned uloop_flags(unsigned flags) {
    // The owner chose the descriptor's blocking mode; uloop must not change
    // it, and reports errors to the callback instead of dropping the watch.
    unsigned f = ULOOP_BLOCKING | ULOOP_ERROR_CB;
    if (flags & READ)
        f |= ULOOP_READ;
    if (flags & WRITE)
        f |= ULOOP_WRITE;
    return f;
}

}  // namespace

int init() {
    if (L.ready)
        return 0;
    if (wake_fd() < 0)
        return -1;
    {
        loop_internal::uloop_setup keep(false);
        if (uloop_init() < 0)
            return -1;
    }
    L.wake = {};
    L.wake.fd = wake_fd();
    L.wake.cb = on_wake;
    if (uloop_fd_add(&L.wake, ULOOP_READ | ULOOP_BLOCKING) < 0) {
        loop_internal::uloop_setup keep(true);
        uloop_done();
        return -1;
    }
    L.ready = true;
    cancelled = false;
    owner = std::this_thread::get_id();
    return 0;
}

void run() {
    if (!L.ready)
        return;
    owner = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        running = true;
    }
    // A cancel() before this point has left the eventfd readable, so the
    // first wake-up ends the run.
    if (!cancelled)
        uloop_run();
    // What try_post accepted while running is run before returning.
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        running = false;
        rest.swap(queue);
    }
    cancelled = false;
    for (auto &fn : rest)
        fn();
}

void cancel() {
    cancelled = true;
    wake();
}

void done() {
    if (L.ready) {
        for (fd_watch *w : L.fds)
            uloop_fd_delete(&w->state.u);
        L.fds.clear();
        int status;
        for (process *p : L.procs) {
            wait_nohang(p->state.pid, &status);
            if (p->state.pidfd.fd >= 0)
                drop_pidfd(&p->state.pidfd);
            p->state.watched = false;
        }
        L.procs.clear();
        for (orphan &o : L.orphans) {
            wait_nohang(o.pid, &status);
            if (o.pidfd.fd >= 0)
                drop_pidfd(&o.pidfd);
        }
        L.orphans.clear();
        if (L.child_signal.registered)
            uloop_fd_delete(&L.child_signal);
        uloop_fd_delete(&L.wake);
        loop_internal::uloop_setup keep(true);
        uloop_done();  // cancels every timer
        L.ready = false;
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        dropped.swap(queue);
    }
    owner = std::thread::id();
    cancelled = false;
}

bool in_loop_thread() { return owner.load() == std::this_thread::get_id(); }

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
    t->state.t.cb = on_timeout;
    return uloop_timeout_set(&t->state.t, ms > 0 ? ms : 0) == 0 ? 0 : -1;
}

int timer_cancel(timer *t) { return t && uloop_timeout_cancel(&t->state.t) == 0 ? 0 : -1; }

bool timer_pending(const timer *t) { return t && t->state.t.pending; }

int64_t timer_remaining(const timer *t) {
    if (!timer_pending(t))
        return -1;
    int64_t left = uloop_timeout_remaining64(const_cast<uloop_timeout *>(&t->state.t));
    return left > 0 ? left : 0;
}

int fd_add(fd_watch *w, unsigned flags) {
    if (!w || w->fd < 0 || !L.ready)
        return -1;
    if (!(flags & (READ | WRITE)))
        return fd_delete(w);
    uloop_fd &u = w->state.u;
    if (u.registered && u.fd != w->fd)
        fd_delete(w);
    u.fd = w->fd;
    u.cb = on_fd;
    if (uloop_fd_add(&u, uloop_flags(flags)) < 0)
        return -1;
    L.fds.insert(w);
    return 0;
}

int fd_delete(fd_watch *w) {
    if (!w || !w->state.u.registered)
        return -1;
    uloop_fd_delete(&w->state.u);
    L.fds.erase(w);
    return 0;
}

int process_add(process *p) {
    if (!p || p->pid <= 0 || !L.ready)
        return -1;
    if (process_pending(p)) {
        if (p->state.pid == p->pid)
            return 0;
        process_delete(p);
    }
    uloop_fd &u = p->state.pidfd;
    u = {};
    u.fd = open_pidfd(p->pid);
    p->state.pid = p->pid;
    if (u.fd >= 0) {
        u.cb = on_child;
        if (uloop_fd_add(&u, ULOOP_READ | ULOOP_BLOCKING) < 0) {
            close(u.fd);
            u.fd = -1;
            return -1;
        }
    } else if (!watch_by_signal()) {
        return -1;
    }
    p->state.watched = true;
    L.procs.insert(p);
    return 0;
}

int process_delete(process *p) {
    if (!process_pending(p))
        return -1;
    int pidfd = p->state.pidfd.fd;
    if (pidfd >= 0)
        uloop_fd_delete(&p->state.pidfd);
    p->state.pidfd.fd = -1;
    p->state.watched = false;
    L.procs.erase(p);
    int status;
    if (wait_nohang(p->state.pid, &status) != 0) {
        if (pidfd >= 0)
            close(pidfd);
        return 0;
    }
    L.orphans.push_back({{}, p->state.pid});
    orphan &o = L.orphans.back();
    o.pidfd.fd = pidfd;
    if (pidfd < 0)
        return 0;  // the SIGCHLD path reaps it
    o.pidfd.cb = on_orphan;
    if (uloop_fd_add(&o.pidfd, ULOOP_READ | ULOOP_BLOCKING) < 0) {
        close(pidfd);
        L.orphans.pop_back();
    }
    return 0;
}

bool process_pending(const process *p) { return p && p->state.watched; }

}  // namespace loop
