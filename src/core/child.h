// Creating child processes: the lock that serialises it and the fork helper
// shared by the command helpers and the worker pool.
#pragma once

#include <mutex>
#include <sys/types.h>

// Held only around the creation of a child, never while waiting for one.
extern std::mutex child_process_lock;

// Forks a child that runs file (searched in PATH) with argv, with default
// signal dispositions and an empty signal mask; the child exits with
// fail_code when it cannot. Returns the pid, or -1 with errno set.
pid_t fork_exec(const char *file, char *const argv[], int fail_code);
