// The UCI file format: reading, writing, generated names, staged-change lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/uci/change.h"
#include "sim/uci/syntax.h"

namespace {

using namespace std::string_literals;

// The name is set before parsing and is what format() prints later. A failed parse is recorded but
// doesn't stop the test, as ASSERT macros can't be used in a function that returns a value, so
// callers check that a section exists before using it.
uci::package parsed(const std::string &text) {
    uci::package pkg;
    pkg.name = "p";
    simuci::parse_error err;
    EXPECT_TRUE(simuci::parse(text, pkg, err)) << err.reason << " at " << err.line << "," << err.byte;
    return pkg;
}

// Compares order as well as content. The size checks are ASSERTs because the loops index both
// sides by the first one's length; a failure there leaves only this helper, and the calling test
// carries on.
void expect_same(const uci::package &a, const uci::package &b) {
    ASSERT_EQ(a.sections.size(), b.sections.size());
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const uci::section &x = a.sections[i], &y = b.sections[i];
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.anonymous, y.anonymous);
        ASSERT_EQ(x.options.size(), y.options.size()) << x.name;
        for (size_t j = 0; j < x.options.size(); ++j) {
            EXPECT_EQ(x.options[j].name, y.options[j].name);
            EXPECT_EQ(x.options[j].is_list, y.options[j].is_list);
            EXPECT_EQ(x.options[j].values, y.options[j].values);
        }
    }
}

TEST(UciSyntax, WritesCanonicalTextAndReadsItBackInOrder) {
    const std::string text =
        "package network\n"
        "# interfaces\n"
        "config interface 'lan'   # the bridge\n"
        "\toption ipaddr 192.168.1.1\n"
        "\toption proto \"static\"\n"
        "\tlist dns '1.1.1.1'\n"
        "\tlist dns 8.8.8.8\n"
        "config wifi-iface\n"
        "\toption ssid 'home net'\n"
        "\n"
        "config 'interface' \"guest\"; option ipaddr 10.0.0.1\n";
    // The input mixes bare, single-quoted and double-quoted words, comments, and a semicolon that
    // puts two commands on one line. All of them must come out in the single form below.
    uci::package pkg = parsed(text);
    const std::string canonical =
        "\nconfig interface 'lan'\n"
        "\toption ipaddr '192.168.1.1'\n"
        "\toption proto 'static'\n"
        "\tlist dns '1.1.1.1'\n"
        "\tlist dns '8.8.8.8'\n"
        "\nconfig wifi-iface\n"
        "\toption ssid 'home net'\n"
        "\nconfig interface 'guest'\n"
        "\toption ipaddr '10.0.0.1'\n";
    EXPECT_EQ(simuci::format(pkg, false), canonical);
    // The header shows the name given by parsed(), not the "network" in the text: a package line
    // in the input doesn't rename the package.
    EXPECT_EQ(simuci::format(pkg, true), "package p\n" + canonical);
    // Generated names are compared too, so an unnamed section's name must not depend on quoting,
    // comments or spacing.
    expect_same(parsed(canonical), pkg);
    ASSERT_EQ(pkg.sections.size(), 3u);
    EXPECT_TRUE(pkg.sections[1].anonymous);
    EXPECT_EQ(pkg.sections[0].find("dns")->values, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(pkg.sections[0].get("dns"), nullptr);  // a list is no plain value
    EXPECT_EQ(*pkg.find("guest")->get("ipaddr"), "10.0.0.1");
}

TEST(UciSyntax, QuotingAndEscapesSurviveARoundTrip) {
    // Each token is the raw text after "option o ". Adjacent pieces join into one word: 'it'\''s'
    // is it, an escaped quote and s, giving it's. Inside double quotes a backslash keeps the next
    // character as it is, so \n is the letter n, and a backslash before a newline drops both.
    // Inside single quotes a backslash is ordinary. An unquoted # starts a comment even in
    // mid-word, so a#b is a.
    struct {
        const char *token;
        const char *value;
    } cases[] = {
        {"'a b'", "a b"},
        {"\"a\\\"b\"", "a\"b"},
        {"a\\ b", "a b"},
        {"'it'\\''s'", "it's"},
        {"\"x\"'y'z", "xyz"},
        {"'two\nlines'", "two\nlines"},
        {"\"\\n\\\\\"", "n\\"},
        {"'a#b;c'", "a#b;c"},
        {"a#b", "a"},
        {"'$(reboot) `x` \\'", "$(reboot) `x` \\"},
        {"\"long \\\nline\"", "long line"},
        {"\"tab\there\"", "tab\there"},
    };
    for (const auto &c : cases) {
        uci::package pkg = parsed(std::string("config t 's'\n\toption o ") + c.token + "\n");
        ASSERT_NE(pkg.find("s"), nullptr) << c.token;
        const std::string *v = pkg.find("s")->get("o");
        ASSERT_NE(v, nullptr) << c.token;
        EXPECT_EQ(*v, c.value) << c.token;
        // The value goes out through the writer and back in, so the writer's quoting must cope
        // with quotes, newlines and backslashes whatever form the input used.
        uci::package again = parsed(simuci::format(pkg, true));
        EXPECT_EQ(*again.find("s")->get("o"), c.value) << c.token;
    }
}

TEST(UciSyntax, RepeatsMergeAndEmptyValuesRemove) {
    // For an option the last value wins and an empty or absent value leaves no option. A list line
    // after an option turns it into a list that keeps the old value, so l becomes 1, 2; an option
    // line after a list replaces it, so m is plain 3.
    uci::package pkg = parsed(
        "config a 'x'\n option k 1\n option k 2\n option gone 'v'\n option gone ''\n option bare\n"
        "config b 'y'\n option l 1\n list l 2\n list m 1\n option m 3\n"
        "config c 'x'\n option extra e\n list empty ''\n");
    // Three config lines give two sections: the second 'x' is merged into the first, which keeps
    // its place.
    ASSERT_EQ(pkg.sections.size(), 2u);
    const uci::section &x = pkg.sections[0];
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.type, "c");  // the last occurrence names the type
    EXPECT_EQ(*x.get("k"), "2");
    EXPECT_EQ(x.find("gone"), nullptr);
    EXPECT_EQ(x.find("bare"), nullptr);
    EXPECT_EQ(*x.get("extra"), "e");
    // Unlike an option, a list keeps an empty string as a real value.
    EXPECT_EQ(x.find("empty")->values, std::vector<std::string>{""});
    const uci::section &y = pkg.sections[1];
    EXPECT_TRUE(y.find("l")->is_list);
    EXPECT_EQ(y.find("l")->values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(*y.get("m"), "3");
}

// A generated name is "cfg", two hex digits of the section's index, then four more hex digits,
// nine characters in all; the third section's name starts with cfg02. The first two sections have
// equal content, so it is the index that tells them apart.
TEST(UciSyntax, AnonymousNamesFollowPositionAndContent) {
    const std::string text = "config t\n option a 1\nconfig t\n option a 1\nconfig t\n option a 2\n";
    uci::package one = parsed(text), two = parsed(text);
    ASSERT_EQ(one.sections.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string &n = one.sections[i].name;
        EXPECT_EQ(n.size(), 9u);
        EXPECT_EQ(n.compare(0, 3, "cfg"), 0);
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 3), std::string::npos) << n;
        // Two digits and the closing NUL.
        char index[3];
        snprintf(index, sizeof index, "%02zx", i);
        EXPECT_EQ(n.substr(3, 2), index);
        EXPECT_EQ(two.sections[i].name, n);  // the same text, the same names
        EXPECT_TRUE(one.sections[i].anonymous);
    }
    EXPECT_NE(one.sections[0].name, one.sections[1].name);
    // Sections appended after them leave the earlier names alone.
    uci::package longer = parsed(text + "config u 'named'\nconfig t\n");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(longer.sections[i].name, one.sections[i].name);
    // The same index as the first section but another option value, so the difference has to be in
    // the last four digits.
    uci::package changed = parsed("config t\n option a 9\n");
    EXPECT_NE(changed.sections[0].name, one.sections[0].name);
}

TEST(UciSyntax, ErrorsNameReasonLineAndByteAndChangeNothing) {
    // Lines and bytes count from 1, and a tab is one byte. In "\toption b c d" the tab is 1,
    // option 2 to 7, b 9, c 11 and the surplus d 13. The text is a std::string because the last
    // row contains a NUL: its s suffix keeps the full length, where a plain literal would be cut
    // off at that byte.
    struct {
        std::string text;
        const char *reason;
        int line, byte;
    } cases[] = {
        {"config a 'x'\nfoo bar\n", "invalid command", 2, 1},
        {"config a 'x'\n\toption b 'open\n\n", "unterminated '", 2, 11},
        {"config a 'x'\n\toption b \"open\n", "unterminated \"", 2, 11},
        {"option b 1\n", "option/list command found before the first section", 1, 1},
        {"config a 'x'\n  option b-c 1\n", "invalid option name", 2, 10},
        {"config a 'bad name'\n", "invalid section name", 1, 10},
        {"config\n", "missing section type", 1, 1},
        {"config a 'x' y\n", "too many arguments", 1, 14},
        {"config a 'x'\n\toption b c d\n", "too many arguments", 2, 13},
        {"config a 'x'\n\toption\n", "missing option name", 2, 2},
        {"config a 'x'\npackage p\n", "package after the first section", 2, 1},
        {"config a 'x'\n\toption b c\\", "unfinished escape", 2, 12},
        {"config a 'x'\n\toption b '\0'\n"s, "invalid character", 2, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uci::package pkg;
        // A marker section. Many of the texts have a valid config line before the error, so this
        // also shows that sections already read are not left in the package when parsing fails.
        pkg.sections.push_back({"keep", "me", false, {}});
        simuci::parse_error err;
        EXPECT_FALSE(simuci::parse(c.text, pkg, err));
        EXPECT_EQ(err.reason, c.reason);
        EXPECT_EQ(err.line, c.line);
        EXPECT_EQ(err.byte, c.byte);
        ASSERT_EQ(pkg.sections.size(), 1u);
        EXPECT_EQ(pkg.sections[0].name, "me");
    }
}

TEST(UciSyntax, NamesTypesAndPackageNames) {
    EXPECT_TRUE(simuci::valid_name("CAP_IP2"));
    // Names are stricter than types: a hyphen is allowed in a type such as wifi-iface but not in a
    // section or option name.
    for (const char *bad : {"", "a-b", "a.b", "a b", "@x[0]"})
        EXPECT_FALSE(simuci::valid_name(bad)) << bad;
    EXPECT_TRUE(simuci::valid_type("wifi-iface"));
    EXPECT_FALSE(simuci::valid_type("a b"));
    EXPECT_TRUE(simuci::valid_package_name("port_service"));
    for (const char *bad : {"", "a.b", "../x", "a/b"})
        EXPECT_FALSE(simuci::valid_package_name(bad)) << bad;
}

TEST(UciChanges, SaveLinesReadBackAndDamagedLinesAreSkipped) {
    using simuci::change;
    // The fields are kind, section, option and value. An empty option means the change concerns
    // the section itself, with the value then being its type. Some values contain quotes, a
    // newline, = and a dot, which are also part of the line format, so they must survive quoting.
    const std::vector<change> changes = {
        {change::set, "common", "CAP_IP", "10.0.0.1"},
        {change::set, "legacy", "", ""},
        {change::set, "s", "", "wifi-iface"},
        {change::remove, "common", "old", ""},
        {change::remove, "gone", "", ""},
        {change::add, "cfg05abcd", "", "rule"},
        {change::add_list, "lan", "dns", "it's a \"list\"\nvalue #1; x"},
        {change::del_list, "lan", "dns", "8.8.8.8"},
        {change::set, "s", "o", "a=b.c"},
    };
    std::string text;
    for (const change &c : changes)
        text += simuci::save_line(c);
    // The unterminated value comes last on purpose: quoted values may run over several lines, so
    // an open quote placed earlier could swallow good lines after it.
    std::string damaged = "garbage line here\n-\n|lan.dns\n+a.b=c\n" + text + "x.y='unterminated\n";
    for (const std::string &t : {text, damaged}) {
        std::vector<change> back = simuci::read_changes(t);
        // Both texts must give the same list, so a bad line costs only itself and the order of the
        // good ones is kept.
        ASSERT_EQ(back.size(), changes.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(back[i].what, changes[i].what) << i;
            EXPECT_EQ(back[i].sec, changes[i].sec) << i;
            EXPECT_EQ(back[i].opt, changes[i].opt) << i;
            EXPECT_EQ(back[i].value, changes[i].value) << i;
        }
    }
    // A quote inside the value is written as '\'' (close, escaped quote, reopen), while the
    // newline stays as it is. This is the display form, with the package name in front.
    EXPECT_EQ(simuci::change_text("network", changes[6]),
              "network.lan.dns+='it'\\''s a \"list\"\nvalue #1; x'");
    EXPECT_EQ(simuci::change_text("network", changes[4]), "-network.gone");
}

}  // namespace
