/*
 * Picks the connection for one bus call: the shared one when set, else one opened here that its
 * smart pointer closes on each return path. A missing object is folded into -1, while any other
 * status goes back to the caller as it came.
 */
#include "ubus/ubus_call.h"

#include <memory>

#include "base/log.h"

namespace {

struct disconnect_bus {
    void operator()(bus::connection *c) const { bus::disconnect(c); }
};
using connection_ptr = std::unique_ptr<bus::connection, disconnect_bus>;

bus::connection *shared_conn = nullptr;

}  // namespace

// Only the pointer is kept and nothing here frees it, so the owner must pass nullptr before it
// disconnects.
void ubus_call_share(bus::connection *conn) { shared_conn = conn; }

int ubus_call(const char *object, const char *method, json_object *msg, int timeout_ms, bus::reply_fn cb,
              void *priv) {
    if (!object || !method || !msg)
        return -1;
    connection_ptr own;
    bus::connection *conn = shared_conn;
    if (!conn) {
        own.reset(bus::connect(bus::locate_socket(bus::default_socket).c_str()));
        conn = own.get();
    }
    if (!conn) {
        VN_LOG(LOG_ERR, "connect ubus socket failed");
        return -1;
    }
    int status = bus::invoke(conn, object, method, msg, cb, priv, timeout_ms);
    if (status == bus::STATUS_NOT_FOUND) {
        VN_LOG(LOG_ERR, "cann't found ubus object(%s)\n", object);
        return -1;
    }
    VN_LOG(LOG_NOTICE, "ubus call %s %s, ret=%d\n", object, method, status);
    return status;
}
