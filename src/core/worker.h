// The worker pool: supervised child processes whose completion is reported on
// the event loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"

#define WORKER_COUNT 20

struct worker {
    bool in_use;
    char **argv;        // program and arguments, NULL-terminated; needed until run_cmd returns
    // When set, run in a forked copy of the daemon in place of the program
    // (argv[0] then only names it); needed until run_cmd returns.
    const std::function<int()> *call;
    int out_fd;         // the child's standard output when not -1
    uint32_t timeout;   // seconds; 0 = none
    loop::process proc; // proc.cb: the caller's completion callback
    loop::timer timer;  // time limit, callback worker_timeout_cb
};

extern worker *wk;  // WORKER_COUNT slots; NULL before worker_init and after worker_done
// Tests: sees every worker run_cmd starts (its argv and time limit), as the
// publish seam sees every message.
using worker_run_hook_fn = void (*)(const worker &w);
extern worker_run_hook_fn worker_run_hook;

int worker_init();
worker *worker_get();
void run_cmd(worker *w);
int worker_put(worker *w);
// The plain completion callback: returns the slot to the pool.
void task_complete(loop::process *p, int status);
// Claims a worker and runs args (program first) in it with a time limit in
// seconds and cb (task_complete when null) as completion. False when no
// worker is free; the caller logs that in its own words.
bool worker_start(const std::vector<std::string> &args, uint32_t timeout, loop::process_cb cb = nullptr);
// The same in a worker the caller has claimed (worker_get), for callers that
// note which worker runs what before it starts; cb may then run at once,
// when the command cannot be started.
void worker_exec(worker *w, const std::vector<std::string> &args, uint32_t timeout, loop::process_cb cb = nullptr);
// Runs call in a forked copy of the daemon in place of a program, supervised
// as a command is (process group, time limit, cb as completion with its
// return value as exit status); name is what the logs call it. Its standard
// output is out_fd, which the caller reads through a descriptor watch; it
// holds no other descriptor of ours.
void worker_call(worker *w, const char *name, const std::function<int()> &call, int out_fd, uint32_t timeout,
                 loop::process_cb cb);
// Ends the child early (shutdown, or a caller that no longer wants it): its
// whole process group is killed; a child that still ran is reported with 0.
void kill_process(worker *w);
// The time limit, enforced here rather than by a timeout applet: the child's
// process group is killed and the child reported as killed by SIGKILL (what
// the router's `timeout -s 9` gave), so that its caller treats the cut-off
// command as failed.
void worker_timeout_cb(loop::timer *t);
int worker_done();
