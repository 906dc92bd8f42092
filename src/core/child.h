// Creating child processes: the fork helper shared by the command helpers and
// the worker pool.
#pragma once

#include <functional>
#include <sys/types.h>

// Forks a child that runs file (searched in PATH) with argv, with default
// signal dispositions and an empty signal mask, its standard output on
// stdout_fd when that is not -1, and no other descriptor of ours beyond
// standard input, output and error; with own_group it leads a process group
// of its own (its pid), so that everything it starts can be ended with it.
// The child exits with fail_code when it cannot. Returns the pid, or -1 with
// errno set.
pid_t fork_exec(const char *file, char *const argv[], int fail_code, int stdout_fd = -1, bool own_group = false);
// The same set-up for a function in place of a program: a fork (the child
// has its own copy of our memory) that runs call and exits with what it
// returns, or with fail_code when it cannot be set up or call throws. The
// child never returns into our code and runs no exit handler of ours; it
// must leave the loop, the bus and the broker alone (their descriptors are
// closed), and its log lines go out through a connection of its own.
pid_t fork_call(const std::function<int()> &call, int fail_code, int stdout_fd = -1, bool own_group = false);
