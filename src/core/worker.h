// The worker pool: supervised child processes whose completion is reported on
// the event loop thread.
#pragma once

#include <cstdint>

#include "platform/loop.h"

#define WORKER_COUNT 20

struct worker {
    bool in_use;
    char **argv;        // program and arguments, NULL-terminated; needed until run_cmd returns
    uint32_t timeout;   // seconds; 0 = none
    loop::process proc; // proc.cb: the caller's completion callback
    loop::timer timer;  // time limit, callback worker_timeout_cb
};

extern worker *wk;  // WORKER_COUNT slots; NULL before worker_init and after worker_done

int worker_init();
worker *worker_get();
void run_cmd(worker *w);
int worker_put(worker *w);
// The plain completion callback: returns the slot to the pool.
void task_complete(loop::process *p, int status);
void kill_process(worker *w);
void worker_timeout_cb(loop::timer *t);
int worker_done();
