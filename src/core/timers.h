// Timer records of the event-loop thread; each feature owns its own as a
// file-static record. Each record is standard-layout and starts with its loop
// timer, so a callback finds its record with VN_CONTAINER_OF. A record exists
// while its callback is set: the step that starts it makes it (timer_make),
// its stop step drops it (timer_drop). The loop's own end takes every timer
// off the loop as well, so a record made before the loop ran or left pending
// never outlives it on the loop's list.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/loop.h"

struct mqtt_client;

// client: what the callback publishes through, set by the start step that
// arms the record (null where the callback publishes nothing).
struct ubus_timer {
    loop::timer timeout;
    mqtt_client *client;
};

// A periodic timer with a fast-mode window: while the window runs the
// period is shorter.
enum : uint32_t { FAST_LOOP_ON = 1u << 0, FAST_LOOP_REQUESTED = 1u << 1 };
struct fast_loop_timer {
    loop::timer timeout;
    loop::timer fast_timeout;  // the fast-mode window
    uint32_t flags;
    mqtt_client *client;
};

// Shared by every fast-loop timer (the RE's report loop, the CAP's query loop).
constexpr int FAST_LOOP_PERIOD_MS = 120000;
constexpr int FAST_LOOP_FAST_PERIOD_MS = 10000;
constexpr int FAST_LOOP_WINDOW_MS = 120000;
// At a period expiry: a pending request is taken (bit cleared, the window
// started again, fast mode on). Returns the next period: the fast one while
// fast mode is on, else the normal one.
int fast_loop_advance(fast_loop_timer *t);
// At the window's expiry: fast mode off; logs "leave\n" at 7.
void fast_loop_leave(fast_loop_timer *t);
// A request from another node or program: out of fast mode, fast mode goes on
// and the period fires in FAST_LOOP_KICK_MS; in every case the request bit is
// set, so the next period expiry starts the window anew.
constexpr int FAST_LOOP_KICK_MS = 100;
void fast_loop_request(fast_loop_timer *t);

// A record's own timer: its first member.
template <class T>
loop::timer *record_timer(T *record) {
    static_assert(std::is_standard_layout_v<T>, "a timer record must be standard-layout");
    return reinterpret_cast<loop::timer *>(record);
}

// Takes a record's timers off the loop.
inline void timers_cancel(fast_loop_timer &record) {
    loop::timer_cancel(&record.fast_timeout);
    loop::timer_cancel(&record.timeout);
}
template <class T>
void timers_cancel(T &record) {
    loop::timer_cancel(record_timer(&record));
}

// The record no longer exists: its timers off the loop, every field zeroed.
template <class T>
void timer_drop(T &record) {
    timers_cancel(record);
    record = T{};
}

// Makes the record anew: dropped, then its callback (and a fast-loop
// record's window callback) in place. Returns the record.
template <class T>
T *timer_make(T &record, loop::timer_cb cb) {
    timer_drop(record);
    record_timer(&record)->cb = cb;
    return &record;
}
inline fast_loop_timer *timer_make(fast_loop_timer &record, loop::timer_cb cb, loop::timer_cb fast_cb) {
    timer_make<fast_loop_timer>(record, cb)->fast_timeout.cb = fast_cb;
    return &record;
}

// The record while it exists, else null.
template <class T>
T *timer_made(T &record) {
    return record_timer(&record)->cb ? &record : nullptr;
}

// Arms the record's timer for ms; does nothing for an absent record.
template <class T>
void arm(T *record, int ms) {
    if (record)
        loop::timer_set(record_timer(record), ms);
}
