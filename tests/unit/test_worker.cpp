// The worker pool: supervised children, time limits, shutdown.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <iterator>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/child.h"
#include "core/cmd.h"
#include "base/fd.h"
#include "base/log.h"
#include "core/worker.h"
#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/support/sysroot.h"

namespace {

using guard = test::loop_guard;

// What the completion callbacks saw; the loop is cancelled once `expect`
// of them have run.
struct completion {
    worker *w;
    int status;
    bool on_loop_thread;
};
std::mutex g_lock;
std::vector<completion> g_done;
size_t g_expect = 0;

void record(loop::process *p, int status) {
    size_t n;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_done.push_back({VN_CONTAINER_OF(p, worker, proc), status, loop::in_loop_thread()});
        n = g_done.size();
    }
    task_complete(p, status);
    if (n == g_expect)
        loop::cancel();
}

std::vector<completion> completions() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_done;
}

// The argument vector lives only until run_cmd returns, as callers keep it.
worker *start(std::vector<std::string> args, uint32_t timeout) {
    worker *w = worker_get();
    if (!w)
        return nullptr;
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    w->argv = argv.data();
    w->timeout = timeout;
    w->proc.cb = record;
    run_cmd(w);
    return w;
}

void run_until(size_t completions_expected) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_expect = completions_expected;
    }
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired) << "only " << completions().size() << " of " << completions_expected << " completions";
}

// Waits (bounded) until pid is dead: a zombie or already reaped.
bool ends(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        siginfo_t info = {};
        int r = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits (bounded) until a process that is not our child has ended: no such
// pid, or a zombie its new parent has yet to reap.
bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::string stat;
        if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[512] = {};
            stat = fgets(buf, sizeof buf, f) ? buf : "";
            fclose(f);
        }
        size_t end = stat.rfind(") ");
        if (end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the loop until the loop has reaped pid (bounded).
pid_t g_reap_pid;
void run_until_reaped(pid_t pid) {
    g_reap_pid = pid;
    test::poll_until reaped([] {
        siginfo_t info = {};
        return waitid(P_PID, g_reap_pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    });
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired) << "pid " << pid << " was not reaped";
}

void expect_all_slots_free() {
    std::set<worker *> claimed;
    for (int i = 0; i < WORKER_COUNT; ++i) {
        worker *w = worker_get();
        ASSERT_NE(w, nullptr) << "slot lost after " << i;
        claimed.insert(w);
    }
    EXPECT_EQ(claimed.size(), size_t(WORKER_COUNT));
    for (worker *w : claimed)
        worker_put(w);
}

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_done.clear();
            g_expect = 0;
        }
        ASSERT_EQ(loop::init(), 0);
        ASSERT_EQ(worker_init(), 0);
    }
    void TearDown() override {
        worker_done();
        loop::done();
    }
};

TEST_F(Worker, PoolHasTwentySlots) {
    log_mode_set(LOG_MODE_STDERR);
    log_level_set(LOG_DEBUG);
    testing::internal::CaptureStderr();
    std::set<worker *> claimed;
    for (int i = 0; i < WORKER_COUNT; ++i)
        claimed.insert(worker_get());
    worker *extra = worker_get();
    std::string err = testing::internal::GetCapturedStderr();
    log_level_set(LOG_NOTICE);
    log_mode_set(LOG_MODE_SYSLOG);

    EXPECT_EQ(claimed.size(), size_t(WORKER_COUNT));
    EXPECT_EQ(claimed.count(nullptr), 0u);
    EXPECT_EQ(extra, nullptr);
    EXPECT_NE(err.find("Not available worker\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[19] 0x"), std::string::npos) << err;
    for (worker *w : claimed)
        worker_put(w);
    expect_all_slots_free();
}

TEST_F(Worker, ExitStatusReachesCallback) {
    worker *ok = start({"true"}, 0);
    worker *fails = start({"sh", "-c", "exit 3"}, 0);
    worker *missing = start({"vn-no-such-program-here"}, 0);
    ASSERT_TRUE(ok && fails && missing);
    run_until(3);
    std::map<worker *, int> status;
    for (auto &c : completions()) {
        status[c.w] = c.status;
        EXPECT_TRUE(c.on_loop_thread);
    }
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[ok], 0);
    EXPECT_TRUE(WIFEXITED(status[fails]) && WEXITSTATUS(status[fails]) == 3) << status[fails];
    EXPECT_TRUE(WIFEXITED(status[missing]) && WEXITSTATUS(status[missing]) == 127) << status[missing];
    expect_all_slots_free();
}

TEST_F(Worker, TimeLimitKillsChildAndReportsOnce) {
    worker *w = start({"sleep", "30"}, 1);
    ASSERT_NE(w, nullptr);
    pid_t pid = w->proc.pid;
    ASSERT_GT(pid, 0);
    run_until(1);
    auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    // Cut off, so failed: reported as the child killed by the signal.
    EXPECT_TRUE(WIFSIGNALED(done[0].status) && WTERMSIG(done[0].status) == SIGKILL) << done[0].status;
    EXPECT_FALSE(w->in_use);
    EXPECT_EQ(w->proc.pid, -1);
    EXPECT_TRUE(ends(pid));
    run_until_reaped(pid);  // the loop still reaps it, reporting nothing more
    EXPECT_EQ(completions().size(), 1u);
    expect_all_slots_free();
}

// A script's own children end with it: at its time limit and at shutdown.
TEST_F(Worker, TimeLimitAndShutdownEndTheScriptsChildrenToo) {
    test::sysroot root;
    auto script = [&](const char *name) {
        return std::vector<std::string>{"sh", "-c", std::string("sleep 30 & echo $! > ") + root.path(name) + "; wait"};
    };
    worker *cut = start(script("/cut"), 1);
    worker *running = start(script("/running"), 0);
    ASSERT_TRUE(cut && running);
    const pid_t scripts[] = {cut->proc.pid, running->proc.pid};
    run_until(1);
    EXPECT_EQ(completions()[0].w, cut);
    worker_done();
    ASSERT_EQ(completions().size(), 2u);
    for (pid_t pid : scripts)
        EXPECT_TRUE(ends(pid)) << pid;
    for (const char *name : {"/cut", "/running"}) {
        const pid_t child = pid_t(atoi(root.read(name).c_str()));
        ASSERT_GT(child, 0) << name;
        EXPECT_TRUE(gone(child)) << name << " " << child;
    }
}

// Nothing the daemon holds, with or without close-on-exec, reaches a command.
TEST_F(Worker, ChildHoldsNoDescriptorOfOurs) {
    test::sysroot root;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // no close-on-exec, as a library might leave it
    ASSERT_EQ(dup2(fds[0], 100), 100);
    ASSERT_EQ(dup2(fds[1], 101), 101);
    close(fds[0]);
    close(fds[1]);
    start({"sh", "-c", "exec ls /proc/self/fd > " + root.path("/fds")}, 0);
    run_until(1);
    close(100);
    close(101);
    std::string listed = root.read("/fds");
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(listed.find("100\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("101\n"), std::string::npos) << listed;
}

// A function run in place of a program: its output reaches the caller's
// pipe, its return value is the exit status, an exception ends the child
// (never unwinding into our code), and it holds no descriptor of ours.
worker *start_call(const std::function<int()> &call, int out_fd, uint32_t timeout) {
    worker *w = worker_get();
    if (w)
        worker_call(w, "test call", call, out_fd, timeout, record);
    return w;
}

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    return text;
}

// What the descriptors from 3 up name ("pipe:[123]", "socket:[456]", ...),
// one a line.
std::string descriptor_targets() {
    std::string lines;
    for (int fd = 3; fd < 1024; ++fd) {
        char target[128] = {};
        if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0)
            lines += std::string(target) + "\n";
    }
    return lines;
}

TEST_F(Worker, AFunctionRunsInAChildAsACommandDoes) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // no close-on-exec, as a library might leave it
    struct {
        const char *name;
        std::function<int()> call;
        std::string output;
        int status;
    } cases[] = {
        {"output and status", [] { return write_all(STDOUT_FILENO, "scanned", 7) ? 3 : 1; }, "scanned", 3 << 8},
        {"throws", []() -> int { throw std::runtime_error("no"); }, "", 127 << 8},
    };
    // The child's own descriptors (its log socket) are new ones; none is ours.
    int listing[2];
    ASSERT_EQ(pipe2(listing, O_CLOEXEC), 0);
    worker *lister = start_call(
        [] {
            const std::string t = descriptor_targets();
            return write_all(STDOUT_FILENO, t.data(), t.size()) ? 0 : 1;
        },
        listing[1], 0);
    close(listing[1]);
    ASSERT_NE(lister, nullptr);
    std::map<worker *, size_t> which;
    std::vector<int> outputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        worker *w = start_call(cases[i].call, out[1], 0);
        close(out[1]);
        ASSERT_NE(w, nullptr);
        which[w] = i;
        outputs.push_back(out[0]);
    }
    const std::string ours = descriptor_targets();
    run_until(std::size(cases) + 1);
    close(leak[0]);
    close(leak[1]);
    ASSERT_EQ(completions().size(), std::size(cases) + 1);
    std::istringstream held(read_all(listing[0]));
    close(listing[0]);
    for (std::string target; std::getline(held, target);)
        EXPECT_EQ(ours.find(target + "\n"), std::string::npos) << "the child holds our " << target;
    for (auto &c : completions()) {
        if (c.w == lister) {
            EXPECT_EQ(c.status, 0);
            continue;
        }
        const size_t i = which[c.w];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(c.status, cases[i].status);
        EXPECT_EQ(read_all(outputs[i]), cases[i].output);
        close(outputs[i]);
    }
    expect_all_slots_free();
}

// The child closes the log's socket with everything else it inherited; what
// it logs still reaches the node's system log.
TEST_F(Worker, AFunctionChildsLogLinesReachTheSystemLog) {
    test::sysroot root;
    root.write("/dev/keep", "");
    fd_owner syslog_socket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root.path("/dev/log");
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(syslog_socket.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    log_init();
    start_call([] { VN_LOG(LOG_ERR, "from the child"); return 0; }, -1, 0);
    run_until(1);
    char line[512] = {};
    ASSERT_GT(recv(syslog_socket.fd, line, sizeof line - 1, MSG_DONTWAIT), 0);
    EXPECT_NE(std::string(line).find("from the child"), std::string::npos) << line;
}

TEST_F(Worker, AFunctionChildIsKilledAtItsTimeLimitAndReaped) {
    worker *w = start_call([] { return pause(); }, -1, 1);
    ASSERT_NE(w, nullptr);
    const pid_t pid = w->proc.pid;
    ASSERT_GT(pid, 0);
    run_until(1);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_TRUE(WIFSIGNALED(completions()[0].status) && WTERMSIG(completions()[0].status) == SIGKILL);
    run_until_reaped(pid);
    expect_all_slots_free();
}

// A completion callback releases its slot and may hand it to the next
// command at once (a rollback that starts another script): the time limit
// must not release that new command's slot too.
worker *g_reclaimed = nullptr;
void release_and_reclaim(loop::process *p, int status) {
    record(p, status);
    g_reclaimed = worker_get();
}

TEST_F(Worker, SlotReclaimedByTheCallbackOfATimeLimitStaysClaimed) {
    worker *w = start({"sleep", "30"}, 1);
    ASSERT_NE(w, nullptr);
    w->proc.cb = release_and_reclaim;
    run_until(1);
    ASSERT_EQ(g_reclaimed, w) << "the first free slot is the one just released";
    EXPECT_TRUE(g_reclaimed->in_use);
    worker_put(g_reclaimed);
    expect_all_slots_free();
}

// Shutdown with the loop running on its own thread (as in the daemon) and
// with no loop running at all.
class WorkerShutdown : public Worker, public ::testing::WithParamInterface<bool> {};

TEST_P(WorkerShutdown, KillsRunningChildrenAndReportsEach) {
    bool loop_thread_runs = GetParam();
    worker *a = start({"sleep", "30"}, 0);
    worker *b = start({"sleep", "30"}, 0);
    ASSERT_TRUE(a && b);
    pid_t pids[] = {a->proc.pid, b->proc.pid};
    std::thread looper;
    if (loop_thread_runs) {
        std::atomic<bool> running{false};
        loop::post([&] { running = true; });
        looper = std::thread([] { loop::run(); });
        while (!running)
            std::this_thread::yield();
    }
    // The teardown hands the release to the running loop, as it does every
    // other change of the loop's records.
    std::atomic<int> result{-1};
    if (!loop::try_post([&] { result = worker_done(); }))
        result = worker_done();
    if (looper.joinable()) {
        loop::cancel();
        looper.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(wk, nullptr);
    EXPECT_EQ(worker_get(), nullptr);
    auto done = completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].w, a);
    EXPECT_EQ(done[1].w, b);
    for (auto &c : done) {
        EXPECT_EQ(c.status, 0);
        EXPECT_TRUE(c.on_loop_thread);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(ends(pid)) << pid;
    EXPECT_EQ(worker_done(), 0);
}

INSTANTIATE_TEST_SUITE_P(LoopRunning, WorkerShutdown, ::testing::Values(true, false));

TEST_F(Worker, ChildStartsWithDefaultSignals) {
    test::sysroot root;
    sighandler_t old_usr2 = signal(SIGUSR2, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    start({"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + root.path("/sig")}, 0);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    signal(SIGUSR2, old_usr2);
    run_until(1);
    EXPECT_EQ(root.read("/sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The daemon's own waits (command output, shell_cmd, exec_and_wait) keep
// their children's exit status while the loop reaps its workers.
TEST_F(Worker, CommandWaitedForKeepsItsStatusWhileWorkersEnd) {
    // A command that has already exited, not yet waited for: a loop that
    // reaped every child at a worker's exit would take it.
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 3"), nullptr};
    pid_t command = fork_exec("/bin/sh", argv, 127);
    ASSERT_GT(command, 0);
    ASSERT_TRUE(ends(command));
    start({"true"}, 0);
    start({"sh", "-c", "exit 4"}, 0);
    // Meanwhile another thread waits for commands of its own.
    std::vector<int> results;
    std::string output;
    std::thread waiter([&] {
        char buf[16];
        for (int i = 0; i < 20; ++i)
            results.push_back(shell_cmd("exit 5"));
        output = get_cmd_result("echo out; exit 6", buf, sizeof buf) ? buf : "";
    });
    run_until(2);
    waiter.join();
    int status = -1;
    ASSERT_EQ(waitpid(command, &status, WNOHANG), command);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(results, std::vector<int>(20, 1));
    EXPECT_EQ(output, "out");
    std::multiset<int> workers;
    for (auto &c : completions())
        workers.insert(c.status);
    EXPECT_EQ(workers, (std::multiset<int>{0, 4 << 8}));
}

}  // namespace

namespace {

// Makes pidfd_open and close_range fail with ENOSYS in this process from here
// on, as on a kernel before 5.3.
bool refuse_pidfd_open() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
           syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}

// In a child process of its own (the filter cannot be lifted): the workers'
// ends are found through SIGCHLD, and a child closes what it inherited by
// walking /proc/self/fd. Prints what went wrong; exit 0 when nothing did.
void workers_without_pidfds() {
    if (!refuse_pidfd_open() || loop::init() != 0 || worker_init() != 0) {
        fprintf(stderr, "set-up failed\n");
        _exit(2);
    }
    g_done.clear();  // left by the tests before, in the process this one forked from
    test::sysroot root;
    const int leak = dup2(STDERR_FILENO, 100);  // no close-on-exec
    worker *done = start({"sh", "-c", "sleep 0.2; ls /proc/self/fd > " + root.path("/fds") + "; exit 3"}, 0);
    worker *cut = start({"sh", "-c", "sleep 30 & echo $! > " + root.path("/child") + "; wait"}, 1);
    worker *quick = start({"true"}, 0);
    const pid_t cut_pid = cut ? cut->proc.pid : -1;
    // A command the caller waits for keeps its status meanwhile.
    std::string waited = std::to_string(shell_cmd("exit 5"));
    run_until(3);
    std::map<worker *, int> status;
    for (auto &c : completions())
        status[c.w] = c.status;
    std::string wrong;
    if (status.size() != 3)
        wrong += "completions: " + std::to_string(status.size()) + "\n";
    if (!(WIFEXITED(status[done]) && WEXITSTATUS(status[done]) == 3))
        wrong += "finished script: status " + std::to_string(status[done]) + "\n";
    const std::string fds = root.read("/fds");
    if (leak != 100 || fds.empty() || fds.find("100\n") != std::string::npos)
        wrong += "descriptors of the child: " + fds + "\n";
    if (!(WIFSIGNALED(status[cut]) && WTERMSIG(status[cut]) == SIGKILL))
        wrong += "time limit: status " + std::to_string(status[cut]) + "\n";
    if (status[quick] != 0)
        wrong += "quick: status " + std::to_string(status[quick]) + "\n";
    const pid_t child = pid_t(atoi(root.read("/child").c_str()));
    if (!ends(cut_pid) || child <= 0 || !gone(child))
        wrong += "the cut-off script or its child still runs\n";
    if (waited != "1")
        wrong += "shell_cmd: " + waited + "\n";
    run_until_reaped(cut_pid);
    worker_done();
    loop::done();
    fputs(wrong.c_str(), stderr);
    _exit(wrong.empty() ? 0 : 1);
}

}  // namespace

TEST(WorkerWithoutPidfd, ScriptsRunToTheirEndAndTheTimeLimitStillKills) {
    EXPECT_EXIT(workers_without_pidfds(), ::testing::ExitedWithCode(0), "^$");
}
