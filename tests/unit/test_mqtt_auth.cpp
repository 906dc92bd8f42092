// Node-credential library stand-in and the broker's credential rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "platform/mqtt_auth.h"
#include "platform/uci.h"
#include "sim/mqtt_auth/credentials.h"
#include "sim/mqtt_auth/digest.h"
#include "tests/unit/support/sysroot.h"

namespace {

// The library hands out plain char buffers that are released with free(), so the smart pointer
// must not use delete. Holding them in c_text also releases them when a failed ASSERT leaves the
// test early.
struct c_free {
    void operator()(char *p) const { free(p); }
};
using c_text = std::unique_ptr<char, c_free>;

// Serves twice: as the set of allowed characters, and through its size of 62 as the number of
// different characters that must turn up.
const std::string alnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(GenRandom, GivesLettersAndDigitsOfTheRequestedLength) {
    for (int len : {1, 14, 300}) {
        char *raw = nullptr;
        ASSERT_EQ(orvane_gen_random(&raw, len), 0) << len;
        c_text text(raw);
        std::string s(text.get());
        EXPECT_EQ(s.size(), static_cast<size_t>(len));
        EXPECT_EQ(s.find_first_not_of(alnum), std::string::npos) << s;
    }
}

TEST(GenRandom, DrawsFreshTextFromTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        char *raw = nullptr;
        ASSERT_EQ(orvane_gen_random(&raw, 14), 0);
        c_text text(raw);
        texts.insert(text.get());
        // The range takes exactly 14 characters, which leaves the terminating zero out of the set.
        seen.insert(text.get(), text.get() + 14);
    }
    // 1000 texts of 14 characters are 14,000 draws, so each of the 62 characters is expected about
    // 225 times. With an even random source a missing character or a repeated text is practically
    // impossible.
    EXPECT_EQ(texts.size(), 1000u);
    EXPECT_EQ(seen.size(), alnum.size());
}

TEST(GenRandom, RefusesBadArgumentsAndLeavesTheOutputAlone) {
    // The pointer starts at a real address, not at null, so that an output overwritten with null
    // on failure would be noticed. The length 1 << 20 is refused although 300 passes above.
    char sentinel = 0;
    for (int len : {0, -1, 1 << 20}) {
        char *out = &sentinel;
        EXPECT_LT(orvane_gen_random(&out, len), 0) << len;
        EXPECT_EQ(out, &sentinel);
    }
    EXPECT_LT(orvane_gen_random(nullptr, 14), 0);
}

TEST(GenSha, GivesLowerCaseHexSha256) {
    // The digests are written out, so the library is checked against fixed values and not against
    // the simulator's own hashing. The last material has the random_key shape that node_secret()
    // builds.
    struct {
        const char *material;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"ABCDEFGHIJ1234_meshkey123",
         "4166385d5b8b7a22ef326be49b8a6b212f40e24d514d2f436b62f7096509649b"},
    };
    for (const auto &c : cases) {
        char *raw = nullptr;
        ASSERT_EQ(orvane_gen_sha(c.material, &raw), 0) << c.material;
        c_text digest(raw);
        EXPECT_STREQ(digest.get(), c.digest);
    }
    // A null material fails and leaves the output null; a null output pointer must give an error
    // as well.
    char *out = nullptr;
    EXPECT_NE(orvane_gen_sha(nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(orvane_gen_sha("abc", nullptr), 0);
}

// The sections cover the cases of the lookup: both options present, macaddr absent, an empty key,
// macaddr as a list, and a section without a name.
const char wireless[] =
    "config wifi-iface 'backhaul_5g_ap_iface'\n"
    "\toption key 'bh5 key'\n"
    "\toption macaddr 'aa:bb:cc:00:00:05'\n"
    "\n"
    "config wifi-iface 'backhaul_2g_ap_iface'\n"
    "\toption key 'bh2key'\n"
    "\n"
    "config wifi-iface 'odd_iface'\n"
    "\toption key ''\n"
    "\tlist macaddr 'aa:bb:cc:00:00:01'\n"
    "\n"
    "config wifi-iface\n"
    "\toption key 'anonymous'\n";

// Turns a null result into the text "(null)", so a missing field can be compared like a value and
// told from an empty one. The text is copied into the string before c_text frees the buffer.
std::string field(const char *ifname, const char *name) {
    c_text value(orvane_get_ifz_field(ifname, name));
    return value ? value.get() : "(null)";
}

TEST(GetIfzField, ReadsTheNamedSectionOfTheWirelessPackage) {
    test::sysroot root;
    root.write("/etc/config/wireless", wireless);
    struct {
        const char *ifname;
        const char *field;
        const char *value;
    } cases[] = {
        {"backhaul_5g_ap_iface", "key", "bh5 key"},
        {"backhaul_5g_ap_iface", "macaddr", "aa:bb:cc:00:00:05"},
        {"backhaul_2g_ap_iface", "key", "bh2key"},
        {"backhaul_2g_ap_iface", "macaddr", "(null)"},
        {"backhaul_6g_ap_iface", "key", "(null)"},
        {"odd_iface", "key", "(null)"},      // empty value
        {"odd_iface", "macaddr", "(null)"},  // a list, not a field
        {"", "key", "(null)"},
    };
    // The row with the empty section name matters because the package has an unnamed section with
    // a key; the lookup must give null and not 'anonymous'.
    for (const auto &c : cases)
        EXPECT_EQ(field(c.ifname, c.field), c.value) << c.ifname << " " << c.field;
    EXPECT_EQ(orvane_get_ifz_field(nullptr, "key"), nullptr);
    EXPECT_EQ(orvane_get_ifz_field("backhaul_2g_ap_iface", nullptr), nullptr);
}

TEST(GetIfzField, SeesStagedChanges) {
    test::sysroot root;
    root.write("/etc/config/wireless", wireless);
    {
        // The context ends with this block, so the lookups below can know of the changes only
        // through what save() staged. There is no commit.
        uci::context ctx;
        ASSERT_EQ(ctx.set("wireless", "backhaul_2g_ap_iface", "macaddr", "aa:bb:cc:00:00:02"), 0)
            << ctx.error();
        ASSERT_EQ(ctx.set("wireless", "backhaul_5g_ap_iface", "key", "new key"), 0) << ctx.error();
        ASSERT_EQ(ctx.save("wireless"), 0) << ctx.error();
    }
    EXPECT_EQ(field("backhaul_2g_ap_iface", "macaddr"), "aa:bb:cc:00:00:02");
    EXPECT_EQ(field("backhaul_5g_ap_iface", "key"), "new key");
    // The package file is still the original text, which proves that the new values came from the
    // staged changes.
    EXPECT_EQ(root.read("/etc/config/wireless"), wireless);
}

TEST(GetIfzField, MissingOrMalformedPackageGivesNull) {
    test::sysroot root;
    EXPECT_EQ(orvane_get_ifz_field("backhaul_5g_ap_iface", "key"), nullptr);
    // The quote after the section name is never closed, so the package cannot be parsed. Before
    // this write the file did not exist; both cases give null.
    root.write("/etc/config/wireless", "config wifi-iface 'backhaul_5g_ap_iface\n\toption key\n");
    EXPECT_EQ(orvane_get_ifz_field("backhaul_5g_ap_iface", "key"), nullptr);
}

const std::string rnd = "ABCDEFGHIJ1234";  // 14 letters and digits
const std::string dev = "VESSUNMESH";      // 10 characters

TEST(UserName, AcceptsOnlyTheNodeForm) {
    // The accepted form is "VN", 14 letters or digits, "_", a 10-character device field, "_" and a
    // MAC with colons, with dashes or bare. The field dev_fld_01 holds underscores itself, so
    // splitting the name at every underscore would break it. In place of the MAC only the
    // 10-character default passes, not another word such as OTHERFIELD. Mixed separators and a
    // trailing line end are refused.
    struct {
        std::string user;
        bool ok;
    } cases[] = {
        {"VN" + rnd + "_" + dev + "_aa:bb:cc:dd:ee:ff", true},
        {"VN" + rnd + "_" + dev + "_AA-BB-CC-DD-EE-0F", true},
        {"VN" + rnd + "_" + dev + "_aabbccddeeff", true},
        {"VN" + rnd + "_" + dev + "_" + dev, true},  // MAC unreadable: the default
        {"VN" + rnd + "_dev_fld_01_aabbccddeeff", true},
        {"", false},
        {"VN", false},
        {"vn" + rnd + "_" + dev + "_aabbccddeeff", false},
        {"XX" + rnd + "_" + dev + "_aabbccddeeff", false},
        {"VN" + rnd.substr(1) + "_" + dev + "_aabbccddeeff", false},
        {"VN" + rnd + "A_" + dev + "_aabbccddeeff", false},
        {"VNABCDEFG-IJ1234_" + dev + "_aabbccddeeff", false},
        {"VN" + rnd + "_" + dev.substr(1) + "_aabbccddeeff", false},
        {"VN" + rnd + "_VESSUN MSH_aabbccddeeff", false},
        {"VN" + rnd + "_" + dev + "_", false},
        {"VN" + rnd + "_" + dev, false},
        {"VN" + rnd + "_" + dev + "_aa:bb:cc:dd:ee:fg", false},
        {"VN" + rnd + "_" + dev + "_aa:bb:cc-dd:ee:ff", false},
        {"VN" + rnd + "_" + dev + "_aa:bb:cc:dd:ee:ff\n", false},
        {"VN" + rnd + "_" + dev + "_aabbccddeeff00", false},
        {"VN" + rnd + "_" + dev + "_OTHERFIELD", false},
    };
    for (const auto &c : cases) {
        // On success the output gets the random part; on refusal it must keep this marker.
        std::string got = "(unset)";
        EXPECT_EQ(mqtt_auth::user_name_random(c.user, &got), c.ok) << c.user;
        EXPECT_EQ(got, c.ok ? rnd : "(unset)") << c.user;
    }
}

// The secret as a node makes it: "%s_%s" in a 256-byte buffer, then hashed.
std::string node_secret(const std::string &random, const std::string &key) {
    char material[256] = {0};
    // snprintf keeps at most 255 characters. After the 14 random characters and the underscore
    // there is room for 240 characters of the key.
    snprintf(material, sizeof material, "%s_%s", random.c_str(), key.c_str());
    char *raw = nullptr;
    if (orvane_gen_sha(material, &raw) != 0)
        return "";
    c_text secret(raw);
    return secret.get();
}

TEST(Secret, MatchesWhatTheNodeDerives) {
    // The 300-character key gives 315 characters of material, which the node cuts to 255 before
    // hashing. The broker's side must cut at the same place, or a node with a long key could not
    // log in.
    for (const std::string &key :
         {std::string("meshkey123"), std::string("k"), std::string(300, 'x')})
        EXPECT_EQ(mqtt_auth::expected_secret(rnd, key), node_secret(rnd, key)) << key.size();
    EXPECT_NE(mqtt_auth::expected_secret(rnd, "meshkey123"),
              mqtt_auth::expected_secret("ABCDEFGHIJ1235", "meshkey123"));
}

TEST(Secret, ComparesWholeTexts) {
    const std::string s = mqtt_auth::sha256_hex("x");
    // Differs in the last character only, which a comparison that stops early would miss.
    std::string last = s;
    last.back() = last.back() == '0' ? '1' : '0';
    // The same digest in capitals: the comparison is exact text, not hex value.
    std::string upper = s;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_TRUE(mqtt_auth::secret_equal(s, s));
    EXPECT_FALSE(mqtt_auth::secret_equal(s, last));
    EXPECT_FALSE(mqtt_auth::secret_equal(s, upper));
    EXPECT_FALSE(mqtt_auth::secret_equal(s, s.substr(0, 63)));
    EXPECT_FALSE(mqtt_auth::secret_equal(s, s + "0"));
    EXPECT_FALSE(mqtt_auth::secret_equal(s, ""));
    // Two empty texts are equal, yet they are refused, so an absent secret cannot match an empty
    // expected one.
    EXPECT_FALSE(mqtt_auth::secret_equal("", ""));
}

}  // namespace
