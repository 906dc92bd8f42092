// A rate budget of the event-loop thread whose refused events are logged
// once per burst, by a timer, also when no later event comes. Records are
// statics of their feature: the timer stays with the loop.
#pragma once

#include "core/rate_budget.h"
#include "platform/loop.h"

struct burst_log {
    // The timer first: its callback finds the record.
    loop::timer flush;
    rate_budget budget;
    // printf format with one %llu: the count of the ended burst.
    const char *what;

    burst_log(unsigned per_window, const char *what_format,
              rate_budget::clock::duration window = std::chrono::seconds(1))
        : budget(per_window, window), what(what_format) {}
    burst_log(const burst_log &) = delete;
    burst_log &operator=(const burst_log &) = delete;

    // True when the event fits the budget; a refused one is counted and its
    // burst logged when it has ended.
    bool take();
    // Counts n events refused elsewhere (a queue's drops) into the burst.
    void refused(uint64_t n);
};
