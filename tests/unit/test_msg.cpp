// Typed messages: blob-message type rules, policies, what counts as a message.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/msg.h"

namespace {

using msg::type;

// The result is borrowed: o stays the owner, so it must not be released and dies with o. nullptr
// means an absent name or a JSON null, which json-c stores as a null pointer.
json_object *member(json_object *o, const char *name) {
    json_object *v = nullptr;
    json_object_object_get_ex(o, name, &v);
    return v;
}

// The C string belongs to o, so it is copied. The plain flag leaves out optional whitespace, which
// lets callers compare whole texts.
std::string text_of(json_object *o) {
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

struct type_case {
    const char *value;
    type t;
};

// Integers take the smallest type that holds them: 2147483647 is int32, 2147483648 is int64, and
// so are integers too long for 64 bits. A fraction or an exponent makes a number dbl even where
// its value is whole, as with 1.0 and 1e3.
TEST(Msg, EveryJsonValueGetsItsBlobType) {
    const type_case cases[] = {
        {"{}", type::table},
        {"{\"x\":[1]}", type::table},
        {"[]", type::array},
        {"[{}, 1]", type::array},
        {"\"s\"", type::string},
        {"\"\"", type::string},
        {"true", type::boolean},
        {"false", type::boolean},
        {"null", type::unspec},
        {"0", type::int32},
        {"-0", type::int32},
        {"2147483647", type::int32},
        {"-2147483648", type::int32},
        {"2147483648", type::int64},
        {"-2147483649", type::int64},
        {"9223372036854775807", type::int64},
        {"99999999999999999999999", type::int64},
        {"-99999999999999999999999", type::int64},
        {"1.5", type::dbl},
        {"1.0", type::dbl},
        {"-0.0", type::dbl},
        {"1e3", type::dbl},
        {"2E-2", type::dbl},
        {"1e+400", type::dbl},
    };
    for (const auto &c : cases) {
        std::string text = std::string("{\"k\":") + c.value + "}";
        msg::json_ptr o = msg::parse(text.c_str());
        ASSERT_TRUE(o) << text;
        // For the null row member returns nullptr, so type_of has to take a null pointer and
        // answer unspec.
        EXPECT_EQ(msg::type_of(member(o.get(), "k")), c.t) << text;
    }
}

TEST(Msg, IntegersBeyond64BitsSaturate) {
    msg::json_ptr o = msg::parse("{\"big\":99999999999999999999999,\"small\":-99999999999999999999999}");
    ASSERT_TRUE(o);
    EXPECT_EQ(json_object_get_int64(member(o.get(), "big")), INT64_MAX);
    EXPECT_EQ(json_object_get_int64(member(o.get(), "small")), INT64_MIN);
}

struct match_case {
    const char *value;
    type policy_type;
    bool matches;
};

// Types are compared without conversion or widening: 1 is int32 and so fails an int64 entry, just
// as 5000000000 is int64 and fails an int32 one.
TEST(Msg, PolicyEntryTakesOnlyItsOwnType) {
    const match_case cases[] = {
        {"1", type::int32, true},
        {"true", type::int32, false},  // a boolean is no integer
        {"1", type::boolean, false},   // and an integer no boolean
        {"false", type::boolean, true},
        {"5000000000", type::int32, false},
        {"5000000000", type::int64, true},
        {"1", type::int64, false},
        {"1.0", type::int32, false},
        {"1", type::dbl, false},
        {"2.5", type::dbl, true},
        {"\"1\"", type::int32, false},
        {"1", type::string, false},
        {"\"x\"", type::string, true},
        {"{}", type::table, true},
        {"[]", type::table, false},
        {"{}", type::array, false},
        {"[]", type::array, true},
        {"null", type::string, false},
        {"\"x\"", type::unspec, true},
        {"[]", type::unspec, true},
        {"7", type::unspec, true},
    };
    for (const auto &c : cases) {
        std::string text = std::string("{\"k\":") + c.value + "}";
        msg::json_ptr o = msg::parse(text.c_str());
        ASSERT_TRUE(o) << text;
        const msg::policy_entry policy[] = {{"k", c.policy_type}};
        // Left uninitialised: parse_policy has to write the slot on a mismatch too, or the check
        // below would read garbage.
        json_object *out[1];
        msg::parse_policy(policy, 1, o.get(), out);
        EXPECT_EQ(out[0] != nullptr, c.matches) << text << " type " << static_cast<int>(c.policy_type);
    }
}

TEST(Msg, PolicyMatchesNameAndType) {
    msg::json_ptr o = msg::parse("{\"status\":\"3\",\"mac\":\"aa\",\"extra\":1,\"n\":null}");
    ASSERT_TRUE(o);
    // out[i] answers policy[i], so the order here fixes the indexes checked below. Entries are
    // looked up independently: the int32 entry for "status" fails without keeping the two after it
    // from matching the same value.
    const msg::policy_entry policy[] = {
        {"mac", type::string},
        {"status", type::int32},  // a string is not an integer
        {"status", type::string}, // a second entry of the same name
        {"status", type::unspec}, // whatever it is
        {"missing", type::string},
        {nullptr, type::unspec},  // an unnamed entry matches nothing
        {"n", type::unspec},      // a JSON null reads as nothing
    };
    json_object *out[7];
    msg::parse_policy(policy, 7, o.get(), out);
    ASSERT_TRUE(out[0] && out[2] && out[3]);
    EXPECT_STREQ(json_object_get_string(out[0]), "aa");
    EXPECT_EQ(out[1], nullptr);
    EXPECT_STREQ(json_object_get_string(out[2]), "3");
    EXPECT_STREQ(json_object_get_string(out[3]), "3");
    EXPECT_EQ(out[4], nullptr);
    EXPECT_EQ(out[5], nullptr);
    EXPECT_EQ(out[6], nullptr);
}

TEST(Msg, NonTableMatchesNothingAndClearsOutput) {
    const msg::policy_entry policy[] = {{"a", type::unspec}};
    msg::json_ptr arr(json_object_new_array());
    // The slot starts out non-null so that a cleared output can be told from an untouched one. arr
    // stays the owner.
    json_object *out[1] = {arr.get()};
    msg::parse_policy(policy, 1, arr.get(), out);
    EXPECT_EQ(out[0], nullptr);
    out[0] = arr.get();
    msg::parse_policy(policy, 1, nullptr, out);
    EXPECT_EQ(out[0], nullptr);
}

TEST(Msg, OnlyAWholeJsonObjectIsAMessage) {
    // The rows cover text that is no object, text left over after the closing brace, loose
    // spellings of names, numbers and literals, raw control bytes and a byte order mark.
    const char *refused[] = {
        "", "   ", "[]", "[{}]", "\"s\"", "1", "true", "null",
        "{", "}", "{\"a\":1", "{\"a\":1}x", "{} {}", "{}}", "{\"a\":1,}", "{,}",
        "{\"a\" 1}", "{\"a\"}", "{\"a\":}", "{'a':1}", "{a:1}", "{1:1}",
        "{\"a\":NaN}", "{\"a\":nan}", "{\"a\":Infinity}", "{\"a\":-Infinity}",
        "{\"a\":1.}", "{\"a\":.5}", "{\"a\":01}", "{\"a\":+1}", "{\"a\":1e}", "{\"a\":-}",
        "{\"a\":0x10}", "{\"a\":True}", "{\"a\":nul}", "{\"a\":truex}", "{\"a\":1 2}",
        "{\"a\":[1,]}", "{\"a\":[1 2]}", "{\"a\":[}", "{\"a\":\"\\x\"}", "{\"a\":\"open}",
        "{\"a\":1}\x01", "{\"a\x01\":1}", "{\"a\tb\":1}", "\xef\xbb\xbf{}", "plain text",
    };
    for (const char *text : refused)
        EXPECT_FALSE(msg::parse(text)) << text;
    EXPECT_FALSE(msg::parse(nullptr));
}

TEST(Msg, AcceptedMessages) {
    const char *accepted[] = {
        "{}", " \t\r\n{ } \n", "{\"a\":1}", "{\"a\" : [ 1 , {\"b\" : null} ] }",
        "{\"\":\"empty name\"}", "{\"a\":\"\\u00e9\\n\\\"\"}", "{\"a\":-0.5e-3}",
    };
    for (const char *text : accepted)
        EXPECT_TRUE(msg::parse(text)) << text;
    msg::json_ptr o = msg::parse("{\"a\":\"\\u00e9\\n\\\"\"}");
    EXPECT_STREQ(json_object_get_string(member(o.get(), "a")), "\xc3\xa9\n\"");
}

TEST(Msg, TextEndsAtLengthOrFirstNul) {
    const char text[] = "{\"a\":1}\0trailing";
    // The subtraction drops the literal's own terminator. The embedded NUL and "trailing" stay
    // within the length, yet the parse ends at that NUL.
    EXPECT_TRUE(msg::parse(text, sizeof text - 1));
    // The object is 7 bytes long, so a length of 7 stops short of the garbage, while 6 loses the
    // closing brace.
    EXPECT_TRUE(msg::parse("{\"a\":1}garbage", 7));
    EXPECT_FALSE(msg::parse("{\"a\":1}", 6));
    const char cut[] = "{\"a\":\"x\0y\"}";
    // Here the NUL falls inside a string, which leaves the text cut off in an open quote.
    EXPECT_FALSE(msg::parse(cut, sizeof cut - 1));
}

// depth counts the objects, the outermost included: nested(2) gives {"a":{"a":1}}.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "{\"a\":";
    s += "1";
    for (int i = 0; i < depth; ++i)
        s += "}";
    return s;
}

TEST(Msg, DeepNestingIsRefusedNotFollowed) {
    EXPECT_TRUE(msg::parse(nested(32).c_str()));
    EXPECT_FALSE(msg::parse(nested(33).c_str()));
    // The brackets are never closed. What matters is that parse comes back with a refusal at such
    // a depth instead of running out of stack.
    std::string arrays = "{\"a\":" + std::string(200000, '[');
    EXPECT_FALSE(msg::parse(arrays.c_str(), arrays.size()));
}

TEST(Msg, ManyMembersAreCheckedForRepeatsAsWell) {
    // The text keeps its trailing comma so that both variants can add a last member. k99999 is the
    // loop's last name; repeating it is refused although the value differs, true against 1.
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"k" + std::to_string(i) + "\":1,";
    std::string unique = text + "\"b\":true}";
    EXPECT_TRUE(msg::parse(unique.c_str(), unique.size()));
    std::string repeated = text + "\"k99999\":true}";
    msg::refusal why;
    EXPECT_FALSE(msg::parse(repeated.c_str(), repeated.size(), &why));
    EXPECT_EQ(why, msg::refusal::repeated_name);
}

TEST(Msg, OutgoingJsonKeepsInsertionOrder) {
    msg::json_ptr o(json_object_new_object());
    // Adding a value hands it over to the object, so releasing o releases it too.
    json_object_object_add(o.get(), "method", json_object_new_string("re_status"));
    json_object_object_add(o.get(), "payload", json_object_new_string("p"));
    json_object_object_add(o.get(), "ip", json_object_new_string("10.0.0.2"));
    json_object_object_add(o.get(), "a", json_object_new_int(1));
    EXPECT_EQ(text_of(o.get()), "{\"method\":\"re_status\",\"payload\":\"p\",\"ip\":\"10.0.0.2\",\"a\":1}");
    // Enough members that the table grows on the way.
    msg::json_ptr many(json_object_new_object());
    std::string expected = "{";
    // Counting down makes the expected order differ from a sorted one. At i = 1 the closing brace
    // replaces the comma.
    for (int i = 60; i > 0; --i) {
        std::string key = "k" + std::to_string(i);
        json_object_object_add(many.get(), key.c_str(), json_object_new_int(i));
        expected += "\"" + key + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
    }
    EXPECT_EQ(text_of(many.get()), expected);
    msg::json_ptr parsed = msg::parse("{\"z\":1,\"b\":[true,null],\"m\":{\"y\":2,\"c\":3}}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(text_of(parsed.get()), "{\"z\":1,\"b\":[true,null],\"m\":{\"y\":2,\"c\":3}}");
}

}  // namespace
