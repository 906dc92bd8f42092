#include "ubus/timers.h"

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

void timer_free::operator()(fast_loop_timer *record) const {
    loop::timer_cancel(&record->fast_timeout);
    loop::timer_cancel(&record->timeout);
    std::default_delete<fast_loop_timer>()(record);
}

fast_loop_timer *recreate(timer_ptr<fast_loop_timer> &slot, loop::timer_cb cb, loop::timer_cb fast_cb) {
    fast_loop_timer *t = recreate<fast_loop_timer>(slot, cb);
    if (t)
        t->fast_timeout.cb = fast_cb;
    return t;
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
