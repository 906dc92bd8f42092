// Bus port over the sim bus client library.
//
// A connection served by the loop reads and answers calls for its objects
// in the loop thread. invoke() waits for its answer on the connection's own
// socket; calls for this connection's objects that arrive meanwhile are kept
// and served from the loop right after. So invoke() may be used from a
// handler, on the handler's connection or (the usual case) on a short-lived
// one of its own; a call to an object of the very connection that waits is
// answered only after the wait, so it times out. A connection is used by
// one thread at a time: the loop's by the loop thread only.
#include "platform/bus.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "sim/bus/client.h"

namespace bus {

// The port's status numbers are the bus daemon's own, as on the router.
constexpr bool same_status(status port, int daemon) { return int(port) == daemon; }
static_assert(same_status(STATUS_OK, simbus::OK) && same_status(STATUS_INVALID_COMMAND, simbus::INVALID_COMMAND) &&
              same_status(STATUS_INVALID_ARGUMENT, simbus::INVALID_ARGUMENT) &&
              same_status(STATUS_METHOD_NOT_FOUND, simbus::METHOD_NOT_FOUND) &&
              same_status(STATUS_NOT_FOUND, simbus::NOT_FOUND) && same_status(STATUS_NO_DATA, simbus::NO_DATA) &&
              same_status(STATUS_PERMISSION_DENIED, simbus::PERMISSION_DENIED) &&
              same_status(STATUS_TIMEOUT, simbus::TIMEOUT) && same_status(STATUS_NOT_SUPPORTED, simbus::NOT_SUPPORTED) &&
              same_status(STATUS_UNKNOWN_ERROR, simbus::UNKNOWN_ERROR) &&
              same_status(STATUS_CONNECTION_FAILED, simbus::CONNECTION_FAILED));

struct request {
    int64_t id;
};

namespace {

// Standard-layout, so the fd callback finds its connection.
struct conn_watch {
    loop::fd_watch w;
    connection *conn;
};

constexpr int SEND_LIMIT_MS = 5000;
constexpr int ADD_LIMIT_MS = 5000;

const char *type_name(msg::type t) {
    switch (t) {
    case msg::type::table: return "Table";
    case msg::type::array: return "Array";
    case msg::type::string: return "String";
    case msg::type::int32: return "Integer";
    case msg::type::int64: return "Int64";
    case msg::type::boolean: return "Boolean";
    case msg::type::dbl: return "Double";
    case msg::type::unspec: break;
    }
    return "(unknown)";
}

// {method: {argument: type name}} as the daemon lists it.
msg::json_ptr signatures(const object_def *obj) {
    msg::json_ptr methods = simbus::new_object();
    for (size_t i = 0; i < obj->n_methods; ++i) {
        const method &m = obj->methods[i];
        json_object *sig = json_object_new_object();
        for (size_t a = 0; a < m.policy_len; ++a) {
            if (m.policy[a].name && *m.policy[a].name)
                simbus::put(sig, m.policy[a].name, type_name(m.policy[a].t));
        }
        simbus::put(methods.get(), m.name, sig);
    }
    return methods;
}

}  // namespace

class connection {
public:
    simbus::client cl;
    std::vector<const object_def *> objects;
    conn_watch watch{};
    void (*lost_cb)(connection *conn) = nullptr;
    std::deque<msg::json_ptr> kept;  // calls for our objects read during a wait
    bool service_posted = false;
    // Work posted to the loop checks that the connection still exists.
    std::shared_ptr<char> alive = std::make_shared<char>();

    bool watched() const { return watch.w.state.registered; }
    void keep(msg::json_ptr f) { kept.push_back(std::move(f)); }
    int add(const object_def *obj);
    void serve();
    void dispatch(json_object *f);
    void done(int64_t req, int status);
    void lose();
    void post_service();
};

const char *status_text(int status) { return simbus::status_text(status); }

int connection::add(const object_def *obj) {
    msg::json_ptr req = simbus::new_object();
    simbus::put(req.get(), "op", "add");
    simbus::put(req.get(), "object", obj->name);
    simbus::put(req.get(), "methods", signatures(obj).release());
    return cl.request(req.get(), ADD_LIMIT_MS, nullptr, [this](msg::json_ptr f) { keep(std::move(f)); });
}

void connection::done(int64_t req, int status) {
    msg::json_ptr f = simbus::new_object();
    simbus::put(f.get(), "op", "done");
    simbus::put(f.get(), "req", req);
    simbus::put(f.get(), "status", int64_t(status));
    cl.send(f.get(), SEND_LIMIT_MS);
}

void connection::dispatch(json_object *f) {
    const char *op = simbus::get_string(f, "op");
    int64_t req = simbus::get_int(f, "req", -1);
    const char *obj_name = simbus::get_string(f, "object");
    const char *name = simbus::get_string(f, "method");
    if (!op || strcmp(op, "invoke") != 0 || req < 0 || !obj_name || !name)
        return;
    json_object *args = nullptr;
    json_object_object_get_ex(f, "args", &args);
    msg::json_ptr empty;
    if (!args) {
        empty = simbus::new_object();
        args = empty.get();
    }
    for (const object_def *obj : objects) {
        if (strcmp(obj->name, obj_name) != 0)
            continue;
        for (size_t i = 0; i < obj->n_methods; ++i) {
            if (strcmp(obj->methods[i].name, name) != 0)
                continue;
            request r{req};
            done(req, obj->methods[i].handler(this, &r, name, args));
            return;
        }
        done(req, STATUS_METHOD_NOT_FOUND);
        return;
    }
    done(req, STATUS_NOT_FOUND);
}

// Serves what is buffered; a lost connection is reported last, once.
void connection::serve() {
    while (!kept.empty()) {
        msg::json_ptr f = std::move(kept.front());
        kept.pop_front();
        dispatch(f.get());
    }
    msg::json_ptr f;
    while (!cl.lost() && cl.next(&f) == 1) {
        dispatch(f.get());
        // A handler's own invoke() may have kept calls meanwhile.
        while (!kept.empty()) {
            msg::json_ptr k = std::move(kept.front());
            kept.pop_front();
            dispatch(k.get());
        }
    }
    if (cl.lost())
        lose();
}

void connection::lose() {
    if (watched())
        loop::fd_delete(&watch.w);
    cl.close();
    if (lost_cb)
        lost_cb(this);
}

// Frames read during a wait are served from the loop, which will not be
// woken for them by the socket.
void connection::post_service() {
    if (service_posted || !watched() || (kept.empty() && !cl.buffered() && !cl.lost()))
        return;
    service_posted = true;
    std::weak_ptr<char> token = alive;
    loop::post([this, token] {
        if (token.expired())
            return;
        service_posted = false;
        if (watched())
            serve();
    });
}

namespace {

void on_readable(loop::fd_watch *w, unsigned) {
    connection *c = VN_CONTAINER_OF(w, conn_watch, w)->conn;
    c->cl.read_available();
    c->serve();
}

}  // namespace

connection *connect(const char *socket_path) {
    if (!socket_path)
        return nullptr;
    auto c = std::make_unique<connection>();
    if (c->cl.open(socket_path) < 0)
        return nullptr;
    c->watch.conn = c.get();
    return c.release();
}

void disconnect(connection *conn) {
    std::unique_ptr<connection> c(conn);
    if (c && c->watched())
        loop::fd_delete(&c->watch.w);
}

int add_to_loop(connection *conn) {
    if (!conn || !conn->cl.is_open() || conn->cl.lost())
        return -1;
    conn->watch.w.fd = conn->cl.fd();
    conn->watch.w.cb = on_readable;
    if (loop::fd_add(&conn->watch.w, loop::READ) < 0)
        return -1;
    conn->post_service();
    return 0;
}

void set_connection_lost(connection *conn, void (*cb)(connection *conn)) {
    if (conn)
        conn->lost_cb = cb;
}

int reconnect(connection *conn, const char *socket_path) {
    if (!conn || !socket_path)
        return -1;
    if (conn->watched())
        loop::fd_delete(&conn->watch.w);
    conn->kept.clear();
    if (conn->cl.open(socket_path) < 0)
        return -1;
    for (const object_def *obj : conn->objects) {
        if (conn->add(obj) != STATUS_OK)
            return -1;
    }
    return 0;
}

int add_object(connection *conn, const object_def *obj) {
    if (!conn || !obj || !obj->name)
        return STATUS_INVALID_ARGUMENT;
    int status = conn->add(obj);
    if (status == STATUS_OK)
        conn->objects.push_back(obj);
    conn->post_service();
    return status;
}

int send_reply(connection *conn, request *req, json_object *reply) {
    if (!conn || !req || !json_object_is_type(reply, json_type_object))
        return STATUS_INVALID_ARGUMENT;
    msg::json_ptr f = simbus::new_object();
    simbus::put(f.get(), "op", "data");
    simbus::put(f.get(), "req", req->id);
    simbus::put(f.get(), "data", json_object_get(reply));
    return conn->cl.send(f.get(), SEND_LIMIT_MS) == 0 ? STATUS_OK : STATUS_CONNECTION_FAILED;
}

int invoke(connection *conn, const char *object, const char *method, json_object *args,
           reply_fn cb, void *priv, int timeout_ms) {
    if (!conn || !object || !method)
        return STATUS_INVALID_ARGUMENT;
    if (!conn->cl.is_open() || conn->cl.lost())
        return STATUS_CONNECTION_FAILED;
    auto on_data = [cb, priv](json_object *data) {
        if (cb)
            cb(data, priv);
    };
    int status = conn->cl.call(object, method, args, timeout_ms, on_data,
                               [conn](msg::json_ptr f) { conn->keep(std::move(f)); });
    conn->post_service();
    return status;
}

}  // namespace bus
