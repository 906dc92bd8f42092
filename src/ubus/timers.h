// The event-loop thread's timer records. Each record is standard-layout and
// starts with its loop timer, so a callback finds its record with
// VN_CONTAINER_OF; a global is null while its record does not exist.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/loop.h"

struct ubus_timer {
    loop::timer timeout;
};

struct bind_loop_timer {
    loop::timer timeout;
    uint32_t countdown;
};

// A periodic timer with a fast-mode window: while the window runs the
// period is shorter.
enum : uint32_t { FAST_LOOP_ON = 1u << 0, FAST_LOOP_REQUESTED = 1u << 1 };
struct fast_loop_timer {
    loop::timer timeout;
    loop::timer fast_timeout;  // the fast-mode window
    uint32_t flags;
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

// The RE connection watchdog's record lives beside its callback (mqtt/watchdog.h).
struct mqtt_connect_check_record;

// A record's own timer: its first member.
template <class T>
loop::timer *record_timer(T *record) {
    static_assert(std::is_standard_layout_v<T>, "a timer record must be standard-layout");
    return reinterpret_cast<loop::timer *>(record);
}

// Freeing a record first takes its timers off the loop.
struct timer_free {
    template <class T>
    void operator()(T *record) const {
        loop::timer_cancel(record_timer(record));
        std::default_delete<T>()(record);
    }
    void operator()(fast_loop_timer *record) const;
};
template <class T>
using timer_ptr = std::unique_ptr<T, timer_free>;

extern timer_ptr<ubus_timer> neighbor_data;
extern timer_ptr<ubus_timer> topo_sync_data;
extern timer_ptr<ubus_timer> sync_data;
extern timer_ptr<ubus_timer> bind_data;
extern timer_ptr<ubus_timer> des_data;
extern timer_ptr<ubus_timer> re_mesh_status_check_data;
extern timer_ptr<bind_loop_timer> bind_loop_data;
extern timer_ptr<fast_loop_timer> quire_data;
extern timer_ptr<fast_loop_timer> re_report_data;
extern timer_ptr<mqtt_connect_check_record> mqtt_connect_check_data;

// (Re)creates a record: frees the one the global holds, puts a zeroed one with
// the callback in its place and returns it. When the allocation fails the
// global stays null and nullptr is returned.
template <class T>
T *recreate(timer_ptr<T> &slot, loop::timer_cb cb) {
    slot.reset();
    try {
        slot.reset(std::make_unique<T>().release());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    record_timer(slot.get())->cb = cb;
    return slot.get();
}
fast_loop_timer *recreate(timer_ptr<fast_loop_timer> &slot, loop::timer_cb cb, loop::timer_cb fast_cb);

// Arms the record's timer for ms; does nothing for an absent record.
template <class T>
void arm(T *record, int ms) {
    if (record)
        loop::timer_set(record_timer(record), ms);
}

// Frees every record and clears the ten globals.
void ubus_data_cleanup();

void start_neighbor_sync_timer();
void cancel_neighbor_sync_timer();
void start_topo_sync_timer();
void cancle_topo_sync_timer();
