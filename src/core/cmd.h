// Running firmware commands whose output or status the caller waits for.
#pragma once

#include <cstddef>

// Runs a shell command line and reads at most size-1 bytes of its output into
// buf (one trailing newline dropped). NULL when the command cannot be started.
char *get_cmd_result(const char *cmd, char *buf, size_t size);
// The same with a longer pause before reading, for scripts that need time.
char *get_cmd_result_slow(const char *cmd, char *buf, size_t size);
// The same without a pause: reading to the end of the output waits for the
// program anyway, so a program that only prints needs none.
char *get_cmd_output(const char *cmd, char *buf, size_t size);
// -1 shell not started, 1 non-zero exit, 0 exit 0 or ended by a signal.
int shell_cmd(const char *cmd);
// Runs a program (searched in PATH) with an argument vector and waits for it.
void exec_and_wait(const char *prog, char *const argv[]);
