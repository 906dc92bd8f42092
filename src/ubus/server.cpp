#include "ubus/server.h"

#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "config/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "mqtt/inbound.h"
#include "mqtt/watchdog.h"
#include "platform/loop.h"
#include "sync/description.h"
#include "sync/config_relay.h"
#include "sync/digest.h"
#include "sync/quire.h"
#include "sync/report_loop.h"
#include "sync/wifi_sync.h"
#include "ubus/object.h"
#include "ubus/timers.h"

mqtt_client *client_ubus = nullptr;

namespace {

constexpr char ubus_socket[] = "/var/run/ubus.sock";
constexpr int reconnect_pause_ms = 2000;

// A lost bus is retried by this timer, so that the loop goes on serving
// timers, workers and messages meanwhile.
bus::connection *lost_conn = nullptr;
void retry_reconnect(loop::timer *t);
loop::timer reconnect_timer{retry_reconnect, {}};

void retry_reconnect(loop::timer *t) {
    if (!lost_conn)
        return;
    if (bus::reconnect(lost_conn, sys_path(ubus_socket).c_str()) != 0) {
        fputs("Unable to reconnect to ubus service\n", stderr);
        loop::timer_set(t, reconnect_pause_ms);
        return;
    }
    bus::add_to_loop(lost_conn);
    lost_conn = nullptr;
}

// A connection no loop serves would leave callers waiting for their time
// limit; without it they learn at once that the object is gone.
void drop_connection(ubus_server *server) {
    if (server->ctx) {
        bus::disconnect(server->ctx);
        server->ctx = nullptr;
    }
}

// Without the bus no timer or method runs, but received messages are still
// handled: they are dispatched on the loop thread.
void message_loop_thread() {
    loop::run();
    mqtt_inbound_clear();
    loop::done();
}

int start_message_loop(ubus_server *server, int result) {
    try {
        server->thread = std::thread(message_loop_thread);
    } catch (const std::system_error &) {
        VN_LOG(LOG_ERR, "Unable to create the ubus server thread\n");
    }
    return result;
}

// RE with product 2: the broker connection watchdog.
void mqtt_connect_check_init() {
    if (auto *check = recreate(mqtt_connect_check_data, mqtt_connect_check_cb)) {
        check->client = client_ubus;
        arm(check, MQTT_CONNECT_CHECK_MS);
    }
}

}  // namespace

ubus_server *create_ubus_server(const char *socket_path) {
    if (!socket_path)
        return nullptr;
    try {
        auto server = std::make_unique<ubus_server>();
        server->socket_path = socket_path;
        return server.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int start_ubus_server(ubus_server *server, mqtt_client *client) {
    if (client)
        client_ubus = client;
    else
        VN_LOG(LOG_ERR, "client is NULL\n");
    if (!server) {
        VN_LOG(LOG_ERR, "start_ubus_server server is NULL\n");
        return UBUS_START_NO_SERVER;
    }
    if (loop::init() != 0) {
        VN_LOG(LOG_ERR, "uloop init failed\n");
        return UBUS_START_NO_LOOP;
    }
    server->ctx = bus::connect(sys_path(server->socket_path).c_str());
    if (!server->ctx) {
        VN_LOG(LOG_ERR, "Failed to connect to ubus at %s\n", server->socket_path.c_str());
        return start_message_loop(server, UBUS_START_NO_BUS);
    }
    bus::set_connection_lost(server->ctx, ubus_connection_lost_cb);
    bus::add_to_loop(server->ctx);
    if (const bus::object_def *obj = role_object()) {
        int rc = bus::add_object(server->ctx, obj);
        if (rc != 0) {
            VN_LOG(LOG_ERR, "ubus add object failed rc = %d\n", rc);
            drop_connection(server);
            return start_message_loop(server, UBUS_START_NO_OBJECT);
        }
    }
    try {
        server->thread = std::thread(ubus_server_thread, server);
    } catch (const std::system_error &) {
        VN_LOG(LOG_ERR, "Unable to create the ubus server thread\n");
        drop_connection(server);
        return UBUS_START_NO_THREAD;
    }
    return UBUS_START_OK;
}

void ubus_server_thread(ubus_server *server) {
    // The role's set-up, in start order: each feature adds its step here.
    if (cfg.mesh_version > 1)
        init_section_digests();
    fputs("Uloop start running\n", stderr);
    config_push_loop_init();
    if (cfg.is_whc_cap && cfg.mesh_version <= 1)
        sync_data_init();
    des_loop_init();
    quire_loop_init();
    re_report_loop_init();
    if (cfg.is_whc_re && cfg.product == 2)
        mqtt_connect_check_init();

    loop::run();

    // Timers leave the loop before the loop itself is released.
    ubus_data_cleanup();
    loop::timer_cancel(&reconnect_timer);
    lost_conn = nullptr;
    mqtt_inbound_clear();
    drop_connection(server);
    loop::done();
}

void ubus_connection_lost_cb(bus::connection *conn) {
    fputs("Messaging agent ubus server connection lost.\n", stderr);
    lost_conn = conn;
    retry_reconnect(&reconnect_timer);
}

void ubus_stop(ubus_server **server) {
    if (!server || !*server)
        return;
    if ((*server)->thread.joinable()) {
        loop::cancel();
        (*server)->thread.join();
    }
    ubus_cleanup(server);
}

void ubus_cleanup(ubus_server **server) {
    ubus_data_cleanup();
    if (!server || !*server)
        return;
    drop_connection(*server);
    std::unique_ptr<ubus_server> owned(*server);
    *server = nullptr;
}
