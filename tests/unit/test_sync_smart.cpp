// Smart-controller tasks: the CAP's copy of its task file, the RE's decision,
// refusal of bad input and the replacement of the file.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "config/fixed_text.h"
#include "base/msg.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "sync/digest.h"
#include "sync/smart_sync.h"
#include "sync/wifi_sync.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"
#include "ubus/server.h"
#include "core/timers.h"

namespace {

constexpr char task_file[] = "/etc/smartcontroller/SmartTask.sc";

// Runs a command and cuts the line ends from its output, as a shell's $(...) does. A failing
// command is reported with its error text, but the test goes on.
std::string shell_out(const std::string &cmd) {
    test::run_result r = test::run(cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The system's md5sum gives the expected digest, independent of the code under test; cut keeps the
// digest and drops the file name.
std::string md5_of_file(const std::string &path) { return shell_out("md5sum '" + path + "' | cut -d' ' -f1"); }

// The bytes go through a file because a command line cannot carry a NUL. -w0 turns off line
// wrapping, as the payload is one unbroken line.
std::string base64_of(const std::string &bytes, const test::sysroot &root) {
    root.write("/tmp/b64_input", bytes);
    return shell_out("base64 -w0 '" + root.path("/tmp/b64_input") + "'");
}

// A file whose bytes include NUL, line ends and every byte value.
std::string binary_tasks() {
    std::string s = "task=1\nrun 07:00\n";
    // The first NUL comes at offset 17, right after the two text lines. A copy that treated the
    // content as a C string would end there instead of at 273 bytes.
    for (int i = 0; i < 256; ++i)
        s += char(i);
    return s;
}

// Skipping names that begin with a dot drops "." and "..". A folder that cannot be opened gives an
// empty list.
std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The CAP side: the tests put a task file into the node's root, call the sender directly and read
// what the capture took.
class SmartSend : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
        // From version 2 on the sender also keeps the digest in smart_sync_state; the tests for
        // older meshes lower this value.
        cfg.mesh_version = 2;
    }
    std::string member(const char *key) const {
        // Looks at the first message only. The text for an empty outbox makes a failed comparison
        // explain itself.
        return cap.outbox().empty() ? "(nothing sent)" : sync_test::json_string_member(cap.outbox()[0].payload, key);
    }

    mqtt_test::node node;
    sync_test::publish_capture cap;
};

TEST_F(SmartSend, FileAndItsFullDigestGoToTheRe) {
    node.root().write(task_file, binary_tasks());
    // Here 1 means sent and 0 not sent, the reverse of mqtt_publish_config.
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), "192.168.10.7"), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/192.168.10.7");
    EXPECT_EQ(cap.outbox()[0].qos, 0);
    EXPECT_EQ(member("method"), "smartcontroller");
    EXPECT_EQ(member("payload"), base64_of(binary_tasks(), node.root()));
    const std::string md5 = md5_of_file(node.root().path(task_file));
    EXPECT_EQ(member("md5sum"), md5);
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), md5);  // 32 digits: the RE's copy will match
}

// The largest file an RE takes goes out whole; one byte more is refused on
// the CAP, said once per content, rather than sent cut under the whole
// file's digest.
TEST_F(SmartSend, AFileNoReTakesIsNotSent) {
    // 16383 bytes are 5461 groups of three, so the base64 text has 21844 characters and no fill.
    const std::string largest(16383, 't');
    node.root().write(task_file, largest);
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(member("payload"), base64_of(largest, node.root()));

    node.root().write(task_file, largest + "u");
    mqtt_test::log_capture log;
    // Called twice with the same content: both calls are refused, but the log line may appear only
    // once.
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 0);
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 0);
    // The one message is still the largest file from above.
    EXPECT_EQ(cap.outbox().size(), 1u);
    const std::string line = "task file is over 16383 bytes, not sent";
    const size_t at = log.text().find(line);
    EXPECT_NE(at, std::string::npos) << log.text();
    // Searching again from one place after the first hit finds any second line.
    EXPECT_EQ(log.text().find(line, at + 1), std::string::npos) << log.text();
}

TEST_F(SmartSend, ToAllAndWithoutDigestOnMeshVersion1) {
    node.root().write(task_file, "task\n");
    cfg.mesh_version = 1;
    copy_text(smart_sync_state.smart_md5, "before");
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 1);
    ASSERT_EQ(cap.outbox().size(), 1u);
    EXPECT_EQ(cap.outbox()[0].topic, "RE/ALL");
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), "before");
}

TEST_F(SmartSend, NoTaskFileSendsEmptyTexts) {
    EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 1);
    // The message goes out even without a file, with both texts empty. An RE that has a task file
    // takes this as an empty one.
    EXPECT_EQ(member("payload"), "");
    EXPECT_EQ(member("md5sum"), "");
}

TEST_F(SmartSend, NothingSent) {
    node.root().write(task_file, "task\n");
    {
        // Each block changes one condition and puts it back, so the next result has a single
        // cause.
        cfg.is_whc_cap = 0;
        mqtt_test::log_capture log;
        EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find(" publish smartcontroller info, ignore in NON-CAP mode!"), std::string::npos);
        cfg.is_whc_cap = 1;
    }
    {
        cap.client()->connected = 0;
        EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 0);
        cap.client()->connected = 1;
    }
    // Checked before the refusing client is set up, since the capture also records publishes that
    // are refused.
    EXPECT_TRUE(cap.outbox().empty());
    {
        cap.set_rc(MOSQ_ERR_NO_CONN);
        mqtt_test::log_capture log;
        EXPECT_EQ(mqtt_publish_smartcontroller_info(cap.client(), nullptr), 0);
        EXPECT_NE(log.text().find("Unable to send message: "), std::string::npos);
    }
}

TEST_F(SmartSend, BusMethodTakesTheShortDigestOnMeshVersion2) {
    node.root().write(task_file, "task\n");
    const std::string md5 = md5_of_file(node.root().path(task_file));
    // An empty call is enough: the handler works from the task file and needs no arguments.
    EXPECT_EQ(vn_handle_smart_changed(bus_call{}), 0);
    // This path keeps 31 digits, so the stored value cannot equal a full 32-digit digest, unlike
    // the one the sender keeps.
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), md5.substr(0, 31));

    cfg.mesh_version = 1;
    copy_text(smart_sync_state.smart_md5, "kept");
    EXPECT_EQ(vn_handle_smart_changed(bus_call{}), 0);
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), "kept");
}

TEST_F(SmartSend, PushTimerSendsTheTaskFileLastToAll) {
    node.root().write(task_file, "task\n");
    cfg.mesh_version = 1;
    // Set up before sync_data_init, so that a loop is there when the timer is used.
    sync_test::worker_env loop_env;
    sync_data_init(cap.client());
    // Called by hand in place of waiting for the timer. Other messages may go out first, so only
    // the last one is examined.
    sync_data_cb(nullptr);
    ASSERT_FALSE(cap.outbox().empty());
    const sync_test::sent &last = cap.outbox().back();
    EXPECT_EQ(last.topic, "RE/ALL");
    EXPECT_EQ(sync_test::json_string_member(last.payload, "method"), "smartcontroller");
    EXPECT_EQ(sync_test::json_string_member(last.payload, "payload"), base64_of("task\n", node.root()));
    // Dropped while loop_env still exists; it is destroyed at the end of this scope.
    timer_drop(sync_data);
}

// The RE side, as messages arrive through the dispatcher.
class SmartReceive : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        cfg.mesh_version = 2;
        sync_test::record_workers();
        // The init script only records its arguments, so a restart shows as a line "restart" and
        // touches no real service.
        node.root().script("/etc/init.d/smartcontroller", test::sysroot::recorder("smartcontroller"));
        node.root().write(task_file, "old tasks\n");
        // Starts empty, so any digest found later was kept by the message under test.
        copy_text(smart_sync_state.smart_md5, "");
    }
    // A null argument leaves its member out, which the handler must treat differently from an
    // empty text. The message takes the whole way through the dispatcher, and the wait makes sure
    // that the write and the restart are finished before a test looks.
    void deliver(const char *payload, const char *md5sum) {
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("smartcontroller"));
        if (payload)
            json_object_object_add(env.get(), "payload", json_object_new_string(payload));
        if (md5sum)
            json_object_object_add(env.get(), "md5sum", json_object_new_string(md5sum));
        // The text is owned by env, so env has to live until the dispatch returns.
        const char *data = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
        mqtt_dispatch(app_features(), nullptr, data, static_cast<int>(strlen(data)));
        ASSERT_TRUE(env_.run_until_idle());
    }
    std::string tasks() { return node.root().read(task_file); }
    std::string restarts() { return node.root().calls("smartcontroller"); }
    std::vector<std::string> restart_call() {
        return {node.root().path("/etc/init.d/smartcontroller"),
                "restart"};
    }
    // The digest the CAP sends with content.
    static std::string digest(const std::string &content) { return md5_of(std::string_view(content)); }

    // Declared before env_, so the workers' environment is gone before the file root is removed.
    mqtt_test::node node;
    sync_test::worker_env env_;
};

TEST_F(SmartReceive, OtherDigestReplacesTheFileAndRestarts) {
    const std::string bytes = binary_tasks();
    const std::string md5 = digest(bytes);
    deliver(base64_of(bytes, node.root()).c_str(), md5.c_str());
    EXPECT_EQ(tasks(), bytes);
    EXPECT_EQ(restarts(), "restart\n");
    // One entry in the worker record: the restart is a single program call with an argument list,
    // and the file itself is written without an outside command.
    EXPECT_EQ(sync_test::worker_calls(), std::vector<std::vector<std::string>>{restart_call()});
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), md5);
    EXPECT_EQ(folder_entries(node.root().path("/etc/smartcontroller")), std::vector<std::string>{"SmartTask.sc"});
}

TEST_F(SmartReceive, SameDigestWritesAndRestartsNothing) {
    const std::string md5 = md5_of_file(node.root().path(task_file));
    // The digest is that of the RE's present file, which is what decides: nothing is written or
    // restarted, though the digest is still kept.
    deliver(base64_of("old tasks\n", node.root()).c_str(), md5.c_str());
    EXPECT_EQ(tasks(), "old tasks\n");
    EXPECT_EQ(restarts(), "");
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), md5);
}

TEST_F(SmartReceive, NoDigestInTheMessageDoesNothing) {
    // The content is different and valid, so only the absent digest can be what stops it.
    deliver(base64_of("other\n", node.root()).c_str(), nullptr);
    EXPECT_EQ(tasks(), "old tasks\n");
    EXPECT_EQ(restarts(), "");
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), "");
}

TEST_F(SmartReceive, EmptyFileOfTheCap) {
    // With a file: the empty copy is taken. Without one: md5sum prints
    // nothing either, so there is nothing to do.
    deliver("", "");
    EXPECT_EQ(tasks(), "");
    EXPECT_EQ(restarts(), "restart\n");

    ::unlink(node.root().path(task_file).c_str());
    deliver("", "");
    EXPECT_FALSE(node.root().exists(task_file));
    // The record is never cleared in this test, so the one line is still the restart from the
    // first message.
    EXPECT_EQ(restarts(), "restart\n");
}

TEST_F(SmartReceive, BadPayloadLeavesTheFileAndRunsNothing) {
    // One byte more than the 16383 an RE takes.
    const std::string oversized = base64_of(std::string(16384, 'x'), node.root());
    struct {
        const char *name;
        const char *payload;
        const char *log;
    } cases[] = {
        {"outside the alphabet", "dGFz*2s=", "\n*:Not a valid base64 string\n"},
        {"fill in the middle", "dG=zaw==", "Not a valid base64 string"},
        {"length not a multiple of 4", "dGFza", "Not a valid base64 string"},
        {"more than the file limit", oversized.c_str(), "needs"},
        {"no payload", nullptr, "invalid param"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::log_capture log;
        // The digest is well formed and belongs to other content, so each case is turned down for
        // its payload, as its own log text shows.
        deliver(c.payload, digest("new tasks\n").c_str());
        EXPECT_EQ(tasks(), "old tasks\n");
        EXPECT_EQ(restarts(), "");
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
    EXPECT_EQ(folder_entries(node.root().path("/etc/smartcontroller")), std::vector<std::string>{"SmartTask.sc"});
    // The largest file that fits is still taken.
    const std::string largest(16383, 'y');
    deliver(base64_of(largest, node.root()).c_str(), digest(largest).c_str());
    EXPECT_EQ(tasks(), largest);
}

TEST_F(SmartReceive, ReaderOfTheOldFileKeepsAWholeOldFile) {
    // The new content takes the name; an open reader still sees all of the old.
    int fd = open(node.root().path(task_file).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    deliver(base64_of("new tasks\n", node.root()).c_str(), digest("new tasks\n").c_str());
    char buf[64] = {};
    // The descriptor still leads to the old file after the new one has taken its name. Had the
    // file been overwritten in place, this read would return the new tasks.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "old tasks\n");
    EXPECT_EQ(tasks(), "new tasks\n");
    struct stat st;
    ASSERT_EQ(stat(node.root().path(task_file).c_str(), &st), 0);
    // The mode is checked because a new file does not inherit it from the one it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SmartReceive, MissingFolderIsLoggedAndRunsNothing) {
    ::unlink(node.root().path(task_file).c_str());
    ::rmdir(node.root().path("/etc/smartcontroller").c_str());
    mqtt_test::log_capture log;
    deliver(base64_of("new tasks\n", node.root()).c_str(), digest("new tasks\n").c_str());
    EXPECT_NE(log.text().find(" error No such file or directory \n"), std::string::npos);
    // The folder is not created on the way: the write fails with the system's error, and no
    // restart follows.
    EXPECT_FALSE(node.root().exists("/etc/smartcontroller"));
    EXPECT_EQ(restarts(), "");
}

// A digest that is not the content's is neither kept nor acted on, so the
// CAP's next send of its own file heals what a planted one would have left.
TEST_F(SmartReceive, ADigestThatIsNotTheContentsIsRefused) {
    // The digest of the RE's present file is the second false claim: it would make other content
    // look like what is already there.
    const std::string own = md5_of_file(node.root().path(task_file));
    mqtt_test::log_capture log;
    deliver(base64_of("planted\n", node.root()).c_str(), digest("the CAP's tasks\n").c_str());
    deliver(base64_of("planted\n", node.root()).c_str(), own.c_str());
    EXPECT_EQ(tasks(), "old tasks\n");
    EXPECT_EQ(restarts(), "");
    // Had the first digest been kept, the CAP's real file, which has the same digest, could later
    // have been taken for one already in place.
    EXPECT_STREQ(smart_sync_state.smart_md5, "");
    EXPECT_EQ(log.count(" is not the content's, nothing kept"), 2u);

    deliver(base64_of("the CAP's tasks\n", node.root()).c_str(), digest("the CAP's tasks\n").c_str());
    EXPECT_EQ(tasks(), "the CAP's tasks\n");
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), digest("the CAP's tasks\n"));
}

// Files quicker than the service restarts share one restart after the
// running one: the worker pool stays free for the other sections.
TEST_F(SmartReceive, OneRestartAtATime) {
    // The restart lasts 0.3 seconds, so the later files arrive while the first restart is still
    // running.
    node.root().script("/etc/init.d/smartcontroller",
                       test::sysroot::recorder("smartcontroller") + "\nsleep 0.3\n");
    for (int i = 0; i < 5; ++i) {
        const std::string content = "tasks " + std::to_string(i) + "\n";
        msg::json_ptr env(json_object_new_object());
        json_object_object_add(env.get(), "method", json_object_new_string("smartcontroller"));
        json_object_object_add(env.get(), "payload", json_object_new_string(base64_of(content, node.root()).c_str()));
        json_object_object_add(env.get(), "md5sum", json_object_new_string(digest(content).c_str()));
        const char *data = json_object_to_json_string_ext(env.get(), JSON_C_TO_STRING_PLAIN);
        // Dispatched without deliver, which would wait for each restart to end and so give five of
        // them.
        mqtt_dispatch(app_features(), nullptr, data, static_cast<int>(strlen(data)));
    }
    ASSERT_TRUE(env_.run_until_idle());
    EXPECT_EQ(tasks(), "tasks 4\n");
    // The first file starts a restart. The other four share the one that follows it, and that one
    // finds the last file in place.
    EXPECT_EQ(restarts(), "restart\nrestart\n");
}

TEST(SmartReceiveStep, SmartDigestKeptFromMeshVersion2) {
    mqtt_test::reset_log_and_cfg();
    test::sysroot root;
    const std::string content = "tasks\n";
    const std::string payload = base64_of(content, root);
    const std::string real = md5_of(std::string_view(content));
    mqtt_inbound m;
    // The message only borrows these texts, so the strings must outlive it.
    m.payload = payload.c_str();
    m.md5sum = real.c_str();
    cfg.mesh_version = 1;
    mqtt_keep_smart_md5(m);
    EXPECT_STREQ(smart_sync_state.smart_md5, "");
    cfg.mesh_version = 2;
    mqtt_keep_smart_md5(m);
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), real);
    // A message without a digest leaves the kept one alone and does not clear it.
    m.md5sum = nullptr;
    mqtt_keep_smart_md5(m);
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), real);
    // It has the right length and only hex digits, so it can be refused only by comparing it with
    // the content's own digest.
    const std::string other(32, 'e');
    m.md5sum = other.c_str();
    mqtt_keep_smart_md5(m);
    EXPECT_EQ(std::string(smart_sync_state.smart_md5), real);
}

}  // namespace
