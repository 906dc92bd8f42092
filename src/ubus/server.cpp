#include "ubus/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "platform/loop.h"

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
    server->ctx.reset();
    serve_object(nullptr, nullptr);
}

}  // namespace

ubus_server_ptr create_ubus_server(const char *socket_path) {
    if (!socket_path)
        return nullptr;
    try {
        auto server = std::make_unique<ubus_server>();
        server->socket_path = socket_path;
        return server;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int start_ubus_server(ubus_server *server, mqtt_client *client, const feature_table &features) {
    if (!client)
        VN_LOG(LOG_ERR, "client is NULL\n");
    if (!server) {
        VN_LOG(LOG_ERR, "start_ubus_server server is NULL\n");
        return UBUS_START_NO_SERVER;
    }
    if (loop::init() != 0) {
        VN_LOG(LOG_ERR, "uloop init failed\n");
        return UBUS_START_NO_LOOP;
    }
    server->client = client;
    server->features = features;
    server->ctx.reset(bus::connect(sys_path(server->socket_path).c_str()));
    if (!server->ctx) {
        VN_LOG(LOG_ERR, "Failed to connect to ubus at %s\n", server->socket_path.c_str());
        return UBUS_START_NO_BUS;
    }
    bus::set_connection_lost(server->ctx.get(), ubus_connection_lost_cb);
    bus::add_to_loop(server->ctx.get());
    if (role_object(features, &server->object)) {
        serve_object(&server->object, client);
        int rc = bus::add_object(server->ctx.get(), &server->object.def);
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
    const feature_context ctx{server->client};
    for (const feature *f : server->features)
        if (f->prepare)
            f->prepare(ctx);
    fputs("Uloop start running\n", stderr);
    for (const feature *f : server->features)
        if (f->start)
            f->start(ctx);

    loop::run();

    // Timers leave the loop before the loop itself is released.
    ubus_data_cleanup(server->features);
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

ubus_server::~ubus_server() {
    set_stop_requested(true);
    if (thread.joinable()) {
        loop::cancel();
        thread.join();
    }
    drop_connection(this);
}

void ubus_stop(ubus_server_ptr &server) { server.reset(); }

void ubus_data_cleanup(const feature_table &features) {
    for (size_t i = features.size; i-- > 0;)
        if (features.data[i]->stop)
            features.data[i]->stop();
}
