// The test seam of the protocol's periods. The divisor is read once per
// process, so each case runs in a child of its own.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/period_scale.h"

namespace {

struct divisor_case {
    const char *value;  // nullptr: unset
    int des_ms;         // the 10 s description period
    uint64_t offline_s;  // the 60 s age-out
};

const divisor_case cases[] = {
    {nullptr, 10000, 60}, {"1", 10000, 60}, {"4", 2500, 15}, {"100", 100, 1},
    {"0", 10000, 60},     {"101", 10000, 60}, {"x", 10000, 60},
};

TEST(PeriodScale, EveryPeriodIsDividedAlikeAndOnlyByAValidDivisor) {
    for (const divisor_case &c : cases) {
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VN_TEST_PERIOD_DIVISOR", c.value, 1);
                else
                    unsetenv("VN_TEST_PERIOD_DIVISOR");
                const bool ok = period_ms(10000) == c.des_ms &&
                                period_length(std::chrono::seconds(5)) == std::chrono::milliseconds(c.des_ms / 2) &&
                                period_s(60) == c.offline_s;
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "unset");
    }
}

}  // namespace
