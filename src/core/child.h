// Creating child processes: the fork helper shared by the command helpers and
// the worker pool.
#pragma once

#include <sys/types.h>

// Forks a child that runs file (searched in PATH) with argv, with default
// signal dispositions and an empty signal mask, its standard output on
// stdout_fd when that is not -1; the child exits with fail_code when it
// cannot. Returns the pid, or -1 with errno set.
pid_t fork_exec(const char *file, char *const argv[], int fail_code, int stdout_fd = -1);
