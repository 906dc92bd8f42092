// Status files, MAC texts, letter case, one UCI option, base64, random numbers.
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/helpers.h"
#include "base/log.h"
#include "tests/unit/support/sysroot.h"

namespace {

// Log lines go to standard error for the test's duration.
class log_capture {
public:
    // The old settings are saved in the initialiser list, before the body overwrites them.
    // GoogleTest allows one capture of standard error at a time, so two of these objects must not
    // be alive together.
    explicit log_capture(int level = LOG_NOTICE) : old_level_(log_level), old_mode_(log_mode) {
        log_level = level;
        log_mode = LOG_MODE_STDERR;
        testing::internal::CaptureStderr();
    }
    // A capture can be ended only once, so the destructor ends it just when text() has not done
    // so. A test that never asks for the text therefore still releases standard error for the next
    // one.
    ~log_capture() {
        if (!taken_)
            testing::internal::GetCapturedStderr();
        log_level = old_level_;
        log_mode = old_mode_;
    }
    // Ends the capture as well as returning it, so call it once per object and keep the result if
    // several checks need it.
    std::string text() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    int old_level_, old_mode_;
    bool taken_ = false;
};

// Accepted input is either 17 characters with colons or 12 without, and the case of the letters is
// kept. The refused rows sit close to those two lengths, so a check of length alone or of digit
// count alone would let some of them through.
TEST(Helpers, MacParse2NoColon) {
    struct {
        const char *src;
        const char *want;  // nullptr: refused
    } cases[] = {
        {"00:11:22:aa:BB:cc", "001122aaBBcc"},
        {"001122aaBBcc", "001122aaBBcc"},
        {"00:11:22:33:44", nullptr},      // five groups
        {"001122334455aabbc", nullptr},   // 17 characters, no colon
        {"00::1:22:33:44:55", nullptr},   // 17 with colons, 11 left
        {"0011:22:33:44:55a", nullptr},   // 17 with colons, 13 left
        {"00:11:22:334", nullptr},        // 12 with a colon
        {"00:11:22:33:44:55:", nullptr},  // 18
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // Twelve digits and the terminator fill this exactly. The 'X' fill shows on refusal that
        // the first byte was left alone.
        char dst[13];
        memset(dst, 'X', sizeof dst);
        char *r = mac_parse2nocolon(c.src, dst);
        if (c.want) {
            EXPECT_EQ(r, dst) << c.src;
            EXPECT_STREQ(dst, c.want) << c.src;
        } else {
            EXPECT_EQ(r, nullptr) << c.src;
            EXPECT_EQ(dst[0], 'X') << c.src;
        }
    }
    char dst[13];
    EXPECT_EQ(mac_parse2nocolon(nullptr, dst), nullptr);
    EXPECT_EQ(mac_parse2nocolon("001122334455", nullptr), nullptr);
}

TEST(Helpers, UpperCaseConversions) {
    char mac[] = "00:1a:2b:cc:dd:ef";
    char dst[sizeof mac];
    convert_no_colon_uppermac(mac, dst);
    EXPECT_STREQ(dst, "001A2BCCDDEF");
    convert_no_colon_uppermac("", dst);
    EXPECT_STREQ(dst, "");
    // The null calls have nothing to compare; returning without a crash is the check.
    convert_no_colon_uppermac(nullptr, dst);
    convert_no_colon_uppermac(mac, nullptr);

    // Both functions must behave alike, so they run through the same text. The bytes 0xe9 and 0xff
    // are negative where char is signed, and they must come out unchanged along with digits and
    // punctuation.
    for (void (*fn)(char *) : {str2upcase, toupper_string}) {
        char text[] = "aZz09-xyz_\xe9\xff";
        fn(text);
        EXPECT_STREQ(text, "AZZ09-XYZ_\xe9\xff");
        fn(nullptr);
    }
}

TEST(Helpers, StatusFilesWriteAndRead) {
    test::sysroot root;
    std::string path = root.path("/tmp/status");
    // The old content is longer than the new, so the comparison with "hello" also proves that the
    // write truncates the file.
    root.write("/tmp/status", "a much longer old content");
    EXPECT_EQ(f_string_write(path.c_str(), "hello", 5), 1);
    EXPECT_EQ(root.read("/tmp/status"), "hello");

    char buf[8];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(f_string_read(path.c_str(), buf, 5), 1);
    EXPECT_EQ(std::string(buf, 6), "helloX");  // not terminated
    // The file holds five bytes. Asking for six gives 0, a short read, which callers can tell from
    // the -1 for a file that cannot be opened.
    EXPECT_EQ(f_string_read(path.c_str(), buf, 6), 0);
    EXPECT_EQ(f_string_read(root.path("/tmp/missing").c_str(), buf, 1), -1);
    EXPECT_EQ(f_string_write(root.path("/no/such/dir/f").c_str(), "x", 1), -1);
}

TEST(Helpers, WriteThatCannotReachTheFileIsShort) {
    // On Linux /dev/full opens normally but fails writes with "no space left", so the result is
    // the short-write 0 and not the -1 of a failed open.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(f_string_write("/dev/full", "x", 1), 0);
}

// The number is stored as text padded with zero bytes to 16. INT_MIN is the longest int at 11
// characters, which leaves five bytes of padding. Each value is written over the previous content,
// and the first over a longer text, so leftovers would show up.
TEST(Helpers, IntFileIsSixteenBytes) {
    test::sysroot root;
    root.write("/var/count", "old content that is longer than sixteen bytes");
    std::string path = root.path("/var/count");
    struct {
        int value;
        const char *digits;
    } cases[] = {{3, "3"}, {0, "0"}, {-42, "-42"}, {INT_MIN, "-2147483648"}};
    for (const auto &c : cases) {
        EXPECT_EQ(f_string_int(path.c_str(), c.value), 1);
        std::string want(c.digits);
        // std::string compares by length, so the padding bytes take part in the comparison below.
        want.resize(16, '\0');
        EXPECT_EQ(root.read("/var/count"), want) << c.value;
    }
}

// The decoded length is three bytes per group of four characters less one for each '=': "YWJjZA=="
// gives 2 * 3 - 2 = 4. The row with zero bytes passes an explicit length, since a plain literal
// would end at the first of them.
TEST(Helpers, Base64Decodes) {
    struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", "\xfb\xff\xbf"},
        {"U21hcnRUYXNr", "SmartTask"},
    };
    for (const auto &c : cases) {
        char out[32];
        memset(out, 'X', sizeof out);
        // Starts at a value that none of the rows produces, so even the empty text has to store
        // its 0.
        size_t len = 99;
        ASSERT_EQ(base64_decode(c.text, out, sizeof out, &len), 0) << c.text;
        EXPECT_EQ(len, c.bytes.size()) << c.text;
        EXPECT_EQ(std::string(out, len), c.bytes) << c.text;
        // The terminator comes after the counted bytes and is not part of len.
        EXPECT_EQ(out[len], '\0') << c.text;
    }
}

// A character outside the alphabet, or a '=' in the wrong place, is named in the log before the
// message. A '=' is valid only at the end of the last group, in its final one or two positions.
// "YQ" and "YWJj" with a newline have lengths that are no multiple of four, and their rows expect
// just the message.
TEST(Helpers, Base64RefusesBeforeWritingAnything) {
    struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {"YW*j", "\n*:Not a valid base64 string\n"},
        {"YWJj*AAA", "\n*:Not a valid base64 string\n"},  // the bad group is not the first
        {"YWJj\n", "Not a valid base64 string"},
        {"YQ", "Not a valid base64 string"},
        {"YQ==YWJj", "\n=:Not a valid base64 string\n"},
        {"Y===", "\n=:Not a valid base64 string\n"},
        {"YQ=a", "\n=:Not a valid base64 string\n"},
        {"====", "\n=:Not a valid base64 string\n"},
        {"YW-j", "\n-:Not a valid base64 string\n"},
    };
    for (const auto &c : cases) {
        char out[32];
        memset(out, 'X', sizeof out);
        size_t len = 99;
        // Created anew in each round, because text() ends the capture.
        log_capture log;
        EXPECT_EQ(base64_decode(c.text, out, sizeof out, &len), -1) << c.text;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.text;
        // The whole buffer is compared, so a decoder that wrote the good first group of "YWJj*AAA"
        // before finding the bad one would fail here.
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X')) << c.text;
        EXPECT_EQ(len, 99u) << c.text;
    }
}

TEST(Helpers, Base64NeedsRoomForAllGroupsAndTheTerminator) {
    char out[8];
    memset(out, 'X', sizeof out);
    size_t len = 0;
    // Two groups need 2 * 3 + 1 bytes, even when the last group is fill.
    EXPECT_EQ(base64_decode("YWJjZA==", out, 6, &len), -1);
    EXPECT_EQ(out[0], 'X');
    EXPECT_EQ(base64_decode("YWJjZA==", out, 7, &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(base64_decode(nullptr, out, sizeof out, &len), -1);
    EXPECT_EQ(base64_decode("YQ==", out, sizeof out, nullptr), -1);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own root and
// this same file. The maclist entry is a list, not an option, and one test depends on that
// difference.
class UciOption : public testing::Test {
protected:
    void SetUp() override {
        root.write("/etc/config/wireless",
                   "config wifi-device 'radio0'\n\toption channel '6'\n\n"
                   "config wifi-iface 'ath0'\n\toption ssid 'Home'\n\toption key 'secret-key-123'\n"
                   "\tlist maclist 'aa:bb:cc:dd:ee:ff'\n\tlist maclist '11:22:33:44:55:66'\n");
    }
    test::sysroot root;
};

TEST_F(UciOption, PresentOptionIsCopiedAndItsValueNotLogged) {
    char buf[64] = "";
    // The line that reports a read value appears at debug level, so the capture has to ask for it.
    // Otherwise the check that the secret is absent would pass on an empty log.
    log_capture log(LOG_DEBUG);
    EXPECT_EQ(uci_get_option("wireless", "ath0", "key", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "secret-key-123");
    std::string text = log.text();
    EXPECT_NE(text.find(" get uci option wireless.ath0.key = ******\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(UciOption, ValueIsCutToFitWithItsTerminator) {
    char buf[64] = "";
    EXPECT_EQ(uci_get_option("wireless", "ath0", "ssid", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "Home");
    // Seven bytes hold the first six characters of "secret-key-123" and the terminator. The cut is
    // not reported: the call still returns the buffer.
    char small[7];
    EXPECT_EQ(uci_get_option("wireless", "ath0", "key", small, sizeof small), small);
    EXPECT_STREQ(small, "secret");
}

// A list is treated just like an option that does not exist: null is returned, the same message is
// logged and the buffer stays as it was.
TEST_F(UciOption, MissingOrListOptionIsNull) {
    char buf[64] = "";
    for (const char *opt : {"nope", "maclist"}) {
        log_capture log;
        EXPECT_EQ(uci_get_option("wireless", "ath0", opt, buf, sizeof buf), nullptr) << opt;
        std::string want = std::string(" uci no find opt ") + opt + " wireless.ath0\n";
        EXPECT_NE(log.text().find(want), std::string::npos) << opt;
    }
    EXPECT_STREQ(buf, "");
}

// A missing section returns the buffer, unlike a missing option or package, which return null. A
// caller cannot tell this case from success by the return value, so the buffer should hold a
// usable default before the call.
TEST_F(UciOption, MissingSectionLeavesDestinationAsItWas) {
    char buf[64] = "keep";
    EXPECT_EQ(uci_get_option("wireless", "ath9", "ssid", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(UciOption, MissingPackageIsNull) {
    char buf[64] = "keep";
    log_capture log;
    EXPECT_EQ(uci_get_option("nopkg", "ath0", "ssid", buf, sizeof buf), nullptr);
    EXPECT_NE(log.text().find("uci_load nopkg failed!\n"), std::string::npos);
    EXPECT_STREQ(buf, "keep");
}

// The daemon's own writes: a value an option already has leaves the file as
// it was, comments included; a new value is written.
TEST_F(UciOption, SettingTheSameValueLeavesTheFileAsItWas) {
    // The comments and double quotes would be lost if the file were written out again, so finding
    // them afterwards proves that setting an equal value wrote nothing.
    const std::string kept = "# radios\nconfig wifi-iface 'ath0'  # main\n\toption ssid \"Home\"\n";
    root.write("/etc/config/wireless", kept);
    // /tmp/.uci is the default place where libuci saves pending changes, and the new root does not
    // have it yet.
    test::make_parents(root.path("/tmp/.uci/"));
    EXPECT_EQ(uci_set_option(__func__, "wireless", "ath0", "ssid", "Home"), 0);
    EXPECT_EQ(root.read("/etc/config/wireless"), kept);
    EXPECT_EQ(uci_set_option(__func__, "wireless", "ath0", "ssid", "Away"), 0);
    // A real change writes the package out again in UCI's own layout: the comments are gone, the
    // quotes are single and blank lines surround the section.
    EXPECT_EQ(root.read("/etc/config/wireless"), "\nconfig wifi-iface 'ath0'\n\toption ssid 'Away'\n\n");
}

// The argument is a value to avoid, and 0 is refused whatever the argument is. The loop repeats
// the check because one lucky draw would prove little.
TEST(Helpers, RandomAvoidsZeroAndTheGivenValue) {
    for (int i = 0; i < 200; ++i) {
        int a = get_random(0);
        EXPECT_NE(a, 0);
        // Right after a, the same microsecond would give a again.
        int b = get_random(a);
        EXPECT_NE(b, a);
        EXPECT_NE(b, 0);
    }
}

TEST(Helpers, TimestampIsWallClockSeconds) {
    // Taking the time on both sides gives exact bounds, so a second that ticks over in between
    // cannot fail the test.
    time_t before = time(nullptr);
    time_t t = timestamp_sec();
    time_t after = time(nullptr);
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
}

}  // namespace
