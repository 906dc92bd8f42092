// Commands whose output or status the caller waits for.
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/cmd.h"
#include "tests/unit/support/sysroot.h"

namespace {

using reader = char *(*)(const char *, char *, size_t);

struct output_case {
    const char *cmd;
    size_t size;
    const char *want;
};

// The buffer starts full of 'X', so a missing terminator shows.
std::string read_output(reader fn, const char *cmd, size_t size) {
    std::string buf(size + 1, 'X');  // one spare byte that must stay untouched
    char *res = fn(cmd, buf.data(), size);
    EXPECT_EQ(res, buf.data()) << cmd;
    EXPECT_EQ(buf[size], 'X') << cmd << ": wrote past the buffer";
    return res ? std::string(res) : std::string("<NULL>");
}

TEST(GetCmdResult, OutputIsCutToBufferAndLosesOneNewline) {
    const output_case cases[] = {
        {"printf 'ab\\n'", 16, "ab"},
        {"printf 'ab\\n'", 2, "a"},
        {"true", 16, ""},
        {"echo", 16, ""},
        {"printf abc", 3, "ab"},
        {"printf abc", 4, "abc"},
        {"printf 'abc\\n'", 4, "abc"},
        {"printf 'a\\n\\n'", 16, "a\n"},
        {"echo noise >&2; echo out", 16, "out"},
        // Far more than a pipe holds: the reader stops early and must not hang.
        {"yes | head -c 1000000", 16, "y\ny\ny\ny\ny\ny\ny\ny"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_output(get_cmd_result, c.cmd, c.size), c.want) << c.cmd << " size " << c.size;
}

TEST(GetCmdResult, SlowVariantReadsTheSame) {
    EXPECT_EQ(read_output(get_cmd_result_slow, "printf 'ab\\n'", 16), "ab");
    EXPECT_EQ(read_output(get_cmd_result_slow, "true", 2), "");
    EXPECT_EQ(read_output(get_cmd_output, "printf 'ab\\n'", 16), "ab");
    EXPECT_EQ(read_output(get_cmd_output, "true", 2), "");
}

// Plain command lines run their program without a shell, with the words the
// shell would have made of them; anything else still goes to the shell.
TEST(GetCmdResult, PlainAndShellCommandLinesGiveTheSame) {
    const output_case cases[] = {
        {"echo a   b", 16, "a b"},
        {"  echo a b  ", 16, "a b"},
        {"echo 'a   b'", 16, "a   b"},
        {"echo -n x", 16, "x"},
        {"echo a=b,c:d@e%f+g", 32, "a=b,c:d@e%f+g"},
        {"A=1 sh -c 'echo $A'", 16, "1"},
        {"echo $((1+2))", 16, "3"},
        {"   ", 16, ""},
        {"/nonexistent/program arg", 16, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_output(get_cmd_output, c.cmd, c.size), c.want) << c.cmd;
}

TEST(ShellCmd, SimplifiedStatus) {
    const struct {
        const char *cmd;
        int want;
    } cases[] = {
        {"true", 0},
        {"false", 1},
        {"exit 7", 1},
        {"kill -9 $$", 0},
        {"kill -TERM $$", 0},
        {"vn-no-such-program-here 2>/dev/null", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shell_cmd(c.cmd), c.want) << c.cmd;
}

// Ignored and blocked signals of the daemon's threads must not reach the
// programs it starts.
class ChildSignals : public ::testing::Test {
protected:
    void SetUp() override {
        old_usr2_ = signal(SIGUSR2, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        signal(SIGUSR2, old_usr2_);
    }
    std::string script() const {
        return "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + root_.path("/sig");
    }
    std::string seen() const { return root_.read("/sig"); }
    static constexpr const char *clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

    test::sysroot root_;
    sighandler_t old_usr2_;
    sigset_t old_mask_;
};

TEST_F(ChildSignals, ShellCmdStartsCleanShell) {
    ASSERT_EQ(shell_cmd(script().c_str()), 0);
    EXPECT_EQ(seen(), clean);
}

// Signals stay blocked only while the child starts: the caller gets its own
// mask and dispositions back.
TEST_F(ChildSignals, CallerKeepsItsMaskAndDispositions) {
    ASSERT_EQ(shell_cmd(script().c_str()), 0);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&now, SIGTERM), sigismember(&old_mask_, SIGTERM));
    EXPECT_EQ(sigismember(&now, SIGCHLD), sigismember(&old_mask_, SIGCHLD));
    struct sigaction usr2 = {};
    sigaction(SIGUSR2, nullptr, &usr2);
    EXPECT_EQ(usr2.sa_handler, SIG_IGN);
}

TEST_F(ChildSignals, ExecAndWaitStartsCleanProgram) {
    std::string s = script();
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), s.data(), nullptr};
    exec_and_wait("sh", argv);
    EXPECT_EQ(seen(), clean);
}

TEST(ExecAndWait, WaitsForTheProgram) {
    test::sysroot root;
    std::string s = "sleep 0.2; echo done > " + root.path("/out");
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), s.data(), nullptr};
    exec_and_wait("sh", argv);
    EXPECT_EQ(root.read("/out"), "done\n");
}

// A program that cannot be started ends its child at once: the call returns
// with the child reaped, so no zombie is left behind.
TEST(ExecAndWait, MissingProgramReturns) {
    char *const argv[] = {const_cast<char *>("vn-no-such-program-here"), nullptr};
    exec_and_wait("vn-no-such-program-here", argv);
    char *const none[] = {nullptr};
    exec_and_wait(nullptr, none);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
