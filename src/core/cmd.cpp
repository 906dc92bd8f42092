#include "core/cmd.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child.h"
#include "core/clock.h"
#include "base/log.h"
#include "platform/loop.h"

namespace {

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

pid_t wait_child(pid_t pid, int *status) {
    pid_t r;
    do
        r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// A command line that the shell would only split at its spaces: a program
// and plain words, with nothing to quote, expand or redirect.
bool is_plain_command(const char *cmd) {
    if (!*cmd)
        return false;
    for (const char *p = cmd; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(" _./-:,+@%", *p))
            return false;
    return true;
}

// cmd with its standard output on a pipe: the pid, or -1. A plain command
// line runs its program directly (the shell would do no more than split it),
// which spares a process per command.
pid_t start_shell(const char *cmd, file_ptr *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::string words;
    std::vector<char *> argv;
    const char *file = "/bin/sh";
    if (is_plain_command(cmd)) {
        words = cmd;
        char *rest = nullptr;
        for (char *w = strtok_r(words.data(), " ", &rest); w; w = strtok_r(nullptr, " ", &rest))
            argv.push_back(w);
    }
    if (!argv.empty()) {
        file = argv[0];
    } else {
        argv = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd)};
    }
    argv.push_back(nullptr);
    pid_t pid = fork_exec(file, argv.data(), 127, fds[1]);
    close(fds[1]);
    if (pid >= 0)
        out->reset(fdopen(fds[0], "r"));
    if (!*out) {
        close(fds[0]);
        if (pid > 0)
            wait_child(pid, nullptr);
        return -1;
    }
    return pid;
}

// Logs under the name of the public function that called it.
char *read_cmd_output(const char *caller, const char *cmd, char *buf, size_t size, std::chrono::milliseconds pause) {
    file_ptr pipe;
    pid_t pid = cmd ? start_shell(cmd, &pipe) : -1;
    if (pid < 0) {
        VN_LOG_AS(LOG_ERR, caller, "  popen %s fail! \n", cmd ? cmd : "(null)");
        return nullptr;
    }
    pause_for(pause);
    size_t len = 0;
    while (len < size) {
        size_t n = fread(buf + len, 1, size - len, pipe.get());
        if (n == 0)
            break;
        len += n;
    }
    VN_LOG_AS(LOG_DEBUG, caller, " cmd '%s' res len = %d \n", cmd, int(len));
    if (len > 0 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    if (len < size)
        buf[len] = '\0';
    if (size > 0)
        buf[size - 1] = '\0';
    pipe.reset();
    wait_child(pid, nullptr);
    return buf;
}

}  // namespace

namespace {

struct linux_dirent64_head {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Closes every descriptor from 3 up in the (vforked) child: whichever library
// opened it, with or without close-on-exec, and whichever thread opened it
// while we forked, no program we start holds the broker's socket, the bus or
// a pipe of ours. close_range (Linux 5.9) does it in one call; older kernels
// walk /proc/self/fd with raw system calls (no allocation is allowed here),
// and without /proc every number up to the descriptor limit is closed.
void close_inherited() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(linux_dirent64_head) char buf[1024];
        long n;
        while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (long at = 0; at < n;) {
                const auto *d = reinterpret_cast<const linux_dirent64_head *>(buf + at);
                at += d->d_reclen;
                int fd = 0;
                const char *c = d->d_name;
                for (; *c >= '0' && *c <= '9'; ++c)
                    fd = fd * 10 + (*c - '0');
                if (!*c && c != d->d_name && fd >= 3 && fd != dir)
                    close(fd);
            }
        }
        close(dir);
        return;
    }
    rlimit lim = {};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top; ++fd)
        close(int(fd));
}

// What every child of ours does first: default dispositions and an empty
// mask (we block our termination signals: the main thread waits for them;
// sigaction changes the child's own table, it shares no handlers with us),
// its own process group, its standard output, and none of our descriptors.
// Only calls that are safe in a vforked child.
void prepare_child(int fail_code, int stdout_fd, bool own_group) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Before the parent resumes: its kill of the group can never miss us.
    if (own_group && setpgid(0, 0) != 0)
        _exit(fail_code);
    if (stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0)
        _exit(fail_code);
    close_inherited();
}

// The vforked child, in a frame of its own below fork_exec's, so that it
// never writes over the variables fork_exec still needs once it resumes.
[[noreturn]] __attribute__((noinline)) void run_child(const char *file, char *const argv[], int fail_code,
                                                      int stdout_fd, bool own_group) {
    prepare_child(fail_code, stdout_fd, own_group);
    if (file && argv)
        execvp(file, argv);
    _exit(fail_code);
}

// Until the child has put back the default dispositions, no signal may run
// one of our handlers in it: every signal stays blocked across the fork.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_;
};

}  // namespace

pid_t fork_exec(const char *file, char *const argv[], int fail_code, int stdout_fd, bool own_group) {
    // vfork: the child borrows our memory until it runs the program, so
    // starting one costs no copy of the daemon's address space (a fork's
    // page tables and copy-on-write faults cost more than many a firmware
    // script). The child makes only async-signal-safe calls that write
    // nothing of ours; the other threads go on running meanwhile.
    pid_t pid;
    int fork_errno;
    {
        signals_blocked blocked;
        pid = vfork();
        if (pid == 0)
            run_child(file, argv, fail_code, stdout_fd, own_group);
        fork_errno = errno;
    }
    errno = fork_errno;
    return pid;
}

pid_t fork_call(const std::function<int()> &call, int fail_code, int stdout_fd, bool own_group) {
    pid_t pid;
    int fork_errno;
    {
        signals_blocked blocked;
        pid = fork();
        if (pid == 0) {
            prepare_child(fail_code, stdout_fd, own_group);
            log_reopen();
            int code = fail_code;
            try {
                if (call)
                    code = call();
            } catch (...) {
                // Unwinding further would run the daemon's own code in the child.
            }
            _exit(code);
        }
        fork_errno = errno;
    }
    errno = fork_errno;
    return pid;
}

char *get_cmd_result(const char *cmd, char *buf, size_t size) {
    return read_cmd_output(__func__, cmd, buf, size, std::chrono::milliseconds(5));
}

char *get_cmd_result_slow(const char *cmd, char *buf, size_t size) {
    // On the event-loop thread the pause would only hold up every other
    // event: reading to the end of the output waits for the script anyway.
    return read_cmd_output(__func__, cmd, buf, size,
                           loop::in_loop_thread() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500));
}

char *get_cmd_output(const char *cmd, char *buf, size_t size) {
    return read_cmd_output(__func__, cmd, buf, size, std::chrono::milliseconds(0));
}

// Like system(), without its process-wide changes of SIGINT, SIGQUIT and
// SIGCHLD, which would race with the other threads.
int shell_cmd(const char *cmd) {
    if (!cmd)
        return -1;
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd), nullptr};
    pid_t pid = fork_exec("/bin/sh", argv, 127);
    int status = 0;
    if (pid < 0 || wait_child(pid, &status) < 0)
        return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return 1;
    return 0;
}

void exec_and_wait(const char *prog, char *const argv[]) {
    pid_t pid = fork_exec(prog, argv, 1);
    if (pid > 0)
        wait_child(pid, nullptr);
}
