// Creating child processes: the fork helper shared by the command helpers and
// the worker pool.
#pragma once

#include <sys/types.h>

// Forks a child that runs file (searched in PATH) with argv, with default
// signal dispositions and an empty signal mask, its standard output on
// stdout_fd when that is not -1, and no other descriptor of ours beyond
// standard input, output and error; with own_group it leads a process group
// of its own (its pid), so that everything it starts can be ended with it.
// The child exits with fail_code when it cannot. Returns the pid, or -1 with
// errno set.
pid_t fork_exec(const char *file, char *const argv[], int fail_code, int stdout_fd = -1, bool own_group = false);
