// The UCI port over the sim store: loads, held and staged changes, commits.
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/uci.h"
#include "tests/unit/support/sysroot.h"

namespace {

const char network[] =
    "config interface 'lan'\n"
    "\toption ipaddr '192.168.1.1'\n"
    "\tlist dns '1.1.1.1'\n"
    "\n"
    "config rule\n"
    "\toption name 'first'\n";

std::string uci_tool(const std::string &args) {
    test::run_result r = test::run(test::bin_dir() + "/uci " + args);
    return std::to_string(r.exit_code) + ":" + r.out + r.err;
}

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
    void SetUp() override { root.write("/etc/config/network", network, 0640); }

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
    EXPECT_EQ(lan.get("dns"), nullptr);
    EXPECT_TRUE(lan.find("dns")->is_list);
    EXPECT_EQ(lan.get("missing"), nullptr);
    EXPECT_TRUE(pkg->sections[1].anonymous);
    EXPECT_EQ(pkg->find(pkg->sections[1].name), &pkg->sections[1]);
    EXPECT_EQ(pkg->find("nosuch"), nullptr);

    EXPECT_EQ(ctx.load("nosuch"), nullptr);
    EXPECT_EQ(ctx.error(), "Entry not found");
    EXPECT_EQ(ctx.load("../etc"), nullptr);
    EXPECT_EQ(ctx.set("nosuch", "a", "b", "c"), -1);
}

TEST_F(UciPort, AParseErrorFailsTheWholeLoadAndTouchesNothing) {
    const std::string bad = "config a 'x'\n\toption ok 1\n\toption b 'open\n";
    root.write("/etc/config/bad", bad);
    uci::context ctx;
    EXPECT_EQ(ctx.load("bad"), nullptr);
    EXPECT_EQ(ctx.error(), "Parse error (unterminated ') at line 3, byte 11 in " +
                               root.path("/etc/config/bad"));
    EXPECT_EQ(ctx.set("bad", "x", "ok", "2"), -1);
    EXPECT_EQ(ctx.commit("bad"), -1);
    EXPECT_EQ(uci_tool("set bad.x.ok=2").substr(0, 2), "1:");
    EXPECT_EQ(uci_tool("commit bad").substr(0, 2), "1:");
    EXPECT_EQ(root.read("/etc/config/bad"), bad);
    EXPECT_EQ(folder(root.path("/etc/config")).size(), 2u);
}

TEST_F(UciPort, StagedChangesAreSeenByLaterLoadsAndOtherProcesses) {
    {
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
    EXPECT_EQ(pkg->find("lan")->find("dns")->values, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(uci_tool("get network.lan.ipaddr"), "0:10.0.0.1\n");
    EXPECT_EQ(uci_tool("get network.lan.dns"), "0:1.1.1.1 8.8.8.8\n");
    EXPECT_EQ(root.read("/etc/config/network"), network);

    EXPECT_EQ(uci_tool("set network.lan.gateway=10.0.0.254"), "0:");
    EXPECT_EQ(*later.load("network")->find("lan")->get("gateway"), "10.0.0.254");
}

TEST_F(UciPort, CommitReplacesTheFileAtomicallyAndEmptiesStagedChanges) {
    EXPECT_EQ(uci_tool("set network.lan.proto=static"), "0:");
    int before = open(root.path("/etc/config/network").c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    struct stat old_st;
    fstat(before, &old_st);

    uci::context ctx;
    std::string added;
    ASSERT_EQ(ctx.add_section("network", "rule", &added), 0);
    EXPECT_EQ(added.compare(0, 3, "cfg"), 0);
    ASSERT_EQ(ctx.set("network", added, "name", "second"), 0);
    ASSERT_EQ(ctx.set_section("network", "wan", "interface"), 0);
    ASSERT_EQ(ctx.set("network", "wan", "proto", "dhcp"), 0);
    ASSERT_EQ(ctx.del_list("network", "lan", "dns", "1.1.1.1"), 0);
    ASSERT_EQ(ctx.commit("network"), 0) << ctx.error();

    EXPECT_EQ(root.read("/etc/config/network"),
              "\nconfig interface 'lan'\n"
              "\toption ipaddr '192.168.1.1'\n"
              "\toption proto 'static'\n"
              "\nconfig rule\n"
              "\toption name 'first'\n"
              "\nconfig rule\n"
              "\toption name 'second'\n"
              "\nconfig interface 'wan'\n"
              "\toption proto 'dhcp'\n");
    // The old file was renamed over, not rewritten: an open reader keeps it whole.
    char buf[sizeof network] = {};
    EXPECT_EQ(pread(before, buf, sizeof buf - 1, 0), ssize_t(sizeof network - 1));
    EXPECT_EQ(std::string(buf), network);
    close(before);
    struct stat st;
    ASSERT_EQ(stat(root.path("/etc/config/network").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_st.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder(root.path("/etc/config")), std::vector<std::string>{"network"});
    EXPECT_EQ(folder(root.path("/tmp/.uci")), std::vector<std::string>{});
    EXPECT_EQ(uci_tool("changes network"), "0:");

    // The context sees the committed package, with the names a new load gives.
    uci::context fresh;
    const uci::package *now = ctx.load("network");
    const uci::package *again = fresh.load("network");
    ASSERT_EQ(now->sections.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(now->sections[i].name, again->sections[i].name);
}

TEST_F(UciPort, EmptyValuesDeleteAndMissingEntriesFail) {
    uci::context ctx;
    EXPECT_EQ(ctx.set("network", "lan", "ipaddr", ""), 0);
    EXPECT_EQ(ctx.load("network")->find("lan")->find("ipaddr"), nullptr);
    EXPECT_EQ(ctx.set("network", "lan", "never", ""), 0);
    EXPECT_EQ(ctx.set_section("network", "lan", ""), 0);
    EXPECT_EQ(ctx.load("network")->find("lan"), nullptr);
    EXPECT_EQ(ctx.set_section("network", "ghost", ""), 0);

    EXPECT_EQ(ctx.set("network", "ghost", "a", "1"), -1);
    EXPECT_EQ(ctx.error(), "Entry not found");
    EXPECT_EQ(ctx.del("network", "ghost"), -1);
    EXPECT_EQ(ctx.del("network", ctx.load("network")->sections[0].name, "nope"), -1);
    EXPECT_EQ(ctx.set("network", "bad-name", "a", "1"), -1);
    EXPECT_EQ(ctx.set("network", "x", "", "bad type"), -1);
    EXPECT_EQ(ctx.error(), "Invalid argument");
    ASSERT_EQ(ctx.commit("network"), 0);
    EXPECT_EQ(root.read("/etc/config/network"), "\nconfig rule\n\toption name 'first'\n");
}

TEST_F(UciPort, ConfigFileByAbsolutePathWithDots) {
    const std::string rel = "/usr/share/ves.sun/vessun_version.v1";
    root.write(rel, "config version 'version'\n\toption ROM 'V1.0.2'\n");
    uci::context ctx;
    const uci::package *pkg = ctx.load(root.path(rel));
    ASSERT_NE(pkg, nullptr) << ctx.error();
    EXPECT_EQ(pkg->name, "vessun_version.v1");
    EXPECT_EQ(*pkg->find("version")->get("ROM"), "V1.0.2");
    EXPECT_EQ(uci_tool("get " + root.path(rel) + ".version.ROM"), "0:V1.0.2\n");
    EXPECT_EQ(uci_tool("get " + root.path(rel) + ".version"), "0:version\n");

    ASSERT_EQ(ctx.set(root.path(rel), "version", "ROM", "V2"), 0);
    ASSERT_EQ(ctx.save(root.path(rel)), 0);
    EXPECT_EQ(uci_tool("get " + root.path(rel) + ".version.ROM"), "0:V2\n");
    EXPECT_EQ(uci_tool("commit " + root.path(rel)), "0:");
    EXPECT_EQ(root.read(rel), "\nconfig version 'version'\n\toption ROM 'V2'\n");
    // Named by its path in the config folder, a package is that package.
    EXPECT_EQ(*ctx.load(root.path("/etc/config/network"))->find("lan")->get("ipaddr"), "192.168.1.1");
}

}  // namespace
