/*
 * Forks one program per child object and polls conditions against a steady-clock deadline. While
 * pid_ is above zero the program has not been reaped; once it has ended, running() reaps it,
 * clears pid_ and keeps the raw wait status in status_. stop() and the destructor build on that,
 * so a pid that was already reaped is not signalled again.
 */
#include "tests/unit/support/process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/unit/support/sysroot.h"

namespace test {

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more check after the deadline counts a condition that came true during the last sleep,
    // and gives a zero limit its single try.
    return cond();
}

child::child(const std::vector<std::string> &argv, const std::string &out_file) {
    std::string built = bin_dir() + "/" + argv[0];
    bool is_built = argv[0].find('/') == std::string::npos && access(built.c_str(), X_OK) == 0;
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (is_built)
            execv(built.c_str(), args.data());
        else
            execvp(args[0], args.data());
        // Reached only if exec failed; _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
}

child::~child() {
    if (pid_ > 0)
        stop(SIGTERM);
}

bool child::running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ > 0;
}

int child::wait_exit(std::chrono::milliseconds limit) {
    return wait_until([&] { return !running(); }, limit) ? status_ : -1;
}

int child::stop(int sig) {
    if (!running())
        return status_;
    kill(pid_, sig);
    if (wait_exit(std::chrono::seconds(20)) == -1 && running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    return status_;
}

}  // namespace test
