/*
 * Holds the event loop's timer records and the steps that arm, stop and free them. The globals own
 * their records, and their deleter takes the timers off the loop before the memory goes, so
 * resetting a global is enough to retire its record. Fast-loop records keep their mode in flags:
 * fast_loop_advance turns a request into a fast window and fast_loop_leave ends it.
 */
#include "ubus/timers.h"

#include "core/log.h"
#include "mqtt/watchdog.h"

timer_ptr<ubus_timer> neighbor_data;
timer_ptr<ubus_timer> topo_sync_data;
timer_ptr<ubus_timer> sync_data;
timer_ptr<ubus_timer> bind_data;
timer_ptr<ubus_timer> des_data;
timer_ptr<ubus_timer> re_mesh_status_check_data;
timer_ptr<bind_loop_timer> bind_loop_data;
timer_ptr<fast_loop_timer> quire_data;
timer_ptr<fast_loop_timer> re_report_data;
timer_ptr<mqtt_connect_check_record> mqtt_connect_check_data;

namespace {

constexpr int neighbor_sync_ms = 120000;
constexpr int topo_sync_ms = 5000;

void stop(ubus_timer *t) {
    if (t)
        loop::timer_cancel(&t->timeout);
}

void restart(ubus_timer *t, int ms) {
    stop(t);
    arm(t, ms);
}

}  // namespace

// The generic deleter cancels only the first timer; a pending fast_timeout would stay on the loop
// inside freed memory.
void timer_free::operator()(fast_loop_timer *record) const {
    loop::timer_cancel(&record->fast_timeout);
    loop::timer_cancel(&record->timeout);
    std::default_delete<fast_loop_timer>()(record);
}

fast_loop_timer *recreate(timer_ptr<fast_loop_timer> &slot, loop::timer_cb cb, loop::timer_cb fast_cb) {
    // The explicit template argument selects the two-argument template, which frees the old record
    // and leaves slot null when allocation fails.
    fast_loop_timer *t = recreate<fast_loop_timer>(slot, cb);
    if (t)
        t->fast_timeout.cb = fast_cb;
    return t;
}

int fast_loop_advance(fast_loop_timer *t) {
    if (t->flags & FAST_LOOP_REQUESTED) {
        t->flags &= ~FAST_LOOP_REQUESTED;
        // Arming a pending window moves it: a request during fast mode
        // restarts the window from here.
        loop::timer_set(&t->fast_timeout, FAST_LOOP_WINDOW_MS);
        t->flags |= FAST_LOOP_ON;
    }
    // A request alone (flags 2) becomes fast mode (flags 1) and gives 10000 ms; once
    // fast_loop_leave has cleared the bit, the next call gives 120000 ms.
    return (t->flags & FAST_LOOP_ON) ? FAST_LOOP_FAST_PERIOD_MS : FAST_LOOP_PERIOD_MS;
}

void fast_loop_leave(fast_loop_timer *t) {
    t->flags &= ~FAST_LOOP_ON;
    VN_LOG(LOG_DEBUG, "leave\n");
}

void ubus_data_cleanup() {
    des_data.reset();
    bind_data.reset();
    quire_data.reset();
    sync_data.reset();
    re_report_data.reset();
    neighbor_data.reset();
    bind_loop_data.reset();
    re_mesh_status_check_data.reset();
    topo_sync_data.reset();
    mqtt_connect_check_data.reset();
}

void start_neighbor_sync_timer() { restart(neighbor_data.get(), neighbor_sync_ms); }
void cancel_neighbor_sync_timer() { stop(neighbor_data.get()); }
void start_topo_sync_timer() { restart(topo_sync_data.get(), topo_sync_ms); }
void cancle_topo_sync_timer() { stop(topo_sync_data.get()); }
