// The daemon as users start it: options, start-up over a node root, signals.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"

namespace {

// A node root with just enough configuration for start-up to reach the
// version line.
void write_minimal_node(const test::sysroot &root) {
    // The values here come back in the tests: ROM '1.2.3' is what the daemon must log as "get
    // version:1.2.3".
    root.write("/etc/config/vessun",
               "config core 'common'\n\toption NETMODE 'whc_re'\n\toption MESH_VERSION '2'\n"
               "\toption CAP_IP '127.0.0.1'\n");
    root.write("/etc/config/misc", "config misc 'hardware'\n\toption model 'T1'\n"
                                   "config misc 'features'\n\toption product 'ap'\n");
    root.write("/etc/config/network", "config interface 'lan'\n\toption ipaddr '192.168.10.2'\n"
                                      "\toption macaddr '00:11:22:33:44:55'\n");
    root.write("/etc/config/bind", "config global\n\toption status '1'\n");
    root.write("/etc/config/ozled", "config settings 'settings'\n");
    root.write("/usr/share/vessun/vessun_version", "config version 'version'\n\toption ROM '1.2.3'\n");
    // Found before any system program of that name, because daemon_proc puts the root's /usr/bin
    // first in PATH.
    root.script("/usr/bin/mesh_cmd", "echo 0\n");
    // Only opened here: no broker is reached in these tests.
    root.write("/usr/share/vessun/cc/mq_a1", "not a certificate\n");
}

// Runs the daemon for one test with standard error going to /daemon.err in the root. The sysroot
// must be made first, as the child inherits its VN_SYSROOT, and must outlive this object.
struct daemon_proc {
    pid_t pid = -1;
    std::string err_path;

    daemon_proc(const test::sysroot &root, const std::string &args) : err_path(root.path("/daemon.err")) {
        std::string path = root.path("/usr/bin") + ":" + test::uci_dir() + ":/usr/bin:/bin";
        pid = fork();
        if (pid == 0) {
            setenv("PATH", path.c_str(), 1);
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            // With exec the daemon replaces the shell and keeps its pid, so the signals the tests
            // send to pid reach the daemon itself.
            std::string cmd = "exec " + test::bin_dir() + "/vn_info_sync_mqtt " + args;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~daemon_proc() {
        // wait_exit() sets pid to -1 once it has reaped the daemon, so this kills only one that is
        // still unreaped, for instance after a failed assertion.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string err(const test::sysroot &root) const { return root.read("/daemon.err"); }
    // Waits (bounded) until standard error holds text.
    bool wait_for(const test::sysroot &root, const std::string &text) const {
        return test::wait_until([&] { return err(root).find(text) != std::string::npos; },
                                std::chrono::seconds(10));
    }
    // Gives the exit code, -1 if a signal ended the daemon, or -2 if it still runs after 20
    // seconds; in that last case pid is kept for the destructor.
    int wait_exit() {
        int status = 0;
        if (!test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
            return -2;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(App, UnknownOptionPrintsUsageAndExits1) {
    // Nothing is written to this root; it only gives the program a VN_SYSROOT of its own.
    test::sysroot root;
    auto r = test::run(test::bin_dir() + "/vn_info_sync_mqtt -x");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Usage: "), std::string::npos);
    EXPECT_NE(r.err.find("-S:\t\tUse stderr instead of syslog for log messages\n"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST(App, StartsLogsVersionAndEndsOnSigterm) {
    test::sysroot root;
    write_minimal_node(root);
    daemon_proc d(root, "-S -l 7 -b");
    ASSERT_TRUE(d.wait_for(root, "get version:1.2.3")) << d.err(root);
    std::string err = d.err(root);
    EXPECT_NE(err.find("parse_options("), std::string::npos);  // level 7 after -l 7
    EXPECT_EQ(err.find("get option:-l"), std::string::npos);  // logged before -l took effect
    EXPECT_NE(err.find("):get option:-b"), std::string::npos);
    EXPECT_NE(err.find("config_init("), std::string::npos);
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    // Read again after the exit, since the copy in err was taken before the signal.
    EXPECT_NE(d.err(root).find("exiting...., got sig: 15 ."), std::string::npos);
}

TEST(App, BadLevelIsRefusedAndDefaultKept) {
    test::sysroot root;
    write_minimal_node(root);
    // An option has to follow the refused -l, because only one parsed after it can show a raised
    // level: in the test above, -b after -l 7 does log "get option:-b".
    daemon_proc d(root, "-S -l 9 -h");
    ASSERT_TRUE(d.wait_for(root, "get version:")) << d.err(root);
    std::string err = d.err(root);
    EXPECT_NE(err.find("Set log level to 9 error"), std::string::npos);
    EXPECT_EQ(err.find("get option:"), std::string::npos);  // still level 5
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(App, TwoSignalsLogTwiceTearDownOnce) {
    test::sysroot root;
    write_minimal_node(root);
    daemon_proc d(root, "-S");
    ASSERT_TRUE(d.wait_for(root, "get version:")) << d.err(root);
    kill(d.pid, SIGTERM);
    // The two signals differ on purpose: standard signals do not queue, so a second SIGTERM could
    // merge with a pending first one.
    kill(d.pid, SIGINT);
    // Zero also shows that neither signal ended the process by its default action, which
    // wait_exit() would give as -1.
    EXPECT_EQ(d.wait_exit(), 0);
    std::string err = d.err(root);
    EXPECT_NE(err.find("got sig: 15 ."), std::string::npos);
    EXPECT_NE(err.find("got sig: 2 ."), std::string::npos);
}

}  // namespace
