// The event loop over uloop: timers, descriptor and child watches, calls from
// other threads.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"

// POSIX leaves this declaration to the program, and posix_spawn() needs it to pass the environment
// on.
extern char **environ;

namespace {

using guard = test::loop_guard;
using test::poll_until;

// posix_spawn() returns an error number directly instead of setting errno. If it fails, the
// expectation reports it and the pid stays -1.
pid_t spawn_sh(const char *script) {
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    return pid;
}

// true once pid is no longer a child of ours (somebody reaped it).
bool is_reaped(pid_t pid) {
    siginfo_t info = {};
    // WNOWAIT leaves an exited child waitable, so asking does not reap it. With WNOHANG a running
    // child makes waitid() return 0, so only ECHILD counts as reaped.
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds.insert(atoi(e->d_name));
    // Listing the directory needs a descriptor that appears in its own listing. It is taken out
    // before closedir(), while dirfd() is still valid.
    fds.erase(dirfd(d));
    closedir(d);
    return fds;
}

// Each test gets a loop of its own, bound to the thread that runs the test. Timers and guards
// declared in a test body are gone before TearDown shuts the loop down.
class Loop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(loop::init(), 0); }
    void TearDown() override { loop::done(); }
};

// A callback receives nothing but the timer's address, so the timer is embedded in a record and
// VN_CONTAINER_OF steps back from the member to the whole. The records share one vector, which
// collects ids in firing order.
struct tagged_timer {
    loop::timer t;
    int id;
    std::vector<int> *log;
};

void log_id(loop::timer *t) {
    auto *r = VN_CONTAINER_OF(t, tagged_timer, t);
    r->log->push_back(r->id);
}

void stop_loop(loop::timer *) { loop::cancel(); }

// Ids are index plus one. 2, 3 and 4 are due after 10, 1 after 30, 5 after its new delay of 40,
// and the stop timer after 60, which gives 2, 3, 4, 1, 5. If setting an armed timer did not move
// it, 5 would come first.
TEST_F(Loop, TimersFireByDeadlineThenArmingOrder) {
    std::vector<int> order;
    tagged_timer r[6];
    for (int i = 0; i < 6; ++i)
        r[i] = tagged_timer{{log_id, {}}, i + 1, &order};
    // Each arm comes after the previous one, so these inequalities hold
    // however slowly the test runs.
    loop::timer_set(&r[4].t, 1);    // 5: moved below, fires after 1
    loop::timer_set(&r[1].t, 10);   // 2, 3, 4: same delay, fire in arming order
    loop::timer_set(&r[2].t, 10);
    loop::timer_set(&r[3].t, 10);
    loop::timer_set(&r[0].t, 30);   // 1
    loop::timer_set(&r[4].t, 40);
    loop::timer_set(&r[5].t, 10);   // 6: cancelled, never fires
    EXPECT_EQ(loop::timer_cancel(&r[5].t), 0);
    // The second cancel finds the timer no longer armed and says so with -1.
    EXPECT_EQ(loop::timer_cancel(&r[5].t), -1);
    loop::timer stop{stop_loop, {}};
    loop::timer_set(&stop, 60);
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1, 5}));
    for (auto &x : r)
        EXPECT_FALSE(loop::timer_pending(&x.t));
}

struct rearming {
    loop::timer t;
    int runs = 0;
    // Starts as true, so the test cannot pass unless the callback ran and saw the timer already
    // disarmed. Runs 1 and 2 arm it again and run 3 ends the loop.
    bool pending_in_cb = true;
};

TEST_F(Loop, CallbackMayRearmItsOwnTimer) {
    rearming r;
    r.t.cb = [](loop::timer *t) {
        auto *self = VN_CONTAINER_OF(t, rearming, t);
        self->pending_in_cb = loop::timer_pending(t);
        if (++self->runs < 3)
            loop::timer_set(t, 1);
        else
            loop::cancel();
    };
    loop::timer_set(&r.t, 1);
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(r.pending_in_cb);
    EXPECT_FALSE(loop::timer_pending(&r.t));
}

// The loop is never run here; only the bookkeeping is checked. The lower bound of 50000 leaves
// ample room for a slow machine. After the second set the remaining time must be within 20000, so
// the new delay replaces the old one and is not added to it.
TEST_F(Loop, RemainingFollowsArmMoveAndCancel) {
    loop::timer t{stop_loop, {}};
    EXPECT_EQ(loop::timer_remaining(&t), -1);
    loop::timer_set(&t, 100000);
    EXPECT_TRUE(loop::timer_pending(&t));
    EXPECT_GT(loop::timer_remaining(&t), 50000);
    EXPECT_LE(loop::timer_remaining(&t), 100000);
    loop::timer_set(&t, 20000);
    EXPECT_LE(loop::timer_remaining(&t), 20000);
    EXPECT_EQ(loop::timer_cancel(&t), 0);
    EXPECT_FALSE(loop::timer_pending(&t));
    EXPECT_EQ(loop::timer_remaining(&t), -1);
}

struct pipe_watch {
    loop::fd_watch w;
    int writer;
    std::string data;
    unsigned seen = 0;
};

// The first wake-up reads "hello" and closes the writing end. The next read returns 0, upon which
// the watch removes itself and ends the run. The events are gathered over both calls, as data and
// end of file need not be reported together.
TEST_F(Loop, FdWatchReportsDataThenEndOfFile) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    pipe_watch pw;
    pw.w.fd = p[0];
    pw.writer = p[1];
    pw.w.cb = [](loop::fd_watch *w, unsigned events) {
        auto *self = VN_CONTAINER_OF(w, pipe_watch, w);
        self->seen |= events;
        char buf[64];
        ssize_t n = read(w->fd, buf, sizeof buf);
        if (n > 0) {
            self->data.append(buf, size_t(n));
            close(self->writer);  // the next wake-up is the end of file
        } else if (n == 0) {
            // The watch is deleted from inside its own callback, which the loop has to allow. That
            // is why the later fd_delete() returns -1.
            loop::fd_delete(w);
            loop::cancel();
        }
    };
    ASSERT_EQ(loop::fd_add(&pw.w, loop::READ), 0);
    ASSERT_EQ(write(p[1], "hello", 5), 5);
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(pw.data, "hello");
    EXPECT_TRUE(pw.seen & loop::READ);
    EXPECT_TRUE(pw.seen & loop::EOF_SEEN);
    EXPECT_EQ(loop::fd_delete(&pw.w), -1);
    // Only the reading end is left to close, since the callback closed the other.
    close(p[0]);
}

struct rival {
    loop::fd_watch w;
    rival *other;
    int *calls;
};

// Both pipes are readable before the loop starts, so both events can arrive in one wake-up.
// Whichever callback runs first deletes both watches, so the order does not matter. A loop that
// still delivered the second event would make the count 2.
TEST_F(Loop, WatchDeletedDuringItsBatchIsNotCalled) {
    int a[2], b[2];
    ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
    int calls = 0;
    rival ra, rb;
    ra = {{a[0], nullptr, {}}, &rb, &calls};
    rb = {{b[0], nullptr, {}}, &ra, &calls};
    auto cb = [](loop::fd_watch *w, unsigned) {
        auto *self = VN_CONTAINER_OF(w, rival, w);
        ++*self->calls;
        loop::fd_delete(&self->other->w);
        loop::fd_delete(w);
    };
    ra.w.cb = rb.w.cb = cb;
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    ASSERT_EQ(loop::fd_add(&ra.w, loop::READ), 0);
    ASSERT_EQ(loop::fd_add(&rb.w, loop::READ), 0);
    // The callbacks never cancel the loop, so this timer ends the run and leaves time for a wrong
    // second call to show.
    loop::timer stop{stop_loop, {}};
    loop::timer_set(&stop, 50);
    loop::run();
    EXPECT_EQ(calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

struct child_watch {
    loop::process p;
    int status = -1;
    int *left;
};

TEST_F(Loop, ChildWatchGetsWaitStatusAndLeavesOtherChildren) {
    // Exited before the loop runs: a loop that reaped every child would take it.
    pid_t foreign = spawn_sh("exit 0");
    siginfo_t info = {};
    // Waits until the child has exited but leaves it unreaped, so it is there for a greedy loop to
    // take and for the waitpid() at the end to collect.
    ASSERT_EQ(waitid(P_PID, foreign, &info, WEXITED | WNOWAIT), 0);

    int left = 2;
    child_watch exits, killed;
    for (auto *c : {&exits, &killed}) {
        c->left = &left;
        c->p.cb = [](loop::process *p, int status) {
            auto *self = VN_CONTAINER_OF(p, child_watch, p);
            self->status = status;
            // The two children may finish in either order; the one that brings the shared count to
            // zero ends the run.
            if (--*self->left == 0)
                loop::cancel();
        };
    }
    exits.p.pid = spawn_sh("exit 3");
    // The shell kills itself, which gives a wait status for a signal and not for an exit code.
    killed.p.pid = spawn_sh("kill -9 $$");
    ASSERT_EQ(loop::process_add(&exits.p), 0);
    ASSERT_EQ(loop::process_add(&killed.p), 0);
    EXPECT_TRUE(loop::process_pending(&exits.p));
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired);
    ASSERT_TRUE(WIFEXITED(exits.status));
    EXPECT_EQ(WEXITSTATUS(exits.status), 3);
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    EXPECT_FALSE(loop::process_pending(&exits.p));
    EXPECT_TRUE(is_reaped(exits.p.pid));
    EXPECT_EQ(waitpid(foreign, nullptr, WNOHANG), foreign);
}

// Global because poll_until takes a plain function pointer, and a lambda that captures cannot
// become one.
pid_t g_deleted_child;

// The child is still running when its watch is deleted and is killed afterwards. The loop must
// reap it all the same, without calling back: a call would raise left from 1 to 2.
TEST_F(Loop, DeletedChildWatchReportsNothingButIsReaped) {
    child_watch c;
    int left = 1;
    c.left = &left;
    c.p.cb = [](loop::process *p, int) { ++*VN_CONTAINER_OF(p, child_watch, p)->left; };
    c.p.pid = g_deleted_child = spawn_sh("exec sleep 30");
    ASSERT_EQ(loop::process_add(&c.p), 0);
    ASSERT_EQ(loop::process_delete(&c.p), 0);
    EXPECT_EQ(loop::process_delete(&c.p), -1);
    kill(c.p.pid, SIGKILL);
    // The deleted watch gives no sign when the child is gone, so the test has to poll for it.
    poll_until reaped([] { return is_reaped(g_deleted_child); });
    guard g;
    loop::run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(left, 1);
}

// The results are written by the posted call on the loop thread, the same thread that reads them
// after run(), so they need no lock.
TEST_F(Loop, PostFromAnotherThreadRunsOnLoopThread) {
    std::thread::id ran_on;
    bool in_loop = false;
    std::thread other([&] {
        EXPECT_FALSE(loop::in_loop_thread());
        loop::post([&] {
            ran_on = std::this_thread::get_id();
            in_loop = loop::in_loop_thread();
            loop::cancel();
        });
    });
    guard g;
    loop::run();
    other.join();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(in_loop);
}

// Unlike post(), try_post() refuses a call while the loop is not running, and the refused one must
// not turn up later. The posted call that sets started is the proof that run() is active, so the
// other thread waits for it before trying.
TEST_F(Loop, TryPostOnlyWhileRunningAndNeverDropsAccepted) {
    bool early = false;
    EXPECT_FALSE(loop::try_post([&] { early = true; }));
    std::atomic<bool> started{false};
    std::atomic<bool> accepted{false};
    bool late = false;
    loop::post([&] { started = true; });
    std::thread other([&] {
        while (!started)
            std::this_thread::yield();
        accepted = loop::try_post([&] { late = true; });
        loop::cancel();  // right behind it: the accepted call still runs
    });
    guard g;
    loop::run();
    other.join();
    EXPECT_FALSE(g.fired);
    EXPECT_FALSE(early);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(late);
}

TEST_F(Loop, CancelFromAnotherThreadWakesIdleLoop) {
    guard g;  // nothing else is armed: only the wake-up can end run()
    std::thread other([] {
        // The pause gives run() time to go to sleep, so that the cancel has to wake it. Should the
        // cancel still come first, the test passes in the way the next one checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop::cancel();
    });
    loop::run();
    other.join();
    EXPECT_FALSE(g.fired);
}

TEST_F(Loop, CancelBeforeRunIsNotLost) {
    guard g;
    loop::cancel();
    loop::run();
    EXPECT_FALSE(g.fired);
}

TEST_F(Loop, DescriptorsAreCloseOnExec) {
    // The fixture has already started a loop. It is shut down first so that its descriptors do not
    // count as open beforehand, and the second init() is the one measured.
    loop::done();
    std::set<int> before = open_fds();
    ASSERT_EQ(loop::init(), 0);
    loop::process p;
    p.pid = spawn_sh("exec sleep 30");
    ASSERT_EQ(loop::process_add(&p), 0);
    std::set<int> after = open_fds();
    int added = 0;
    for (int fd : after) {
        if (before.count(fd))
            continue;
        ++added;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    EXPECT_GE(added, 2);  // the epoll set and the pidfd at least
    // The loop is not run here, so the test kills the child and waits for it itself.
    loop::process_delete(&p);
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
}

// A second init() on a running loop succeeds too. done() must disarm timers that are still set:
// left_armed is a local of this round, and the loop must not keep its address into the next.
TEST(LoopLifecycle, InitAndDoneMayRepeat) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(loop::init(), 0);
        EXPECT_EQ(loop::init(), 0);
        EXPECT_TRUE(loop::in_loop_thread());
        loop::timer left_armed{stop_loop, {}};
        loop::timer_set(&left_armed, 100000);
        loop::timer stop{stop_loop, {}};
        loop::timer_set(&stop, 1);
        guard g;
        loop::run();
        EXPECT_FALSE(g.fired);
        loop::done();
        EXPECT_FALSE(loop::timer_pending(&left_armed));
        EXPECT_FALSE(loop::in_loop_thread());
    }
}

// A call posted while there is no loop is kept, and it is also what ends the run. If it were lost,
// the guard would end the run instead.
TEST(LoopLifecycle, PostedBeforeInitRunsInFirstRun) {
    bool ran = false;
    loop::post([&] {
        ran = true;
        loop::cancel();
    });
    ASSERT_EQ(loop::init(), 0);
    guard g;
    loop::run();
    loop::done();
    EXPECT_FALSE(g.fired);
    EXPECT_TRUE(ran);
}

}  // namespace
