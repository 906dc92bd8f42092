#include "ubus/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "config/config.h"
#include "core/log.h"
#include "core/paths.h"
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
constexpr auto reconnect_pause = std::chrono::seconds(2);

// Set by ubus_stop: a reconnection in progress gives up, so that a dead bus
// daemon cannot hold up the shutdown.
std::mutex stop_lock;
std::condition_variable stop_cond;
bool stop_requested = false;

// Waits out the pause between reconnection attempts; true when stopping.
bool pause_or_stop() {
    std::unique_lock<std::mutex> lock(stop_lock);
    return stop_cond.wait_for(lock, reconnect_pause, [] { return stop_requested; });
}

void set_stop_requested(bool value) {
    std::lock_guard<std::mutex> lock(stop_lock);
    stop_requested = value;
    stop_cond.notify_all();
}

// A connection no loop serves would leave callers waiting for their time
// limit; without it they learn at once that the object is gone.
void drop_connection(ubus_server *server) {
    if (server->ctx) {
        bus::disconnect(server->ctx);
        server->ctx = nullptr;
    }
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
        return UBUS_START_NO_BUS;
    }
    bus::set_connection_lost(server->ctx, ubus_connection_lost_cb);
    bus::add_to_loop(server->ctx);
    if (const bus::object_def *obj = role_object()) {
        int rc = bus::add_object(server->ctx, obj);
        if (rc != 0) {
            VN_LOG(LOG_ERR, "ubus add object failed rc = %d\n", rc);
            drop_connection(server);
            return UBUS_START_NO_OBJECT;
        }
    }
    set_stop_requested(false);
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
    drop_connection(server);
    loop::done();
}

void ubus_connection_lost_cb(bus::connection *conn) {
    fputs("Messaging agent ubus server connection lost.\n", stderr);
    const std::string path = sys_path(ubus_socket);
    while (bus::reconnect(conn, path.c_str()) != 0) {
        fputs("Unable to reconnect to ubus service\n", stderr);
        if (pause_or_stop())
            return;
    }
    bus::add_to_loop(conn);
}

void ubus_stop(ubus_server **server) {
    if (!server || !*server)
        return;
    set_stop_requested(true);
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
