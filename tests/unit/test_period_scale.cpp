// The test seam of the protocol's periods. The divisor is read once per
// process, so each case runs in a child of its own. A router build reads no
// divisor: every case gives the production lengths there.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/period_scale.h"

namespace {

#ifdef VN_TEST_SEAMS
constexpr bool seams = true;
#else
constexpr bool seams = false;
#endif

struct divisor_case {
    const char *value;   // nullptr: unset
    int des_ms;          // the 10 s description period, where the seam exists
    uint64_t offline_s;  // the 60 s age-out, where the seam exists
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
                const int des_ms = seams ? c.des_ms : 10000;
                const bool ok = period_ms(10000) == des_ms &&
                                period_length(std::chrono::seconds(5)) == std::chrono::milliseconds(des_ms / 2) &&
                                period_s(60) == (seams ? c.offline_s : 60);
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "unset");
    }
}

}  // namespace
