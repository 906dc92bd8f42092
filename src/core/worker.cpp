#include "core/worker.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/wait.h>

#include "core/child.h"
#include "core/log.h"
#include "core/paths.h"

std::mutex child_process_lock;
worker *wk = nullptr;

namespace {

// The slots live for the whole process: a handler of the MQTT thread may
// still hold a claimed slot while the pool is released at shutdown, so
// releasing the pool only withdraws it (wk = NULL) and never frees memory a
// late run_cmd or worker_put could touch.
worker slots[WORKER_COUNT];

// Guards in_use, proc.pid and handed_over: slots are claimed from both
// service threads and released on the loop thread.
std::mutex pool_lock;

// A child forked off the loop thread whose registration with the loop is
// still queued: it counts as running (kill_process reports it), and the
// registration gives up when the slot no longer holds that child.
bool handed_over[WORKER_COUNT];

size_t index_of(const worker *w) { return size_t(w - slots); }
bool in_pool(const worker *w) { return w >= slots && w < slots + WORKER_COUNT; }

unsigned addr(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

void log_argv(char *const argv[]) {
    VN_LOG_AS(LOG_DEBUG, "run_cmd", "worker cmd: ");
    for (char *const *a = argv; a && *a; ++a)
        VN_LOG_AS(LOG_DEBUG, "run_cmd", " %s ", *a);
    VN_LOG_AS(LOG_DEBUG, "run_cmd", "\n");
}

// A child nobody supervises any more: the loop reaps it, reporting nothing.
void abandon_child(pid_t pid) {
    loop::process p;
    p.pid = pid;
    if (loop::process_add(&p) == 0)
        loop::process_delete(&p);
}

// Kills a child at once and reaps it; returns its wait status.
int end_child(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int timer_ms(uint32_t seconds) {
    return seconds > uint32_t(INT_MAX / 1000) ? INT_MAX : int(seconds * 1000);
}

// On the loop thread: supervise the child and arm its time limit, unless its
// slot was killed or released meanwhile.
void start_supervision(worker *w, pid_t pid, uint32_t timeout) {
    bool still_ours;
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        size_t i = index_of(w);
        still_ours = handed_over[i] && w->in_use && w->proc.pid == pid;
        handed_over[i] = false;
    }
    if (!still_ours) {
        abandon_child(pid);
        return;
    }
    if (loop::process_add(&w->proc) != 0) {
        // Unsupervised it could outlive its time limit: end it and say so.
        int status = end_child(pid);
        if (w->proc.cb)
            w->proc.cb(&w->proc, status);
        return;
    }
    if (timeout != 0)
        loop::timer_set(&w->timer, timer_ms(timeout));
}

// A command that never ran, or was cut off at its time limit, did not do its
// job: its caller is told so, as for a child that failed, and can roll back.
constexpr int not_started_status = 127 << 8;  // as a child that could not exec
constexpr int time_limit_status = SIGKILL;     // as a child killed by the signal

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
    bool report;
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        VN_LOG_AS(LOG_DEBUG, "kill_process", "0x%x pid[%d]\n", addr(w), int(w->proc.pid));
        if (w->proc.pid > 0) {
            kill(w->proc.pid, SIGKILL);
            w->proc.pid = -1;
        }
        report = loop::process_pending(&w->proc) || (in_pool(w) && handed_over[index_of(w)]);
    }
    if (report && w->proc.cb)
        w->proc.cb(&w->proc, status);
    else
        worker_put(w);
}

void kill_all_in_use() {
    for (worker &w : slots) {
        bool in_use;
        {
            std::lock_guard<std::mutex> lock(pool_lock);
            in_use = w.in_use;
        }
        if (in_use)
            kill_process(&w);
    }
}

// Runs fn on the loop thread and waits for it, at most `bound`; false when
// no loop runs. A loop thread that is stuck (reconnecting to a lost bus only
// ends once the loop is being stopped) is not waited for beyond the bound:
// fn still runs on it before its run() returns.
bool run_on_loop(void (*fn)(), std::chrono::milliseconds bound) {
    struct waiter {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
    };
    auto state = std::make_shared<waiter>();
    bool posted = loop::try_post([state, fn] {
        fn();
        std::lock_guard<std::mutex> lock(state->m);
        state->finished = true;
        state->cv.notify_all();
    });
    if (!posted)
        return false;
    std::unique_lock<std::mutex> lock(state->m);
    state->cv.wait_for(lock, bound, [&] { return state->finished; });
    return true;
}

}  // namespace

int worker_init() {
    std::lock_guard<std::mutex> lock(pool_lock);
    if (wk)
        return 0;
    for (size_t i = 0; i < WORKER_COUNT; ++i) {
        slots[i].in_use = false;
        slots[i].argv = nullptr;
        slots[i].timeout = 0;
        slots[i].proc.pid = -1;
        slots[i].proc.cb = nullptr;
        slots[i].timer.cb = worker_timeout_cb;
        handed_over[i] = false;
    }
    wk = slots;
    return 0;
}

worker *worker_get() {
    worker *found = nullptr;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        for (size_t i = 0; wk && i < WORKER_COUNT; ++i) {
            if (!wk[i].in_use) {
                wk[i].in_use = true;
                found = &wk[i];
                index = i;
                break;
            }
        }
    }
    if (!found) {
        VN_LOG(LOG_DEBUG, "Not available worker\n");
        return nullptr;
    }
    VN_LOG(LOG_DEBUG, "[%d] 0x%x\n", int(index), addr(found));
    return found;
}

void run_cmd(worker *w) {
    if (!w)
        return;
    if (!in_pool(w)) {
        VN_LOG(LOG_ERR, "worker 0x%x is not a pool slot\n", addr(w));
        report_not_started(w);
        return;
    }
    // Logged before the fork: the child of a threaded process must not touch
    // stdio or syslog locks another thread may hold.
    log_argv(w->argv);
    pid_t pid;
    int fork_errno;
    {
        std::lock_guard<std::mutex> lock(child_process_lock);
        pid = fork_exec(w->argv ? w->argv[0] : nullptr, w->argv, 127);
        fork_errno = errno;
    }
    if (pid < 0) {
        report_not_started(w);
        VN_LOG(LOG_ERR, "work fork error[%d]:%s\n", fork_errno, strerror(fork_errno));
        return;
    }
    bool withdrawn;
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        withdrawn = !wk;
        if (!withdrawn) {
            w->proc.pid = pid;
            handed_over[index_of(w)] = true;
        }
    }
    if (withdrawn) {
        // The pool went away while this child was being created: nobody
        // will supervise it, so it must not run.
        VN_LOG(LOG_ERR, "worker pool released, command not started\n");
        end_child(pid);
        report_not_started(w);
        return;
    }
    uint32_t timeout = w->timeout;
    if (loop::in_loop_thread())
        start_supervision(w, pid, timeout);
    else
        loop::post([w, pid, timeout] { start_supervision(w, pid, timeout); });
}

int worker_put(worker *w) {
    if (!w)
        return 0;
    std::lock_guard<std::mutex> lock(pool_lock);
    VN_LOG(LOG_DEBUG, "0x%x, use:%s, pid:%d\n", addr(w), w->in_use ? "true" : "false", int(w->proc.pid));
    if (!w->in_use)
        return 0;
    if (loop::timer_pending(&w->timer))
        loop::timer_cancel(&w->timer);
    if (loop::process_pending(&w->proc))
        loop::process_delete(&w->proc);
    if (in_pool(w))
        handed_over[index_of(w)] = false;
    w->in_use = false;
    w->proc.pid = -1;
    return 0;
}

void task_complete(loop::process *p, int status) {
    (void)status;
    if (p)
        worker_put(VN_CONTAINER_OF(p, worker, proc));
}

bool worker_start(const std::vector<std::string> &args, uint32_t timeout, loop::process_cb cb) {
    worker *w = worker_get();
    if (!w)
        return false;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    w->argv = argv.data();
    w->timeout = timeout;
    w->proc.cb = cb ? cb : task_complete;
    run_cmd(w);  // argv is not needed once it returns
    return true;
}

std::vector<std::string> timeout_argv(uint32_t seconds, std::vector<std::string> command) {
    std::vector<std::string> args = {sys_path("/usr/bin/timeout"), "-t", std::to_string(seconds), "-s", "9"};
    args.insert(args.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
    return args;
}

// At shutdown nothing acts on the result any more: reported as done.
void kill_process(worker *w) { stop_worker(w, 0); }

void worker_timeout_cb(loop::timer *t) {
    worker *w = VN_CONTAINER_OF(t, worker, timer);
    bool in_use;
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        in_use = w->in_use;
    }
    if (in_use)
        stop_worker(w, time_limit_status);
}

// Called by the main thread while the loop thread may still run: the kills
// and callbacks then run on the loop thread (and this waits for them), so
// the loop's records and the callbacks never run on two threads at once.
// With no loop running, nothing else touches them and they run right here.
int worker_done() {
    constexpr std::chrono::milliseconds loop_wait{3000};
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        if (!wk)
            return 0;
        wk = nullptr;  // no new claims from here on
    }
    if (loop::in_loop_thread() || !run_on_loop(kill_all_in_use, loop_wait))
        kill_all_in_use();
    return 0;
}
