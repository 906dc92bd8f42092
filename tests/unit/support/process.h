// Test fixtures: programs run in the background, and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// Polls cond until it holds or the limit passes; its last answer.
bool wait_until(const std::function<bool()> &cond,
                std::chrono::milliseconds limit = std::chrono::seconds(40));

// A program in the background for the fixture's lifetime. argv[0] is a built
// program of bin_dir(), or else found in PATH; standard output and error are
// appended to out_file.
class child {
public:
    child(const std::vector<std::string> &argv, const std::string &out_file);
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Sends sig and waits (bounded) for the exit, then kills; the raw wait
    // status, or -1 when nothing ran.
    int stop(int sig);
    // False once the program has ended (it is reaped then).
    bool running();
    // Waits up to limit for the program to end on its own; its raw wait
    // status, or -1 when it still runs.
    int wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace test
