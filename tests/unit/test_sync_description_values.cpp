// The description's UCI options and files, read without a program, give what
// "uci get" and "cat" print through the command helper.
#include <string>

#include <gtest/gtest.h>

#include "core/cmd.h"
#include "base/paths.h"
#include "platform/uci.h"
#include "sync/description_values.h"
#include "tests/unit/test_sync_digest_support.h"

namespace {

using sync_digest_test::node;

// The helper gets a buffer of limit + 1 bytes, so a limit of 7 leaves room for seven characters
// and the terminator. It must report success even when the command prints nothing, as for a
// missing option.
std::string printed_by(const std::string &cmd, size_t limit) {
    std::string buf(limit + 1, '\0');
    EXPECT_TRUE(get_cmd_result(cmd.c_str(), buf.data(), buf.size())) << cmd;
    // Going through c_str() ends the text at the first zero byte, so the zero padding does not
    // enter a comparison.
    return buf.c_str();
}

TEST(DescriptionValues, UciOptionsAsTheUciToolPrintsThem) {
    // The table below keeps only a pointer into this string, so it has to outlive the loop. Its 60
    // characters run past the limit of 49.
    const std::string long_text = "\toption status '" + std::string(60, 'x') + "'\n";
    struct {
        const char *name;
        const char *options;  // of section 'info' in package bind
        size_t limit;
    } cases[] = {
        {"a digit", "\toption status '1'\n", 1},
        {"longer than the limit", "\toption status '10'\n", 1},
        {"exactly the limit", "\toption status '1234567'\n", 7},
        {"one short of the limit", "\toption status '123456'\n", 7},
        {"a list", "\tlist status 'a'\n\tlist status 'b'\n", 9},
        {"an empty value", "\toption status ''\n", 4},
        {"a long text", long_text.c_str(), 49},
        {"missing", "\toption record '0'\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        n.root().write("/etc/config/bind", std::string("config info 'info'\n") + c.options);
        uci::context ctx;
        // The tool's real output is the expected value, so cutting and line ends follow the tool
        // and not a copied literal.
        const std::string expected = printed_by("uci get bind.info.status", c.limit);
        // A missing option counts as equal to empty output here; the two are not told apart.
        EXPECT_EQ(uci_printed(ctx.load("bind"), "info", "status", c.limit).value_or(""), expected);
    }
}

TEST(DescriptionValues, FilesAsCatPrintsThem) {
    // The last text fills the limit of 7 before its line break, the second passes it, and the
    // third ends in two line breaks.
    for (const std::string &content : {std::string("1\n"), std::string("12345678\n"), std::string("3\n\n"),
                                       std::string("-1"), std::string(""), std::string("1234567\n")}) {
        SCOPED_TRACE(content);
        node n;
        n.root().write("/tmp/run/topomon/backhauls", content);
        const std::string path = sys_path("/tmp/run/topomon/backhauls");
        EXPECT_EQ(file_printed(path, 7), printed_by("cat " + path, 7));
    }
    node n;
    const std::string missing = sys_path("/tmp/run/topomon/none");
    EXPECT_EQ(file_printed(missing, 7), printed_by("cat " + missing + " 2>/dev/null", 7));
}

TEST(DescriptionValues, FixedValuesAsTheirCommandsPrintThem) {
    // The first text sets both options to the opposite of their defaults 0 and 1; the other two
    // have neither option, so both defaults are used.
    for (const char *misc : {"config misc 'features'\n\toption supportWifiAccessCtl '1'\n\toption supportWifi '0'\n",
                             "config misc 'features'\n", ""}) {
        SCOPED_TRACE(misc);
        node n;
        n.root().write("/etc/config/misc", misc);
        n.root().write("/usr/share/vessun/vessun_version",
                       "config version 'version'\n\toption CHANNEL 'release-long'\n\toption ROM '1.0.0-sim'\n");
        n.root().script("/usr/sbin/nvram", "[ \"$*\" = 'get color' ] && echo 3");
        n.root().script("/usr/sbin/bdata", "[ \"$*\" = 'get SN' ] && echo SN0001");
        const description_fixed d = description_fixed_read();
        const std::string version = "uci get " + sys_path("/usr/share/vessun/vessun_version") + ".version.";
        EXPECT_EQ(d.color.value_or("?"), printed_by("nvram get color", 4));
        EXPECT_EQ(d.sn.value_or("?"), printed_by("bdata get SN", 17));
        EXPECT_EQ(d.channel.value_or("?"), printed_by(version + "CHANNEL", 9));
        // The file has no HARDWARE, so the command prints nothing and the member must hold an
        // empty text; an unset member would give "?" and fail.
        EXPECT_EQ(d.hardware.value_or("?"), printed_by(version + "HARDWARE 2>/dev/null", 9));
        EXPECT_EQ(d.version.value_or("?"), printed_by(version + "ROM", 19));
        EXPECT_EQ(d.wifiaccess, printed_by("uci -q get misc.features.supportWifiAccessCtl || echo 0", 1));
        EXPECT_EQ(d.support_wifi, printed_by("uci -q get misc.features.supportWifi || echo 1", 1));
    }
}

}  // namespace
