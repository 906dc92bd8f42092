#include "core/burst_log.h"

#include <chrono>

#include "base/log.h"

namespace {

constexpr int check_ms = 1000;

void on_flush(loop::timer *t) {
    burst_log *b = VN_CONTAINER_OF(t, burst_log, flush);
    uint64_t n = b->budget.ended_burst();
    if (n)
        VN_LOG(LOG_WARNING, b->what, static_cast<unsigned long long>(n));
    else
        loop::timer_set(t, check_ms);
}

void arm(loop::timer *t) {
    if (!loop::timer_pending(t)) {
        t->cb = on_flush;
        loop::timer_set(t, check_ms);
    }
}

}  // namespace

bool burst_log::take() {
    if (budget.take())
        return true;
    arm(&flush);
    return false;
}

void burst_log::refused(uint64_t n) {
    budget.refuse(n);
    arm(&flush);
}
