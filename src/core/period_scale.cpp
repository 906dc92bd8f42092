#include "core/period_scale.h"

#include <cstdlib>

namespace {

long divisor() {
#ifdef VN_TEST_SEAMS
    static const long d = [] {
        const char *v = getenv("VN_TEST_PERIOD_DIVISOR");
        long n = v ? strtol(v, nullptr, 10) : 1;
        return n >= 1 && n <= 100 ? n : 1L;
    }();
    return d;
#else
    return 1;
#endif
}

}  // namespace

int period_ms(int production_ms) { return int(production_ms / divisor()); }

std::chrono::milliseconds period_length(std::chrono::milliseconds production) { return production / divisor(); }

uint64_t period_s(uint64_t production_s) {
    uint64_t s = production_s / uint64_t(divisor());
    return s ? s : 1;
}
