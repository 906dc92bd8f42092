// The uci tool as firmware scripts and the daemon's commands use it.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/sysroot.h"

namespace {

// Runs the uci tool as a child process on a config file in a test root and checks its output,
// messages, exit code and the file itself. Changes from set, add, delete and the list commands are
// staged: get sees them at once, changes lists them, revert drops them, and only commit writes
// them to the file. Each test starts from this text, which has one named section and two unnamed
// node sections, reached as @node[0] and @node[1] or from the end as @node[-1].
const char vessun[] =
    "config core 'common'\n"
    "\toption NETMODE 'whc_re'\n"
    "\toption CAP_IP '192.168.1.1'\n"
    "\tlist mac '00:11:22:33:44:55'\n"
    "\tlist mac 'with space'\n"
    "\n"
    "config node\n"
    "\toption ip '192.168.1.2'\n"
    "\n"
    "config node\n"
    "\toption ip '192.168.1.3'\n";

class UciCli : public ::testing::Test {
protected:
    void SetUp() override { root.write("/etc/config/vessun", vessun); }

    // args becomes part of a shell command line, so values with blanks or quotes must be quoted
    // for the shell by the caller.
    test::run_result uci(const std::string &args) { return test::run(test::bin_dir() + "/uci " + args); }

    test::sysroot root;
};

TEST_F(UciCli, GetPrintsAPlainValueAsItIsAndQuotesListValuesWithBlanks) {
    ASSERT_EQ(uci("set 'vessun.common.ssid=two  words'").exit_code, 0);
    EXPECT_EQ(uci("get vessun.common.ssid").out, "two  words\n");
    EXPECT_EQ(uci("get vessun.common.mac").out, "00:11:22:33:44:55 'with space'\n");
}

TEST_F(UciCli, GetAndShowPrintEntriesOrFailWithEntryNotFound) {
    // A negative index counts from the end, and an index past the last node is a missing entry,
    // while one that is not a number is an invalid argument. -q drops the message but keeps exit
    // code 1. get needs at least a section, so a bare package name is refused.
    struct {
        const char *args;
        int exit_code;
        const char *out;
        const char *err;
    } cases[] = {
        {"get vessun.common.NETMODE", 0, "whc_re\n", ""},
        {"get vessun.common", 0, "core\n", ""},
        {"get vessun.common.mac", 0, "00:11:22:33:44:55 'with space'\n", ""},
        {"get vessun.@node[0].ip", 0, "192.168.1.2\n", ""},
        {"get vessun.@node[-1].ip", 0, "192.168.1.3\n", ""},
        {"get vessun.@node[2].ip", 1, "", "uci: Entry not found\n"},
        {"get vessun.@node[x].ip", 1, "", "uci: Invalid argument\n"},
        {"get vessun.common.nope", 1, "", "uci: Entry not found\n"},
        {"get vessun.nope", 1, "", "uci: Entry not found\n"},
        {"get nosuch.a.b", 1, "", "uci: Entry not found\n"},
        {"-q get vessun.common.nope", 1, "", ""},
        {"-q get nosuch.a.b", 1, "", ""},
        {"get vessun", 1, "", "uci: Invalid argument\n"},
        {"get a.b.c.d", 1, "", "uci: Invalid argument\n"},
        {"show vessun.@node[1]", 0, "vessun.@node[1]=node\nvessun.@node[1].ip='192.168.1.3'\n", ""},
        {"show vessun.common.nope", 1, "", "uci: Entry not found\n"},
        {"show vessun.nope", 1, "", "uci: Entry not found\n"},
    };
    for (const auto &c : cases) {
        test::run_result r = uci(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

TEST_F(UciCli, SetCommitShowRoundTrip) {
    // -X prints the generated section name in place of @node[0]. After the 7 characters of
    // "vessun." come the 9 of the name. It has to be read now, because the section is deleted
    // below.
    std::string first_node = uci("-X show vessun.@node[0]").out.substr(7, 9);
    // The order counts: the extra section must exist before its option is set, and changes lists
    // the commands in this same order.
    for (const char *cmd : {"set vessun.common.CAP_IP=10.0.0.1", "set vessun.common.bhap_enable=1",
                            "set vessun.extra=core", "set 'vessun.extra.note=it'\\''s here'",
                            "add_list vessun.common.mac=aa:bb", "del_list vessun.common.mac=00:11:22:33:44:55",
                            "delete vessun.@node[0]", "set vessun.common.NETMODE="}) {
        test::run_result r = uci(cmd);
        EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
        EXPECT_EQ(r.out + r.err, "") << cmd;
    }
    // Each staged command gives one line: += for a list value added, -= for one removed, and a
    // leading minus for a deleted section, which appears under its generated name.
    EXPECT_EQ(uci("changes vessun").out,
              "vessun.common.CAP_IP='10.0.0.1'\n"
              "vessun.common.bhap_enable='1'\n"
              "vessun.extra='core'\n"
              "vessun.extra.note='it'\\''s here'\n"
              "vessun.common.mac+='aa:bb'\n"
              "vessun.common.mac-='00:11:22:33:44:55'\n"
              "-vessun." + first_node + "\n"
              "vessun.common.NETMODE=''\n");
    // Nothing has reached the file yet, although the get below already sees the staged value.
    EXPECT_EQ(root.read("/etc/config/vessun"), vessun);
    EXPECT_EQ(uci("-q get vessun.common.bhap_enable").out, "1\n");

    test::run_result c = uci("commit vessun");
    EXPECT_EQ(c.exit_code, 0) << c.err;
    // CAP_IP keeps its place and bhap_enable goes to the end of its section. NETMODE is gone, as
    // setting an option to an empty value removes it. With the first node deleted, the second one
    // is now @node[0].
    const std::string shown =
        "vessun.common=core\n"
        "vessun.common.CAP_IP='10.0.0.1'\n"
        "vessun.common.mac='with space' 'aa:bb'\n"
        "vessun.common.bhap_enable='1'\n"
        "vessun.@node[0]=node\n"
        "vessun.@node[0].ip='192.168.1.3'\n"
        "vessun.extra=core\n"
        "vessun.extra.note='it'\\''s here'\n";
    EXPECT_EQ(uci("show vessun").out, shown);
    // vessun is the only package in the root, so show without a name prints the same.
    EXPECT_EQ(uci("show").out, shown);
    EXPECT_EQ(uci("show vessun.common.CAP_IP").out, "vessun.common.CAP_IP='10.0.0.1'\n");
    EXPECT_EQ(uci("changes").out, "");
    // export prints the file with its package line; reading it back gives the same.
    std::string exported = uci("export vessun").out;
    EXPECT_EQ(exported, "package vessun\n" + root.read("/etc/config/vessun") + "\n");
    root.write("/etc/config/copy", exported);
    std::string copy = shown;
    // Turns the expected text into that of the copy; 7 is the length of "vessun.". The loop ends
    // because "copy." does not contain the text searched for.
    for (size_t at; (at = copy.find("vessun.")) != std::string::npos;)
        copy.replace(at, 7, "copy.");
    EXPECT_EQ(uci("show copy").out, copy);
}

TEST_F(UciCli, AddPrintsTheNewSectionName) {
    test::run_result add = uci("add vessun node");
    ASSERT_EQ(add.exit_code, 0) << add.err;
    // Cuts the newline off the printed name.
    std::string name = add.out.substr(0, add.out.size() - 1);
    EXPECT_EQ(name.size(), 9u);
    EXPECT_EQ(name.compare(0, 3, "cfg"), 0);
    EXPECT_EQ(uci("set vessun." + name + ".ip=192.168.1.9").exit_code, 0);
    // A new section is appended, so it is the last node at once, and the third one, @node[2],
    // after the commit.
    EXPECT_EQ(uci("get vessun.@node[-1].ip").out, "192.168.1.9\n");
    EXPECT_EQ(uci("get vessun." + name).out, "node\n");
    EXPECT_EQ(uci("commit").exit_code, 0);
    EXPECT_EQ(uci("get vessun.@node[2].ip").out, "192.168.1.9\n");
    EXPECT_EQ(uci("add vessun 'bad type'").exit_code, 1);
}

TEST_F(UciCli, RevertDropsStagedChanges) {
    // Three staged changes, so that revert can be checked for one option, then one section, then
    // the whole package.
    uci("set vessun.common.CAP_IP=1.1.1.1");
    uci("set vessun.common.NETMODE=whc_cap");
    uci("set vessun.@node[0].ip=2.2.2.2");
    EXPECT_EQ(uci("revert vessun.common.CAP_IP").exit_code, 0);
    EXPECT_EQ(uci("get vessun.common.CAP_IP").out, "192.168.1.1\n");
    // Reverting one option leaves the other staged option of the same section alone.
    EXPECT_EQ(uci("get vessun.common.NETMODE").out, "whc_cap\n");
    EXPECT_EQ(uci("revert vessun.@node[0]").exit_code, 0);
    EXPECT_EQ(uci("get vessun.@node[0].ip").out, "192.168.1.2\n");
    // The NETMODE change is still staged here and goes with the whole package.
    EXPECT_EQ(uci("revert vessun").exit_code, 0);
    EXPECT_EQ(uci("changes").out, "");
}

TEST_F(UciCli, ParseErrorsNameTheFileAndExitOne) {
    const std::string bad = "config core 'common'\n\toption NETMODE whc_re\nnonsense\n";
    root.write("/etc/config/vessun", bad);
    for (const char *cmd : {"get vessun.common.NETMODE", "set vessun.common.NETMODE=x", "commit vessun",
                            "show vessun", "export vessun"}) {
        test::run_result r = uci(cmd);
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(r.err, "uci: Parse error (invalid command) at line 3, byte 1 in " +
                             root.path("/etc/config/vessun") + "\n")
            << cmd;
    }
    EXPECT_EQ(uci("-q get vessun.common.NETMODE").err, "");
    // The failed set and commit must leave the file exactly as it was.
    EXPECT_EQ(root.read("/etc/config/vessun"), bad);
}

TEST_F(UciCli, UsageErrors) {
    // Among these are a set without "=", an add without a type, and an add_list that names a
    // section instead of an option. Only a non-zero exit code and an empty standard output are
    // required, not a particular message.
    for (const char *cmd : {"", "frobnicate", "get", "set vessun.common.CAP_IP", "add vessun",
                            "add_list vessun.common=x"}) {
        test::run_result r = uci(cmd);
        EXPECT_NE(r.exit_code, 0) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }
}

// Concurrent scripts staging and committing the same package lose nothing and
// never leave a damaged file.
TEST_F(UciCli, ConcurrentWritersLoseNothing) {
    // Six writers with eight rounds each make 48 values, all different, such as w0_1 or w5_8.
    const int writers = 6, rounds = 8;
    std::string script;
    for (int w = 0; w < writers; ++w) {
        // Each writer is a background subshell. FAIL is printed if either the add_list or the
        // commit fails, so empty output below means that every command succeeded.
        script += "( for i in $(seq " + std::to_string(rounds) + "); do " + test::bin_dir() +
                  "/uci add_list vessun.common.seen=w" + std::to_string(w) + "_$i && " + test::bin_dir() +
                  "/uci commit vessun || echo FAIL; done ) &\n";
    }
    // Keeps the shell alive until all writers have ended; otherwise the result could be read too
    // early.
    script += "wait\n";
    test::run_result r = test::run(script);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    test::run_result get = uci("get vessun.common.seen");
    ASSERT_EQ(get.exit_code, 0) << get.err;
    std::istringstream in(get.out);
    std::set<std::string> seen;
    std::string v;
    int count = 0;
    // Splitting at blanks is enough, since none of the values contains one.
    while (in >> v) {
        seen.insert(v);
        ++count;
    }
    EXPECT_EQ(count, writers * rounds);
    // The set catches what the count alone would miss: one value lost and another stored twice
    // still count 48, but only 47 are different.
    EXPECT_EQ(seen.size(), size_t(writers * rounds));
    // A section that no writer touched must have come through all the rewrites.
    EXPECT_EQ(uci("get vessun.@node[1].ip").out, "192.168.1.3\n");
}

}  // namespace
