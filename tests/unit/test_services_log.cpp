// The RE's side of the log relay: the snippet syslog-ng reads, the pipe read
// on the loop, one message per line, and the removal at the end.
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "base/fd.h"
#include "core/worker.h"
#include "platform/loop.h"
#include "services/log_forward.h"
#include "tests/unit/test_loop_support.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

constexpr char reload_stub[] = "/etc/init.d/syslog-ng";

// Checks the fixed parts of each message on the way and returns only the log lines. It uses EXPECT
// because a gtest ASSERT cannot stand in a function that returns a value.
std::vector<std::string> payloads(const sync_test::publish_capture &cap) {
    std::vector<std::string> out;
    for (const sync_test::sent &s : cap.outbox()) {
        EXPECT_EQ(s.topic, "CAP");
        EXPECT_EQ(s.qos, 0);
        EXPECT_EQ(sync_test::json_string_member(s.payload, "method"), "re_log");
        out.push_back(sync_test::json_string_member(s.payload, "payload"));
    }
    return out;
}

struct split_case {
    std::vector<std::string> reads;  // what successive reads of the pipe gave
    std::vector<std::string> lines;
};

class LogLines : public ::testing::TestWithParam<split_case> {};

TEST_P(LogLines, EveryNonEmptyLineIsOneMessageAndEveryPieceKeepsItsPrefix) {
    mqtt_test::reset_as_re();
    sync_test::publish_capture cap;
    log_line_splitter splitter;
    for (const std::string &text : GetParam().reads)
        splitter.feed(cap.client(), text.data(), text.size());
    EXPECT_EQ(payloads(cap), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Split, LogLines,
    ::testing::Values(
        split_case{{"re.statd info {\"a\":1}\n"}, {"re.statd info {\"a\":1}"}},
        split_case{{"re.a info {1}\nre.b err {2}\n"}, {"re.a info {1}", "re.b err {2}"}},
        split_case{{"\n\nre.a info {1}\n\n"}, {"re.a info {1}"}}, split_case{{"", "\n"}, {}},
        // A line longer than one read: each later piece carries its prefix.
        split_case{{"re.a info {12", "34", "56}\nre.b err {x", "y}\n"},
                   {"re.a info {12", "re.a info 34", "re.a info 56}", "re.b err {x", "re.b err y}"}},
        // A read that ends inside the prefix: the start waits for the rest.
        split_case{{"re.a info {1}\nre.lo", "ng notice {2", "3}\n"},
                   {"re.a info {1}", "re.long notice {2", "re.long notice 3}"}},
        // A long line without a prefix goes out as it came.
        split_case{{std::string(200, 'x'), "y\n"}, {std::string(200, 'x'), "y"}},
        split_case{{"cut by the read size"}, {"cut by the read size"}}));

TEST(LogPublish, NothingWithoutARunningClient) {
    mqtt_test::reset_as_re();
    EXPECT_EQ(mqtt_publish_log(nullptr, "re.a info {1}"), 0);
}

// Runs the forwarding against a test root where the syslog-ng init script only records its
// arguments, so each reload can be counted.
class LogPipe : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        node.root().script(reload_stub, test::sysroot::recorder("syslog-ng"));
        // Writing this file creates the folder the snippet goes into; without the folder
        // syslog_sync_init() fails, as the last test shows.
        node.root().write("/etc/syslog-ng.d/.keep", "");
    }
    // Runs before the members are destroyed, so the forwarding ends while the client in cap still
    // exists. Tests that have already called it are not disturbed, since a second end does
    // nothing.
    void TearDown() override { syslog_sync_done(); }

    // The write end the snippet names, as syslog-ng opens it.
    std::string pipe_path() {
        std::string text = node.root().read(SYSLOG_SNIPPET);
        size_t at = text.find("pipe(\"");
        // The 6 is the length of pipe(" and the path runs up to the next quote. Without a snippet
        // the result is "", and the open() in the test fails.
        return at == std::string::npos ? "" : text.substr(at + 6, text.find('"', at + 6) - at - 6);
    }

    mqtt_test::node node;
    sync_test::worker_env env;
    sync_test::publish_capture cap;
};

constexpr char snippet_tail[] =
    "\" template(ozlog_template)); };\n"
    "log {\n"
    "    source(kernel);\n"
    "    filter(f_json);\n"
    "    destination(d_ozlog);\n"
    "};\n";

// The process id is known in advance but the descriptor number is not, so the text is compared in
// three parts: the head up to "/fd/", at least one digit, and the fixed tail.
TEST_F(LogPipe, SnippetNamesThePipeAndSyslogNgIsReloaded) {
    ASSERT_EQ(syslog_sync_init(cap.client()), 0);
    std::string text = node.root().read(SYSLOG_SNIPPET);
    const std::string head =
        "filter f_json { match(\"\\\\{\" value(\"MESSAGE\")); };\n"
        "filter f_local7 { facility(local7);};\n"
        "template ozlog_template {\n"
        "    template(\"re.${PROGRAM} ${LEVEL} ${MSG}\\n\");\n"
        "    template_escape(no);\n"
        "};\n"
        "log {\n"
        "    source(src);\n"
        "    filter(f_local7);\n"
        "    filter(f_json);\n"
        "    destination(d_ozlog);\n"
        "};\n"
        "destination d_ozlog { pipe(\"/proc/" + std::to_string(getpid()) + "/fd/";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::string rest = text.substr(head.size());
    size_t digits = rest.find_first_not_of("0123456789");
    ASSERT_GT(digits, 0u) << text;
    EXPECT_EQ(rest.substr(digits), snippet_tail);
    EXPECT_EQ(node.root().calls("syslog-ng"), "reload\n");
}

// Lets the lambda given to poll_until() reach the test's capture without capturing anything
// itself.
const sync_test::publish_capture *watched;

TEST_F(LogPipe, LinesWrittenIntoThePipeGoToTheCap) {
    ASSERT_EQ(syslog_sync_init(cap.client()), 0);
    fd_owner writer(open(pipe_path().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.fd, 0) << pipe_path();
    const std::string lines = "re.statd info {\"a\":1}\nre.kernel warning {\"b\":2}\n";
    ASSERT_TRUE(write_all(writer.fd, lines.data(), lines.size()));
    // Longer than one read: the cut line arrives as two messages, the second
    // with the line's prefix again.
    const std::string long_line = "re.statd info {" + std::string(5000, 'x') + "}\n";
    ASSERT_TRUE(write_all(writer.fd, long_line.data(), long_line.size()));

    watched = &cap;
    test::loop_guard guard;
    test::poll_until all([] { return watched->outbox().size() >= 4; });
    loop::run();
    ASSERT_FALSE(guard.fired);
    std::vector<std::string> got = payloads(cap);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "re.statd info {\"a\":1}");
    EXPECT_EQ(got[1], "re.kernel warning {\"b\":2}");
    const std::string prefix = "re.statd info ";
    ASSERT_EQ(got[3].compare(0, prefix.size(), prefix), 0) << got[3];
    EXPECT_EQ(got[2] + got[3].substr(prefix.size()), long_line.substr(0, long_line.size() - 1));
    EXPECT_EQ(got[2].size(), 4095u - lines.size());
}

// The second reload makes syslog-ng drop the destination, whose pipe is going away with the
// forwarding.
TEST_F(LogPipe, AtTheEndTheSnippetIsGoneAndSyslogNgReloaded) {
    ASSERT_EQ(syslog_sync_init(cap.client()), 0);
    syslog_sync_done();
    EXPECT_FALSE(node.root().exists(SYSLOG_SNIPPET));
    EXPECT_EQ(node.root().calls("syslog-ng"), "reload\nreload\n");
    syslog_sync_done();  // a second end changes nothing
    EXPECT_EQ(node.root().calls("syslog-ng"), "reload\nreload\n");
}

TEST_F(LogPipe, WithoutTheIncludeFolderForwardingStaysOff) {
    unlink(node.root().path("/etc/syslog-ng.d/.keep").c_str());
    rmdir(node.root().path("/etc/syslog-ng.d").c_str());
    mqtt_test::log_capture log;
    EXPECT_EQ(syslog_sync_init(cap.client()), -1);
    EXPECT_TRUE(log.wait_for("RE log forwarding off: syslog-ng is not installed (no /etc/syslog-ng.d)"));
    EXPECT_TRUE(log.wait_for("Can't edit syslog conf!"));
    EXPECT_EQ(node.root().calls("syslog-ng"), "");
    syslog_sync_done();
    EXPECT_EQ(node.root().calls("syslog-ng"), "");
}

}  // namespace
