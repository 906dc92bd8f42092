// The UCI port over libuci: loads, held and staged changes, commits, beside
// the router's uci tool.
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/uci.h"
#include "tests/unit/support/platform_tools.h"
#include "tests/unit/support/sysroot.h"

namespace {

// Starting config for the tests: a named section with a plain option and a list, then an unnamed
// section. As an array, its sizeof counts the closing NUL, so its text length is sizeof network -
// 1.
const char network[] =
    "config interface 'lan'\n"
    "\toption ipaddr '192.168.1.1'\n"
    "\tlist dns '1.1.1.1'\n"
    "\n"
    "config rule\n"
    "\toption name 'first'\n";

std::string uci_tool(const std::string &args) {
    test::run_result r = test::run(test::uci_tool(getenv("VN_SYSROOT")) + args);
    return std::to_string(r.exit_code) + ":" + r.out + r.err;
}

// Names come in readdir order, unsorted, so compare the whole vector only where at most one name
// is expected and otherwise just its size. A folder that can't be opened gives the same empty
// result as an empty one.
std::vector<std::string> folder(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != ".." &&
                std::string(e->d_name) != ".lock")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class UciPort : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode is given explicitly because the commit test checks that the replacement file
        // still has 0640.
        root.write("/etc/config/network", network, 0640);
        test::make_parents(root.path("/tmp/.uci/"));
    }

    // GoogleTest builds a new fixture object for each test, so no test sees files or staged
    // changes left in another test's root.
    test::sysroot root;
};

TEST_F(UciPort, LoadsSectionsInOrderWithTheirOptions) {
    uci::context ctx;
    const uci::package *pkg = ctx.load("network");
    ASSERT_NE(pkg, nullptr) << ctx.error();
    EXPECT_EQ(pkg->name, "network");
    ASSERT_EQ(pkg->sections.size(), 2u);
    const uci::section &lan = pkg->sections[0];
    EXPECT_EQ(lan.type, "interface");
    EXPECT_FALSE(lan.anonymous);
    EXPECT_EQ(*lan.get("ipaddr"), "192.168.1.1");
    // get() answers for plain options only and gives null for a list; find() returns the option
    // itself, whichever kind it is. Check for null before dereferencing get().
    EXPECT_EQ(lan.get("dns"), nullptr);
    EXPECT_TRUE(lan.find("dns")->is_list);
    EXPECT_EQ(lan.get("missing"), nullptr);
    EXPECT_TRUE(pkg->sections[1].anonymous);
    // The generated name of an unnamed section works as a lookup key, and find() returns a pointer
    // into the package's own sections vector, not to a copy.
    EXPECT_EQ(pkg->find(pkg->sections[1].name), &pkg->sections[1]);
    EXPECT_EQ(pkg->find("nosuch"), nullptr);

    EXPECT_EQ(ctx.load("nosuch"), nullptr);
    EXPECT_EQ(ctx.error(), "Entry not found");
    EXPECT_EQ(ctx.load("../etc"), nullptr);
    // A change needs a package that loads: for a missing one, set() fails at once instead of
    // creating it.
    EXPECT_EQ(ctx.set("nosuch", "a", "b", "c"), -1);
}

TEST_F(UciPort, AParseErrorFailsTheWholeLoadAndTouchesNothing) {
    // The quote opened on the third line never closes. Counted from 1, the quote is byte 11 and
    // the newline after "open" is byte 16, so the expected message points at where the text ran
    // out, not at where the quote began.
    const std::string bad = "config a 'x'\n\toption ok 1\n\toption b 'open\n";
    root.write("/etc/config/bad", bad);
    uci::context ctx;
    EXPECT_EQ(ctx.load("bad"), nullptr);
    EXPECT_EQ(ctx.error(), "Parse error (EOF with unterminated ') at line 3, byte 16");
    EXPECT_EQ(ctx.set("bad", "x", "ok", "2"), -1);
    EXPECT_EQ(ctx.commit("bad"), -1);
    // Only the exit code and colon are compared, so the wording of the tool's message doesn't
    // matter.
    EXPECT_EQ(uci_tool("set bad.x.ok=2").substr(0, 2), "1:");
    EXPECT_EQ(uci_tool("commit bad").substr(0, 2), "1:");
    EXPECT_EQ(root.read("/etc/config/bad"), bad);
    // The two files are network and bad; a third would be a temporary file left by a failed
    // commit.
    EXPECT_EQ(folder(root.path("/etc/config")).size(), 2u);
}

TEST_F(UciPort, StagedChangesAreSeenByLaterLoadsAndOtherProcesses) {
    {
        // The block destroys this context before the checks below, so what they see must have come
        // from disk through save().
        uci::context ctx;
        ASSERT_EQ(ctx.set("network", "lan", "ipaddr", "10.0.0.1"), 0);
        ASSERT_EQ(ctx.add_list("network", "lan", "dns", "8.8.8.8"), 0);
        // Held by this context alone until saved.
        uci::context other;
        EXPECT_EQ(*other.load("network")->find("lan")->get("ipaddr"), "192.168.1.1");
        EXPECT_EQ(*ctx.load("network")->find("lan")->get("ipaddr"), "10.0.0.1");
        ASSERT_EQ(ctx.save("network"), 0);
    }
    uci::context later;
    const uci::package *pkg = later.load("network");
    EXPECT_EQ(*pkg->find("lan")->get("ipaddr"), "10.0.0.1");
    // The added value goes after the one in the config file: staged changes are replayed on top of
    // the file's list, they don't replace it.
    EXPECT_EQ(pkg->find("lan")->find("dns")->values, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(uci_tool("get network.lan.ipaddr"), "0:10.0.0.1\n");
    EXPECT_EQ(uci_tool("get network.lan.dns"), "0:1.1.1.1 8.8.8.8\n");
    // Saving stages the changes apart from the config file, which stays byte for byte the same
    // until a commit.
    EXPECT_EQ(root.read("/etc/config/network"), network);

    // Now the other way round: the tool stages a change after `later` has loaded the package. The
    // next load must pick it up, so load() can't simply hand back the package it read before.
    EXPECT_EQ(uci_tool("set network.lan.gateway=10.0.0.254"), "0:");
    EXPECT_EQ(*later.load("network")->find("lan")->get("gateway"), "10.0.0.254");
}

TEST_F(UciPort, CommitReplacesTheFileAtomicallyAndEmptiesStagedChanges) {
    // Staged by another process before the context exists. The commit has to fold it in with the
    // context's own held changes, hence the proto line under lan in the expected text.
    EXPECT_EQ(uci_tool("set network.lan.proto=static"), "0:");
    // Held open across the commit for two reasons: it shows what an existing reader sees, and it
    // keeps the old inode in use, so the new file can't be given the same number and spoil the
    // inode comparison below.
    int before = open(root.path("/etc/config/network").c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    struct stat old_st;
    fstat(before, &old_st);

    uci::context ctx;
    std::string added;
    // The generated name comes back through the last argument and is the only handle on the new
    // unnamed section, so it is needed for the set() that follows.
    ASSERT_EQ(ctx.add_section("network", "rule", &added), 0);
    EXPECT_EQ(added.compare(0, 3, "cfg"), 0);
    ASSERT_EQ(ctx.set("network", added, "name", "second"), 0);
    // A named section must be created before its options are set; set() on a section that doesn't
    // exist fails.
    ASSERT_EQ(ctx.set_section("network", "wan", "interface"), 0);
    ASSERT_EQ(ctx.set("network", "wan", "proto", "dhcp"), 0);
    // This was the list's only value, so the whole list goes: the expected text has no dns line.
    ASSERT_EQ(ctx.del_list("network", "lan", "dns", "1.1.1.1"), 0);
    ASSERT_EQ(ctx.commit("network"), 0) << ctx.error();

    // Existing sections keep their places and new ones follow in the order they were added. Each
    // section starts with a blank line, and one more ends the file.
    EXPECT_EQ(root.read("/etc/config/network"),
              "\nconfig interface 'lan'\n"
              "\toption ipaddr '192.168.1.1'\n"
              "\toption proto 'static'\n"
              "\nconfig rule\n"
              "\toption name 'first'\n"
              "\nconfig rule\n"
              "\toption name 'second'\n"
              "\nconfig interface 'wan'\n"
              "\toption proto 'dhcp'\n\n");
    // The old file was renamed over, not rewritten: an open reader keeps it whole.
    char buf[sizeof network] = {};
    // The last byte of the zeroed buffer is left unread, so it ends the string built from it on
    // the next line.
    EXPECT_EQ(pread(before, buf, sizeof buf - 1, 0), ssize_t(sizeof network - 1));
    EXPECT_EQ(std::string(buf), network);
    close(before);
    struct stat st;
    ASSERT_EQ(stat(root.path("/etc/config/network").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_st.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the config itself may remain, so any temporary file the commit used has to be
    // gone.
    EXPECT_EQ(folder(root.path("/etc/config")), std::vector<std::string>{"network"});
    EXPECT_EQ(root.read("/tmp/.uci/network"), "");
    EXPECT_EQ(uci_tool("changes network"), "0:");

    // The context sees the committed package, with the names a new load gives.
    uci::context fresh;
    const uci::package *now = ctx.load("network");
    const uci::package *again = fresh.load("network");
    ASSERT_EQ(now->sections.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(now->sections[i].name, again->sections[i].name);
}

// As "uci revert PACKAGE": the staged changes of that package (the CLI's
// and this context's) are gone, the file and other packages' changes stay.
TEST_F(UciPort, RevertDiscardsThePackagesStagedChangesAndKeepsItsFile) {
    root.write("/etc/config/dhcp", "config dnsmasq 'd'\n");
    EXPECT_EQ(uci_tool("set network.lan.proto=static"), "0:");
    EXPECT_EQ(uci_tool("set dhcp.d.port=53"), "0:");
    uci::context ctx;
    ASSERT_EQ(ctx.set("network", "lan", "ipaddr", "10.0.0.1"), 0);
    bool discarded = false;
    ASSERT_EQ(ctx.revert("network", &discarded), 0) << ctx.error();
    EXPECT_TRUE(discarded);
    EXPECT_EQ(uci_tool("changes network"), "0:");
    EXPECT_EQ(uci_tool("changes dhcp"), "0:dhcp.d.port='53'\n");
    EXPECT_EQ(root.read("/etc/config/network"), network);
    const uci::package *pkg = ctx.load("network");
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(*pkg->find("lan")->get("ipaddr"), "192.168.1.1");
    EXPECT_EQ(pkg->find("lan")->get("proto"), nullptr);

    ASSERT_EQ(ctx.revert("network", &discarded), 0);
    EXPECT_FALSE(discarded);
    EXPECT_EQ(ctx.revert("missing", &discarded), -1);
}

TEST_F(UciPort, EmptyValuesDeleteAndMissingEntriesFail) {
    uci::context ctx;
    // An empty value means delete. Through set() and set_section() this succeeds even when the
    // option or section isn't there, while del() on a missing entry returns -1.
    EXPECT_EQ(ctx.set("network", "lan", "ipaddr", ""), 0);
    EXPECT_EQ(ctx.load("network")->find("lan")->find("ipaddr"), nullptr);
    EXPECT_EQ(ctx.set("network", "lan", "never", ""), 0);
    EXPECT_EQ(ctx.set_section("network", "lan", ""), 0);
    EXPECT_EQ(ctx.load("network")->find("lan"), nullptr);
    EXPECT_EQ(ctx.set_section("network", "ghost", ""), 0);

    EXPECT_EQ(ctx.set("network", "ghost", "a", "1"), -1);
    EXPECT_EQ(ctx.error(), "Entry not found");
    EXPECT_EQ(ctx.del("network", "ghost"), -1);
    // With lan deleted, index 0 is now the unnamed rule, so this tests a missing option in a
    // section that does exist.
    EXPECT_EQ(ctx.del("network", ctx.load("network")->sections[0].name, "nope"), -1);
    EXPECT_EQ(ctx.set("network", "bad-name", "a", "1"), -1);
    // With an empty option name the value is taken as the section's type, and a type can't contain
    // a space.
    EXPECT_EQ(ctx.set("network", "x", "", "bad type"), -1);
    EXPECT_EQ(ctx.error(), "Invalid argument");
    ASSERT_EQ(ctx.commit("network"), 0);
    // Only the deletion of lan shows. The refused calls above left nothing behind for the commit
    // to write.
    EXPECT_EQ(root.read("/etc/config/network"), "\nconfig rule\n\toption name 'first'\n\n");
}

TEST_F(UciPort, ConfigFileByAbsolutePathWithDots) {
    const std::string rel = "/usr/share/ves.sun/vessun_version.v1";
    root.write(rel, "config version 'version'\n\toption ROM 'V1.0.2'\n");
    uci::context ctx;
    const uci::package *pkg = ctx.load(root.path(rel));
    ASSERT_NE(pkg, nullptr) << ctx.error();
    // The package is named after the last part of the path, dots included, though a dot isn't
    // allowed in a plain package name.
    EXPECT_EQ(pkg->name, "vessun_version.v1");
    EXPECT_EQ(*pkg->find("version")->get("ROM"), "V1.0.2");

    // A file outside the config folder has no staged changes: a change goes
    // straight to the file at commit.
    ASSERT_EQ(ctx.set(root.path(rel), "version", "ROM", "V2"), 0);
    // Saving still succeeds here although it stages nothing on disk; the change stays with the
    // context until the commit.
    ASSERT_EQ(ctx.save(root.path(rel)), 0);
    EXPECT_EQ(folder(root.path("/tmp/.uci")), std::vector<std::string>{});
    ASSERT_EQ(ctx.commit(root.path(rel)), 0) << ctx.error();
    EXPECT_EQ(root.read(rel), "\nconfig version 'version'\n\toption ROM 'V2'\n\n");
    // Named by its path in the config folder, a package is that package.
    EXPECT_EQ(*ctx.load(root.path("/etc/config/network"))->find("lan")->get("ipaddr"), "192.168.1.1");
}

// Setting an option or a section type to what it already is stages nothing,
// so the commit leaves the file as it was, comments and layout included.
TEST_F(UciPort, SettingTheValueAnOptionHasLeavesTheFileAsItWas) {
    // Comments, mixed quoting, double blank lines and space indents are all things the writer
    // wouldn't reproduce, so any rewrite shows up as a difference.
    const std::string kept =
        "# written by hand\n"
        "config interface 'lan'   # the LAN\n"
        "\toption ipaddr \"192.168.1.1\"\n"
        "\tlist dns 1.1.1.1\n"
        "\n\n"
        "config rule\n"
        "  option name first\n";
    root.write("/etc/config/network", kept, 0640);
    struct row {
        const char *what;
        // Takes the unnamed section's generated name, known only after a load; the rows that
        // address lan ignore it.
        std::function<int(uci::context &, const std::string &)> set;
    };
    const row rows[] = {
        {"option", [](uci::context &c, const std::string &) { return c.set("network", "lan", "ipaddr", "192.168.1.1"); }},
        {"section type", [](uci::context &c, const std::string &) { return c.set_section("network", "lan", "interface"); }},
        {"anonymous section's option",
         [](uci::context &c, const std::string &rule) { return c.set("network", rule, "name", "first"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own context, so no held change carries over, but all rows share the
        // file. It is compared after every commit, so a failure is traced to the row that caused
        // it.
        uci::context ctx;
        std::string rule = ctx.load("network")->sections[1].name;
        ASSERT_EQ(r.set(ctx, rule), 0) << ctx.error();
        ASSERT_EQ(ctx.commit("network"), 0) << ctx.error();
        EXPECT_EQ(root.read("/etc/config/network"), kept);
    }
    // The router's tool behaves the same way.
    EXPECT_EQ(uci_tool("set network.lan.ipaddr=192.168.1.1"), "0:");
    EXPECT_EQ(uci_tool("changes network"), "0:");
    EXPECT_EQ(uci_tool("commit network"), "0:");
    EXPECT_EQ(root.read("/etc/config/network"), kept);
    // A real change rewrites it.
    uci::context ctx;
    ASSERT_EQ(ctx.set("network", "lan", "ipaddr", "10.0.0.1"), 0);
    ASSERT_EQ(ctx.commit("network"), 0);
    EXPECT_NE(root.read("/etc/config/network"), kept);
}

// Only the node's own save folder is read: staged changes of another node
// root, or in the host's default save folder, are not replayed.
TEST_F(UciPort, StagedChangesOfOtherRootsAndOfTheHostAreNotRead) {
    // The process id keeps parallel runs from colliding in the host's folder, which they all
    // share.
    const std::string pkg = "vn_planted_" + std::to_string(getpid());
    const std::string text = "config box 'b'\n\toption v 'mine'\n";
    root.write("/etc/config/" + pkg, text);
    const std::string host_dir = "/tmp/.uci";
    // True only if this call created the folder. An existing one gives false and is then left in
    // place at the end.
    bool made_host_dir = mkdir(host_dir.c_str(), 0700) == 0;
    const std::string host_file = host_dir + "/" + pkg;
    // O_EXCL refuses to open a file that already exists, so fd >= 0 also means the file belongs to
    // this test and may be removed later.
    int fd = open(host_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        const std::string delta = pkg + ".b.v='host'\n";
        EXPECT_EQ(write(fd, delta.data(), delta.size()), ssize_t(delta.size()));
        close(fd);
    }
    {
        test::sysroot other;
        other.write("/tmp/.uci/" + pkg, pkg + ".b.v='other'\n");
        other.write("/tmp/.uci/network", "network.lan.ipaddr='6.6.6.6'\n");
        // Creating the second root may have changed which one is current, so the first is selected
        // again before the context is built.
        setenv("VN_SYSROOT", root.root().c_str(), 1);
        uci::context ctx;
        EXPECT_EQ(*ctx.load(pkg)->find("b")->get("v"), "mine");
        EXPECT_EQ(*ctx.load("network")->find("lan")->get("ipaddr"), "192.168.1.1");
        // A genuine change makes the commit write the file. Were foreign changes replayed at that
        // point, v would no longer read 'mine' in the load that follows.
        ASSERT_EQ(ctx.set(pkg, "b", "w", "1"), 0);
        ASSERT_EQ(ctx.commit(pkg), 0) << ctx.error();
        EXPECT_EQ(*ctx.load(pkg)->find("b")->get("v"), "mine");
    }
    // The descriptor is closed by now; its value only records that the file was created here.
    if (fd >= 0)
        unlink(host_file.c_str());
    if (made_host_dir)
        rmdir(host_dir.c_str());
    // Checked last so that cleanup runs first. Without the planted file the test would pass
    // without having tried the host's folder.
    EXPECT_GE(fd, 0) << "the host's save folder could not be planted";
}

}  // namespace
