#include "core/worker.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include "core/child.h"
#include "core/counters.h"
#include "base/log.h"

worker *wk = nullptr;
worker_run_hook_fn worker_run_hook = nullptr;

namespace {

// The slots live for the whole process; releasing the pool only withdraws
// it (wk = NULL), so a caller still holding a claimed slot never touches
// freed memory.
worker slots[WORKER_COUNT];

bool in_pool(const worker *w) { return w >= slots && w < slots + WORKER_COUNT; }

unsigned addr(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

void log_argv(char *const argv[]) {
    VN_LOG_AS(LOG_DEBUG, "run_cmd", "worker cmd: ");
    for (char *const *a = argv; a && *a; ++a)
        VN_LOG_AS(LOG_DEBUG, "run_cmd", " %s ", *a);
    VN_LOG_AS(LOG_DEBUG, "run_cmd", "\n");
}

// SIGKILL to the child's whole process group: a script's own children (a
// sleep, a reload it started) end with it rather than run on unsupervised.
// While the child is not reaped its pid cannot name another group.
void kill_group(pid_t pid) {
    if (kill(-pid, SIGKILL) != 0)
        kill(pid, SIGKILL);
}

// Kills a child at once and reaps it; returns its wait status.
int end_child(pid_t pid) {
    kill_group(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int timer_ms(uint32_t seconds) {
    return seconds > uint32_t(INT_MAX / 1000) ? INT_MAX : int(seconds * 1000);
}

// A command that never ran, or was cut off at its time limit, did not do its
// job: its caller is told so, as for a child that failed, and can roll back.
constexpr int not_started_status = 127 << 8;  // as a child that could not exec
// The router's timeout applet kills the program itself (it runs in the
// applet's own process), so its caller saw the raw status of a SIGKILL.
constexpr int time_limit_status = SIGKILL;

void report_not_started(worker *w) {
    if (w->proc.cb)
        w->proc.cb(&w->proc, not_started_status);
}

// Ends the child and reports it with status, once, if it still ran. A
// reported slot is released by its completion callback, which may already
// have handed it to a new command by the time it returns; so the slot is
// released here only when no callback ran.
void stop_worker(worker *w, int status) {
    if (!w)
        return;
    VN_LOG_AS(LOG_DEBUG, "kill_process", "0x%x pid[%d]\n", addr(w), int(w->proc.pid));
    if (w->proc.pid > 0) {
        if (loop::process_pending(&w->proc))
            kill_group(w->proc.pid);
        w->proc.pid = -1;
    }
    if (loop::process_pending(&w->proc) && w->proc.cb)
        w->proc.cb(&w->proc, status);
    else
        worker_put(w);
}

}  // namespace

int worker_init() {
    if (wk)
        return 0;
    for (worker &w : slots) {
        w.in_use = false;
        w.argv = nullptr;
        w.call = nullptr;
        w.out_fd = -1;
        w.timeout = 0;
        w.proc.pid = -1;
        w.proc.cb = nullptr;
        w.timer.cb = worker_timeout_cb;
    }
    wk = slots;
    return 0;
}

worker *worker_get() {
    for (size_t i = 0; wk && i < WORKER_COUNT; ++i) {
        if (!wk[i].in_use) {
            wk[i].in_use = true;
            wk[i].call = nullptr;  // a command, until the caller says otherwise
            wk[i].out_fd = -1;
            VN_LOG(LOG_DEBUG, "[%d] 0x%x\n", int(i), addr(&wk[i]));
            return &wk[i];
        }
    }
    VN_LOG(LOG_DEBUG, "Not available worker\n");
    return nullptr;
}

void run_cmd(worker *w) {
    if (!w)
        return;
    if (!in_pool(w)) {
        VN_LOG(LOG_ERR, "worker 0x%x is not a pool slot\n", addr(w));
        report_not_started(w);
        return;
    }
    if (!wk) {
        // Released at shutdown: nobody would supervise the child.
        VN_LOG(LOG_ERR, "worker pool released, command not started\n");
        report_not_started(w);
        return;
    }
    // Logged before the fork: the child of a threaded process must not touch
    // stdio or syslog locks another thread may hold.
    log_argv(w->argv);
    if (worker_run_hook)
        worker_run_hook(*w);
    pid_t pid = w->call ? fork_call(*w->call, 127, w->out_fd, true)
                        : fork_exec(w->argv ? w->argv[0] : nullptr, w->argv, 127, w->out_fd, true);
    if (pid < 0) {
        int fork_errno = errno;
        report_not_started(w);
        VN_LOG(LOG_ERR, "work fork error[%d]:%s\n", fork_errno, strerror(fork_errno));
        return;
    }
    w->proc.pid = pid;
    if (loop::process_add(&w->proc) != 0) {
        // Unsupervised it could outlive its time limit: end it and say so.
        int status = end_child(pid);
        if (w->proc.cb)
            w->proc.cb(&w->proc, status);
        return;
    }
    if (w->timeout != 0)
        loop::timer_set(&w->timer, timer_ms(w->timeout));
}

int worker_put(worker *w) {
    if (!w)
        return 0;
    VN_LOG(LOG_DEBUG, "0x%x, use:%s, pid:%d\n", addr(w), w->in_use ? "true" : "false", int(w->proc.pid));
    if (!w->in_use)
        return 0;
    if (loop::timer_pending(&w->timer))
        loop::timer_cancel(&w->timer);
    if (loop::process_pending(&w->proc))
        loop::process_delete(&w->proc);
    w->in_use = false;
    w->proc.pid = -1;
    return 0;
}

void task_complete(loop::process *p, int status) {
    (void)status;
    if (p)
        worker_put(VN_CONTAINER_OF(p, worker, proc));
}

void worker_exec(worker *w, const std::vector<std::string> &args, uint32_t timeout, loop::process_cb cb) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    w->argv = argv.data();
    w->timeout = timeout;
    w->proc.cb = cb ? cb : task_complete;
    run_cmd(w);  // argv is not needed once it returns
}

void worker_call(worker *w, const char *name, const std::function<int()> &call, int out_fd, uint32_t timeout,
                 loop::process_cb cb) {
    char *argv[] = {const_cast<char *>(name), nullptr};
    w->argv = argv;
    w->call = &call;
    w->out_fd = out_fd;
    w->timeout = timeout;
    w->proc.cb = cb ? cb : task_complete;
    run_cmd(w);
}

bool worker_start(const std::vector<std::string> &args, uint32_t timeout, loop::process_cb cb) {
    worker *w = worker_get();
    if (!w)
        return false;
    worker_exec(w, args, timeout, cb);
    return true;
}

// At shutdown nothing acts on the result any more: reported as done.
void kill_process(worker *w) { stop_worker(w, 0); }

void worker_timeout_cb(loop::timer *t) {
    worker *w = VN_CONTAINER_OF(t, worker, timer);
    if (w->in_use) {
        counter_add(counter::worker_timeouts);
        stop_worker(w, time_limit_status);
    }
}

// On the loop thread (or with no loop running): the kills and callbacks
// touch the loop's records.
int worker_done() {
    if (!wk)
        return 0;
    wk = nullptr;  // no new claims from here on
    for (worker &w : slots)
        if (w.in_use)
            kill_process(&w);
    return 0;
}
