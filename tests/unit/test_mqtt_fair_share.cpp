// The inbound queue's shares: a flooding sender loses its own messages, the
// others keep theirs and are taken in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/fair_share.h"

namespace {

std::vector<std::string> drain(fair_share &q) {
    std::vector<std::string> out;
    std::string m;
    while (q.pop(&m))
        out.push_back(m);
    return out;
}

TEST(FairShare, AFloodDropsOnlyTheFloodersMessages) {
    fair_share q(8, 1000, 4);
    for (int i = 0; i < 100; ++i)
        q.push("flood", "f" + std::to_string(i));
    EXPECT_TRUE(q.push("quiet", "q0"));
    EXPECT_TRUE(q.push("other", "o0"));
    EXPECT_EQ(q.take_dropped(), 96u);
    // In turn: each waiting sender's oldest first.
    EXPECT_EQ(drain(q), (std::vector<std::string>{"f0", "q0", "o0", "f1", "f2", "f3"}));
    EXPECT_EQ(q.messages(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(FairShare, AFullWholeMakesRoomFromTheLargestSender) {
    fair_share q(4, 1000, 3);
    for (const char *s : {"a1", "a2", "a3"})
        EXPECT_TRUE(q.push("a", s));
    EXPECT_TRUE(q.push("b", "b1"));
    // Full: the newest of "a" goes, "c" gets its place.
    EXPECT_TRUE(q.push("c", "c1"));
    // Now nobody holds more than one more than "b": "b" itself is refused.
    EXPECT_FALSE(q.push("b", "b2"));
    EXPECT_EQ(q.take_dropped(), 2u);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"a1", "b1", "c1", "a2"}));
}

TEST(FairShare, BytesAreBoundedAsWell) {
    fair_share q(100, 10, 100);
    EXPECT_TRUE(q.push("a", std::string(6, 'x')));
    EXPECT_FALSE(q.push("a", std::string(6, 'y')));
    EXPECT_FALSE(q.push("b", std::string(11, 'z')));
    EXPECT_TRUE(q.push("b", std::string(4, 'w')));
    EXPECT_EQ(q.bytes(), 10u);
    q.clear();
    EXPECT_EQ(q.messages(), 0u);
    EXPECT_EQ(q.take_dropped(), 0u);
    EXPECT_TRUE(q.push("a", "x"));
}

}  // namespace
