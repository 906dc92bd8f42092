#include "core/clock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

bool instant_from_environment() {
#ifdef VN_TEST_SEAMS
    const char *v = getenv("VN_TEST_INSTANT_PAUSES");
    return v && strcmp(v, "1") == 0;
#else
    return false;
#endif
}

// Read by every thread that pauses; set once at start or by a test.
std::atomic<int> mode{-1};  // -1 not read yet, 0 real, 1 instant

bool instant() {
    int m = mode.load();
    if (m < 0) {
        m = instant_from_environment() ? 1 : 0;
        mode.store(m);
    }
    return m == 1;
}

}  // namespace

std::chrono::milliseconds pause_length(std::chrono::milliseconds production) {
    return instant() ? std::chrono::milliseconds(0) : production;
}

void set_real_pauses(bool real) { mode.store(real ? 0 : 1); }

void pause_for(std::chrono::milliseconds production) {
    std::chrono::milliseconds d = pause_length(production);
    if (d.count() > 0)
        std::this_thread::sleep_for(d);
}
