#include "ubus/server.h"

#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "base/log.h"
#include "mqtt/inbound.h"
#include "platform/loop.h"
#include "ubus/status_object.h"
#include "ubus/ubus_call.h"

namespace {

constexpr int reconnect_pause_ms = 2000;

// A lost bus is retried by this timer, so that the loop goes on serving
// timers, workers and messages meanwhile.
bus::connection *lost_conn = nullptr;
void retry_reconnect(loop::timer *t);
loop::timer reconnect_timer{retry_reconnect, {}};

void retry_reconnect(loop::timer *t) {
    if (!lost_conn)
        return;
    if (bus::reconnect(lost_conn, bus::locate_socket(bus::default_socket).c_str()) != 0) {
        fputs("Unable to reconnect to ubus service\n", stderr);
        loop::timer_set(t, reconnect_pause_ms);
        return;
    }
    bus::add_to_loop(lost_conn);
    ubus_call_share(lost_conn);
    lost_conn = nullptr;
}

// A connection no loop serves would leave callers waiting for their time
// limit; without it they learn at once that the object is gone.
void drop_connection(ubus_server *server) {
    ubus_call_share(nullptr);
    server->ctx.reset();
    serve_object(nullptr, nullptr);
}

// The connection's object, served from the loop.
int attach_bus(ubus_server *server) {
    bus::set_connection_lost(server->ctx.get(), ubus_connection_lost_cb);
    bus::add_to_loop(server->ctx.get());
    ubus_call_share(server->ctx.get());
    if (!role_object(server->features, &server->object))
        return UBUS_START_OK;
    serve_object(&server->object, server->client);
    int rc = bus::add_object(server->ctx.get(), &server->object.def);
    if (rc != 0) {
        VN_LOG(LOG_ERR, "ubus add object failed rc = %d\n", rc);
        drop_connection(server);
        return UBUS_START_NO_OBJECT;
    }
    if (int st = status_object_add(server->ctx.get()))
        VN_LOG(LOG_ERR, "ubus add object %s failed rc = %d\n", STATUS_OBJECT_NAME, st);
    return UBUS_START_OK;
}

void start_features(const ubus_server *server) {
    const feature_context ctx{server->client};
    fputs("Uloop start running\n", stderr);
    for (const feature *f : server->features)
        if (f->start)
            f->start(ctx);
}

// A bus that is not there at start (ubusd starting after the daemon) is
// tried again as a lost one is; the features start once it is there.
ubus_server *waiting_server = nullptr;
void retry_first_connect(loop::timer *t);
loop::timer connect_timer{retry_first_connect, {}};

void retry_first_connect(loop::timer *t) {
    ubus_server *server = waiting_server;
    if (!server)
        return;
    const std::string path = bus::locate_socket(server->socket_path.c_str());
    server->ctx.reset(bus::connect(path.c_str()));
    if (!server->ctx) {
        loop::timer_set(t, reconnect_pause_ms);
        return;
    }
    waiting_server = nullptr;
    VN_LOG(LOG_NOTICE, "Connected to ubus at %s\n", path.c_str());
    if (attach_bus(server) == UBUS_START_OK)
        start_features(server);
}

void prepare_features(const ubus_server *server) {
    const feature_context ctx{server->client};
    for (const feature *f : server->features)
        if (f->prepare)
            f->prepare(ctx);
}

// Without the bus no timer or method runs, but received messages are still
// handled: they are dispatched on the loop thread, once the node's own state
// (its section digests) is there, as with the bus.
void message_loop_thread(const ubus_server *server) {
    prepare_features(server);
    loop::run();
    mqtt_inbound_clear();
    loop::done();
}

// Sets up the loop, the bus and the role's object. *messages_only: the
// object could not be added, and the loop serves received messages alone.
int set_up(ubus_server *server, mqtt_client *client, const feature_table &features, bool *messages_only) {
    *messages_only = false;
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
    server->ctx.reset(bus::connect(bus::locate_socket(server->socket_path.c_str()).c_str()));
    if (!server->ctx) {
        VN_LOG(LOG_ERR, "Failed to connect to ubus at %s\n", server->socket_path.c_str());
        return UBUS_START_NO_BUS;
    }
    if (attach_bus(server) != UBUS_START_OK) {
        *messages_only = true;
        return UBUS_START_NO_OBJECT;
    }
    return UBUS_START_OK;
}

bool loop_can_run(int result) { return result != UBUS_START_NO_SERVER && result != UBUS_START_NO_LOOP; }

void serve(ubus_server *server, bool messages_only) {
    if (messages_only)
        message_loop_thread(server);
    else
        ubus_server_thread(server);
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
    bool messages_only;
    const int result = set_up(server, client, features, &messages_only);
    if (!loop_can_run(result))
        return result;
    try {
        server->thread = std::thread(serve, server, messages_only);
    } catch (const std::system_error &) {
        VN_LOG(LOG_ERR, "Unable to create the ubus server thread\n");
        if (messages_only)
            return result;
        drop_connection(server);
        return UBUS_START_NO_THREAD;
    }
    return result;
}

int run_ubus_server(ubus_server *server, mqtt_client *client, const feature_table &features) {
    bool messages_only;
    const int result = set_up(server, client, features, &messages_only);
    if (loop_can_run(result))
        serve(server, messages_only);
    return result;
}

void ubus_server_thread(ubus_server *server) {
    prepare_features(server);
    if (server->ctx) {
        start_features(server);
    } else {
        waiting_server = server;
        loop::timer_set(&connect_timer, reconnect_pause_ms);
    }

    loop::run();

    // Timers leave the loop before the loop itself is released; features
    // that never started (no bus yet) have nothing to stop.
    loop::timer_cancel(&connect_timer);
    if (server->ctx)
        ubus_data_cleanup(server->features);
    waiting_server = nullptr;
    loop::timer_cancel(&reconnect_timer);
    lost_conn = nullptr;
    mqtt_inbound_clear();
    drop_connection(server);
    loop::done();
}

void ubus_connection_lost_cb(bus::connection *conn) {
    fputs("Messaging agent ubus server connection lost.\n", stderr);
    ubus_call_share(nullptr);
    lost_conn = conn;
    retry_reconnect(&reconnect_timer);
}

ubus_server::~ubus_server() {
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
