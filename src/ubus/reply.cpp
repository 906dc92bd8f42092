/*
 * Builds and sends a one-field integer reply. The json_ptr owns the object until the function
 * returns; if building it fails, the caller gets no reply, only a log line.
 */
#include "ubus/reply.h"

#include "base/log.h"
#include "base/msg.h"

void send_status_reply(bus::connection *conn, bus::request *req, const char *field, int32_t value) {
    if (!conn || !req)
        return;
    msg::json_ptr reply(json_object_new_object());
    if (!reply || json_object_object_add(reply.get(), field, json_object_new_int(value)) != 0) {
        VN_LOG(LOG_ERR, "no memory for the %s reply\n", field);
        return;
    }
    bus::send_reply(conn, req, reply.get());
}
