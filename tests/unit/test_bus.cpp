// The sim bus through its real programs: ubusd, the ubus tool and the
// stand-in object server.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/bus/client.h"
#include "tests/unit/test_bus_fixture.h"

using bus_test::node;
using bus_test::wait_until;

namespace {

// Objects served by the stand-in server from /objs/trafficd.
void write_methods(const node &n) {
    // A name ending in .json holds a fixed reply, while an executable produces its reply on
    // standard output. The rest of the set covers the ways this can go wrong, and
    // CallStatusesAndOutput states the result for each.
    n.root.write("/objs/trafficd/get.json", "{\"a\": 1, \"path\": \"/x/y\", \"list\": [1, \"two\"]}\n");
    n.root.script("/objs/trafficd/echo", "cat\n");
    n.root.script("/objs/trafficd/quiet", "cat >/dev/null\n");
    n.root.script("/objs/trafficd/fail", "echo '{\"ignored\": 1}'\nexit 3\n");
    n.root.script("/objs/trafficd/garbage", "echo 'not json'\n");
    n.root.write("/objs/trafficd/broken.json", "{\"a\": \n");
    // exec leaves no shell in between, so the method's process is the sleep itself.
    n.root.script("/objs/trafficd/hang", "exec sleep 600\n");
    // Written with the default mode 0644 and without the .json ending, so it is neither a fixed
    // reply nor a program, and a call gets "Method not found".
    n.root.write("/objs/trafficd/plain", "{\"not\": \"executable\"}\n");
}

// One run of the ubus tool: args is shell text, so JSON arguments carry their own single quotes. A
// null err means that standard error is not compared.
struct call_case {
    const char *args;
    int exit_code;
    const char *out;
    const char *err;
};

TEST(Bus, CallStatusesAndOutput) {
    node n;
    write_methods(n);
    ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
    // A bus failure shows as the tool's exit code, such as 3 for a missing method, 4 for a missing
    // object or 7 for a time-out. Bad JSON gives 255 and wrong usage 1. The "fail" method prints
    // valid JSON and then exits with 3; its output must be dropped and the call must end with 9.
    const call_case cases[] = {
        {"call trafficd get", 0, "{\n\t\"a\": 1,\n\t\"path\": \"/x/y\",\n\t\"list\": [\n\t\t1,\n\t\t\"two\"\n\t]\n}\n", ""},
        {"call trafficd echo '{\"mac\":\"aa:bb\"}'", 0, "{\n\t\"mac\": \"aa:bb\"\n}\n", ""},
        {"call trafficd quiet '{}'", 0, "", ""},
        {"call trafficd fail", 9, "", "Command failed: Unknown error\n"},
        {"call trafficd garbage", 9, "", "Command failed: Unknown error\n"},
        {"call trafficd broken", 9, "", "Command failed: Unknown error\n"},
        {"call trafficd missing", 3, "", "Command failed: Method not found\n"},
        {"call trafficd plain", 3, "", "Command failed: Method not found\n"},
        {"call trafficd ../objs/trafficd/echo", 3, "", "Command failed: Method not found\n"},
        {"call nobody get", 4, "", "Command failed: Not found\n"},
        {"call trafficd get '[1,2]'", 2, "", "Command failed: Invalid argument\n"},
        {"call trafficd get '\"text\"'", 2, "", "Command failed: Invalid argument\n"},
        {"call trafficd get '{bad'", 255, "", "Failed to parse message data\n"},
        {"call trafficd", 1, "", nullptr},
        {"frobnicate", 1, "", nullptr},
        {"-t 1 call trafficd hang", 7, "", "Command failed: Request timed out\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto r = n.ubus(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        if (c.err) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(Bus, ConnectionFailure) {
    // No daemon is started, so the tool has no socket to reach under this root.
    test::sysroot root;
    auto r = test::run(test::bin_dir() + "/ubus call trafficd get");
    EXPECT_EQ(r.exit_code, 10);
    EXPECT_EQ(r.err, "Failed to connect to ubus\n");
}

TEST(Bus, ListsObjectsWithSignatures) {
    node n;
    write_methods(n);
    n.root.write("/objs/roam/neighbors.json", "{}");
    ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
    ASSERT_TRUE(n.start_stub("orvane-roam", "/objs/roam"));

    auto r = n.ubus("list");
    EXPECT_EQ(r.exit_code, 0);
    // trafficd was registered first, so this order shows that the list is sorted by name and not
    // by age.
    EXPECT_EQ(r.out, "orvane-roam\ntrafficd\n");

    r = n.ubus("list -v orvane-roam");
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 tests for a prefix; the object id that follows the @ is not fixed, so
    // it is left out of the comparison.
    ASSERT_EQ(r.out.rfind("'orvane-roam' @", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n\t\"neighbors\":{}\n"), std::string::npos) << r.out;

    // The quotes keep the shell from expanding the star, so the tool receives the pattern itself.
    r = n.ubus("list 'orvane-*'");
    EXPECT_EQ(r.out, "orvane-roam\n");
    r = n.ubus("list nothing-here");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "Command failed: Not found\n");
}

TEST(Bus, StubRunsMethodsDirectlyAndLogsCalls) {
    node n;
    // The program sees its arguments only on standard input, never as shell text.
    n.root.script("/objs/disc/add_node", "cat > \"$(dirname \"$0\")/last_args\"\necho '{\"ret\": 0}'\n");
    ASSERT_TRUE(n.start_stub("orvane-discovery", "/objs/disc"));
    std::string marker = n.root.path("/pwned");
    // Holds both forms of command substitution. The single quotes around it in the next line stop
    // the test's own shell from running them, so the marker could appear only if the text became
    // shell input further on.
    std::string args = "{\"mac\":\"$(touch " + marker + ")`touch " + marker + "`;\"}";
    auto r = n.ubus("call orvane-discovery add_node '" + args + "'");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"ret\": 0\n}\n");
    EXPECT_FALSE(n.root.exists("/pwned"));
    // The bytes must arrive exactly as sent, without being parsed and printed anew.
    EXPECT_EQ(n.root.read("/objs/disc/last_args"), args);

    // A method that appears later is served without a restart.
    n.root.write("/objs/disc/del_node.json", "{\"ret\": 1}");
    r = n.ubus("call orvane-discovery del_node '{\"mac\":\"aa\"}'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\n\t\"ret\": 1\n}\n");
    // There is no such method, yet the call must be logged too, with {} in place of the arguments
    // that were not given.
    n.ubus("call orvane-discovery nothing");

    EXPECT_EQ(n.root.read("/objs/disc/calls.log"),
              "add_node " + args + "\n" + "del_node {\"mac\":\"aa\"}\nnothing {}\n");
}

TEST(Bus, SlowMethodDoesNotHoldUpOthers) {
    node n;
    write_methods(n);
    // Loops until a file named go appears beside the script, so the test decides when this call
    // ends and does not depend on timing.
    n.root.script("/objs/trafficd/wait", "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\ncat\n");
    ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
    test::run_result slow;
    std::thread t([&] { slow = n.ubus("-t 120 call trafficd wait '{\"slow\":1}'"); });
    // The log line proves that the slow call has reached the server; without this wait the fast
    // call might run first and show nothing.
    ASSERT_TRUE(wait_until([&] { return n.root.read("/objs/trafficd/calls.log").find("wait ") != std::string::npos; }));
    // Must succeed while the go file is still missing, which a server that runs one method at a
    // time could not manage.
    auto fast = n.ubus("-t 120 call trafficd get");
    EXPECT_EQ(fast.exit_code, 0);
    // Has to come before the join, as the slow call would otherwise last until its own limit of
    // 120 seconds.
    n.root.write("/objs/trafficd/go", "");
    t.join();
    // slow is filled in by the thread, so it is read only after the join.
    EXPECT_EQ(slow.exit_code, 0);
    EXPECT_EQ(slow.out, "{\n\t\"slow\": 1\n}\n");
}

TEST(Bus, ManyCallersAndOwnersAtOnce) {
    node n;
    // Callers are dealt out by i % owners, so each of the 4 objects gets 10 calls.
    const int owners = 4, callers = 40;
    for (int o = 0; o < owners; ++o) {
        std::string dir = "/objs/o" + std::to_string(o);
        n.root.script(dir + "/echo", "cat\n");
        n.root.write(dir + "/id.json", "{\"owner\": " + std::to_string(o) + "}");
        ASSERT_TRUE(n.start_stub("obj" + std::to_string(o), dir));
    }
    std::string cmd;
    for (int i = 0; i < callers; ++i) {
        std::string obj = "obj" + std::to_string(i % owners);
        // Each call runs in the background of one shell and has an output file of its own, so the
        // answers cannot mix on the way to the test.
        cmd += test::bin_dir() + "/ubus -s " + n.sock + " -t 60 call " + obj + " echo '{\"i\":" + std::to_string(i) +
               "}' > " + n.root.path("/out." + std::to_string(i)) + " 2>&1 &\n";
    }
    // The shell stays until all its background calls have ended, so the files are complete when
    // run() returns.
    cmd += "wait\n";
    test::run(cmd);
    // Each caller sent its own number and must get that one back, so an answer delivered to the
    // wrong caller shows up here.
    for (int i = 0; i < callers; ++i)
        EXPECT_EQ(n.root.read("/out." + std::to_string(i)), "{\n\t\"i\": " + std::to_string(i) + "\n}\n") << i;
    for (int o = 0; o < owners; ++o) {
        auto r = n.ubus("call obj" + std::to_string(o) + " id");
        EXPECT_EQ(r.out, "{\n\t\"owner\": " + std::to_string(o) + "\n}\n");
    }
}

// Registers an object and answers nothing: the test decides what happens.
struct raw_owner {
    // The connection that owns the object; closing it is how a test makes the owner leave.
    simbus::client cl;
    bool add(const std::string &sock, const char *object) {
        if (cl.open(sock) < 0)
            return false;
        msg::json_ptr req = simbus::new_object();
        simbus::put(req.get(), "op", "add");
        simbus::put(req.get(), "object", object);
        msg::json_ptr methods = simbus::new_object();
        // The object offers a single method "m" with an empty signature.
        simbus::put(methods.get(), "m", json_object_new_object());
        // release() hands the table over to req, which owns it from here on.
        simbus::put(req.get(), "methods", methods.release());
        return cl.request(req.get(), 10000, nullptr, nullptr) == simbus::OK;
    }
    // A round trip: the daemon has handled everything sent before.
    int list() {
        msg::json_ptr req = simbus::new_object();
        simbus::put(req.get(), "op", "list");
        return cl.request(req.get(), 10000, nullptr, nullptr);
    }
    // Waits (bounded) for the next invoke frame.
    msg::json_ptr next_invoke() {
        // Filled by next() once a whole frame has arrived; the caller gets null if none comes
        // within the default limit of wait_until.
        msg::json_ptr f;
        bool got = wait_until([&] {
            cl.read_available();
            return cl.next(&f) == 1;
        });
        return got ? std::move(f) : nullptr;
    }
};

TEST(Bus, OwnerLeavingFailsItsCallsAtOnce) {
    node n;
    raw_owner owner;
    ASSERT_TRUE(owner.add(n.sock, "leaving"));
    test::run_result r;
    // Only the owner leaving ends the call before its limit (status 7).
    std::thread t([&] { r = n.ubus("-t 60 call leaving m '{\"x\":1}'"); });
    // Once the invoke frame is here, the call is known to be pending at this owner, so closing the
    // connection hits a call under way and not one still being looked up.
    msg::json_ptr inv = owner.next_invoke();
    ASSERT_TRUE(inv);
    EXPECT_STREQ(simbus::get_string(inv.get(), "method"), "m");
    owner.cl.close();
    t.join();
    // Status 5 and not 7: the call ended because its owner left, not because 60 seconds had
    // passed.
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.err, "Command failed: No response\n");
    // The object went away with its connection, so a new call does not find it at all.
    EXPECT_EQ(n.ubus("call leaving m").exit_code, 4);
}

TEST(Bus, LateAndForeignAnswersAreIgnored) {
    node n;
    raw_owner owner, other;
    ASSERT_TRUE(owner.add(n.sock, "slowpoke"));
    ASSERT_TRUE(other.add(n.sock, "bystander"));
    test::run_result r;
    std::thread t([&] { r = n.ubus("-t 1 call slowpoke m"); });
    msg::json_ptr inv = owner.next_invoke();
    ASSERT_TRUE(inv);
    // Taken from the real invoke, so the forged answer below names a request that is truly pending
    // and differs from a proper one only in its sender.
    int64_t req = simbus::get_int(inv.get(), "req", -1);
    // Another client cannot answer a request routed to somebody else.
    msg::json_ptr forged = simbus::new_object();
    simbus::put(forged.get(), "op", "done");
    simbus::put(forged.get(), "req", req);
    // Status 0 would make the tool exit with 0 if the daemon accepted it, so the 7 expected below
    // shows that it was ignored.
    simbus::put(forged.get(), "status", int64_t(0));
    ASSERT_EQ(other.cl.send(forged.get(), 5000), 0);
    // The round trip also makes sure the forged frame was handled before the call's one-second
    // limit is waited for.
    EXPECT_EQ(other.list(), simbus::OK);
    t.join();
    // The call ran into its time limit, as the named owner has not answered yet.
    EXPECT_EQ(r.exit_code, 7);
    // The real owner's answer after the time limit goes nowhere; the owner stays.
    ASSERT_EQ(owner.cl.send(forged.get(), 5000), 0);
    EXPECT_EQ(owner.list(), simbus::OK);
    EXPECT_EQ(n.ubus("list slowpoke").exit_code, 0);
}

// Connects without simbus::client, so a test can send bytes that the client would not produce.
// Returns -1 on failure; otherwise the caller closes the descriptor.
int raw_connect(const std::string &sock) {
    sockaddr_un addr;
    simbus::socket_address(sock, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Puts a 4-byte length in network byte order before the text: "abc" becomes 00 00 00 03 61 62 63.
// The length counts the text only.
std::string frame_of(const std::string &text) {
    uint32_t len = htonl(uint32_t(text.size()));
    return std::string(reinterpret_cast<const char *>(&len), 4) + text;
}

// True once the daemon has closed fd (bounded wait).
bool closed_by_daemon(int fd) {
    return wait_until([&] {
        pollfd p{fd, POLLIN, 0};
        // The zero time-out keeps read() from blocking; with nothing to read yet, wait_until
        // simply tries again.
        if (poll(&p, 1, 0) <= 0)
            return false;
        char buf[4096];
        // Zero is end of file and a negative result a reset connection; both count as closed. Data
        // that comes first is thrown away, and a later round looks again.
        return read(fd, buf, sizeof buf) <= 0;
    });
}

TEST(Bus, BadInputDropsOnlyThatClient) {
    node n;
    write_methods(n);
    ASSERT_TRUE(n.start_stub("trafficd", "/objs/trafficd"));
    struct bad_case {
        const char *what;
        std::string bytes;
    };
    // Raw byte strings pass their length explicitly, since a constructor without it would stop at
    // the first zero byte. The bytes 00 10 00 01 are 1048577, one more than 1 MiB, while "huge
    // payload" states its true length of over 2 MiB.
    const bad_case cases[] = {
        {"empty frame", std::string(4, '\0')},
        {"length beyond the cap", std::string("\xff\xff\xff\xff", 4)},
        {"length just beyond the cap", std::string("\x00\x10\x00\x01", 4)},
        {"huge payload", frame_of("{\"op\":\"list\",\"seq\":1,\"pad\":\"" + std::string(2u << 20, 'x') + "\"}")},
        {"bad JSON", frame_of("{\"op\": \"list\", ")},
        {"trailing bytes", frame_of("{\"op\":\"list\",\"seq\":1}}")},
        {"not an object", frame_of("[1,2,3]")},
        {"unknown operation", frame_of("{\"op\":\"reboot\",\"seq\":1}")},
        {"no operation", frame_of("{\"seq\":1}")},
        {"no sequence number", frame_of("{\"op\":\"list\"}")},
        {"reply data not an object", frame_of("{\"op\":\"data\",\"req\":1,\"data\":[]}")},
    };
    // A client connected all along keeps working.
    raw_owner bystander;
    ASSERT_TRUE(bystander.add(n.sock, "bystander"));
    // The number of "dropping client" lines the daemon's log must hold so far, one for each case.
    size_t drops = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw_connect(n.sock);
        ASSERT_GE(fd, 0);
        // The daemon may close before all of a huge payload is written.
        send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_by_daemon(fd));
        close(fd);
        ++drops;
        // The count must match exactly, so a client logged twice fails as well. Polling allows for
        // a log line that is written after the socket was closed.
        EXPECT_TRUE(wait_until([&] {
            std::string log = n.daemon_log();
            size_t count = 0;
            for (size_t p = log.find("dropping client"); p != std::string::npos; p = log.find("dropping client", p + 1))
                ++count;
            return count == drops;
        })) << n.daemon_log();
        // Runs after each case, so damage to the daemon or to the stub's connection is pinned on
        // the input that caused it.
        EXPECT_EQ(n.ubus("call trafficd echo '{\"still\":\"here\"}'").out, "{\n\t\"still\": \"here\"\n}\n");
    }
    // An object is listed only while its owner is connected, so this shows that the bystander was
    // not dropped.
    EXPECT_EQ(n.ubus("list bystander").exit_code, 0);
}

TEST(Bus, SocketIsOwnerOnlyAndRemovedOnTerm) {
    node n;
    struct stat st;
    // The daemon's constructor wait has already seen the socket accept, so folder and socket both
    // exist here.
    ASSERT_EQ(stat(n.root.path("/var/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(n.sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second daemon leaves the live socket alone.
    auto second = test::run(test::bin_dir() + "/ubusd -s " + n.sock);
    // Run in the foreground: it has to give up on its own, or run() would not return.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(bus_test::connectable(n.sock));

    // stop_daemon returns the raw wait status, hence the macros; the daemon must exit by itself
    // with 0 and not die from the signal.
    int status = n.stop_daemon(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(n.root.exists("/var/run/ubus.sock"));
}

TEST(Bus, StaleSocketIsReplacedAndOtherSocketsServed) {
    node n;
    // SIGKILL leaves the daemon no chance to remove its socket, which produces the stale file that
    // the next line checks for.
    n.stop_daemon(SIGKILL);
    ASSERT_TRUE(n.root.exists("/var/run/ubus.sock"));
    ASSERT_TRUE(n.start_daemon());
    EXPECT_EQ(n.ubus("list").exit_code, 0);

    std::string other = n.root.path("/tmp/other/bus.sock");
    // Declared after n, so this daemon is stopped before n deletes the tree that holds its socket
    // and log.
    bus_test::child d({"ubusd", "-s", other}, n.root.path("/other.err"));
    ASSERT_TRUE(wait_until([&] { return bus_test::connectable(other); }));
    auto r = test::run(test::bin_dir() + "/ubus -s " + other + " list");
    EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
