// Bus port over libubus, with blobmsg_json between the bus's messages and
// json-c.
//
// A connection served by the loop reads and answers calls for its objects
// in the loop thread. invoke() waits for its answer on the connection's own
// socket; libubus keeps calls for this connection's objects that arrive
// meanwhile and serves them from the loop right after. No guard: every call
// comes from the loop thread (see bus.h).
#include "platform/bus.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubus.h>
}

#include "base/paths.h"
#include "platform/loop.h"
#include "platform/openwrt/uloop_setup.h"

namespace bus {

// The port's status numbers are the bus daemon's own.
constexpr bool same_status(status port, int daemon) { return int(port) == daemon; }
static_assert(same_status(STATUS_OK, UBUS_STATUS_OK) && same_status(STATUS_INVALID_COMMAND, UBUS_STATUS_INVALID_COMMAND) &&
              same_status(STATUS_INVALID_ARGUMENT, UBUS_STATUS_INVALID_ARGUMENT) &&
              same_status(STATUS_METHOD_NOT_FOUND, UBUS_STATUS_METHOD_NOT_FOUND) &&
              same_status(STATUS_NOT_FOUND, UBUS_STATUS_NOT_FOUND) && same_status(STATUS_NO_DATA, UBUS_STATUS_NO_DATA) &&
              same_status(STATUS_PERMISSION_DENIED, UBUS_STATUS_PERMISSION_DENIED) &&
              same_status(STATUS_TIMEOUT, UBUS_STATUS_TIMEOUT) && same_status(STATUS_NOT_SUPPORTED, UBUS_STATUS_NOT_SUPPORTED) &&
              same_status(STATUS_UNKNOWN_ERROR, UBUS_STATUS_UNKNOWN_ERROR) &&
              same_status(STATUS_CONNECTION_FAILED, UBUS_STATUS_CONNECTION_FAILED));

struct request {
    ubus_request_data *data;
};

struct deferred {
    ubus_request_data data;
};

namespace {

enum blobmsg_type blob_type(msg::type t) {
    switch (t) {
    case msg::type::table: return BLOBMSG_TYPE_TABLE;
    case msg::type::array: return BLOBMSG_TYPE_ARRAY;
    case msg::type::string: return BLOBMSG_TYPE_STRING;
    case msg::type::int32: return BLOBMSG_TYPE_INT32;
    case msg::type::int64: return BLOBMSG_TYPE_INT64;
    case msg::type::boolean: return BLOBMSG_TYPE_BOOL;
    case msg::type::dbl: return BLOBMSG_TYPE_DOUBLE;
    case msg::type::unspec: break;
    }
    return BLOBMSG_TYPE_UNSPEC;
}

// The fields of a blobmsg table as a JSON object (empty when unreadable).
msg::json_ptr to_json(blob_attr *table) {
    msg::json_ptr out;
    if (table) {
        char *text = blobmsg_format_json(table, true);
        if (text) {
            out.reset(json_tokener_parse(text));
            free(text);
        }
    }
    if (!json_object_is_type(out.get(), json_type_object))
        out.reset(json_object_new_object());
    return out;
}

// A blob buffer holding the fields of a JSON object; freed with the record.
struct blob_message {
    blob_buf b = {};
    bool ok;
    explicit blob_message(json_object *obj) {
        blob_buf_init(&b, 0);
        ok = !obj || (json_object_is_type(obj, json_type_object) && blobmsg_add_object(&b, obj));
    }
    ~blob_message() { blob_buf_free(&b); }
    blob_message(const blob_message &) = delete;
    blob_message &operator=(const blob_message &) = delete;
};

}  // namespace

// One object added to a connection: libubus's records and the tables they
// point into.
struct added_object;
struct object_record {
    ubus_object obj;
    added_object *self;
};
struct added_object {
    object_record rec = {};  // the call handler finds the record from libubus's
    const object_def *def = nullptr;
    connection *conn = nullptr;
    ubus_object_type type = {};
    std::vector<ubus_method> methods;  // named ones first, then a catch-all
    std::vector<std::vector<blobmsg_policy>> policies;
};

struct context_record {
    ubus_context ctx;
    connection *self;
};

class connection {
public:
    context_record rec = {};  // libubus's callbacks find the connection from its context
    ubus_context &ctx = rec.ctx;
    bool open = false;
    void (*lost_cb)(connection *conn) = nullptr;
    std::list<added_object> objects;  // stable addresses: libubus holds them

    bool usable() const { return open && !ctx.sock.eof; }
};

namespace {

connection *of(ubus_context *ctx) { return VN_CONTAINER_OF(ctx, context_record, ctx)->self; }

int on_call(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *name, blob_attr *args) {
    added_object *o = VN_CONTAINER_OF(obj, object_record, obj)->self;
    const method *found = nullptr;
    for (size_t i = 0; i < o->def->n_methods && !found; ++i) {
        const char *n = o->def->methods[i].name;
        if (n && strcmp(n, name) == 0)
            found = &o->def->methods[i];
    }
    for (size_t i = 0; i < o->def->n_methods && !found; ++i) {
        if (!o->def->methods[i].name)
            found = &o->def->methods[i];
    }
    if (!found || !found->handler)
        return STATUS_METHOD_NOT_FOUND;
    msg::json_ptr json = to_json(args);
    request r{req};
    return found->handler(of(ctx), &r, name, json.get());
}

void on_lost(ubus_context *ctx) {
    connection *c = of(ctx);
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (c->lost_cb)
        c->lost_cb(c);
}

void on_data(ubus_request *req, int, blob_attr *msg) {
    auto *call = static_cast<std::pair<reply_fn, void *> *>(req->priv);
    if (call->first) {
        msg::json_ptr json = to_json(msg);
        call->first(json.get(), call->second);
    }
}

void build(added_object &o, const object_def *obj, connection *conn) {
    o.rec.self = &o;
    o.def = obj;
    o.conn = conn;
    o.policies.resize(obj->n_methods);
    std::vector<ubus_method> named, any;
    for (size_t i = 0; i < obj->n_methods; ++i) {
        const method &m = obj->methods[i];
        // An unnamed entry matches no argument: it is left out of the listing.
        for (size_t a = 0; a < m.policy_len; ++a) {
            if (m.policy[a].name && *m.policy[a].name)
                o.policies[i].push_back({m.policy[a].name, blob_type(m.policy[a].t)});
        }
        ubus_method um = {};
        um.name = m.name;
        um.handler = on_call;
        um.policy = o.policies[i].data();
        um.n_policy = int(o.policies[i].size());
        (m.name ? named : any).push_back(um);
    }
    o.methods = named;
    if (!any.empty())
        o.methods.push_back(any.front());
    // The listing shows the named methods only.
    o.type.name = obj->name;
    o.type.methods = o.methods.data();
    o.type.n_methods = int(named.size());
    o.rec.obj.name = obj->name;
    o.rec.obj.type = &o.type;
    o.rec.obj.methods = o.methods.data();
    o.rec.obj.n_methods = int(o.methods.size());
}

// libubus zeroes a receive buffer of 64 KiB for every connection, and most
// messages fill its first page or two only. Its whole pages go back to the
// kernel, which maps them again, zero as they were, when a message reaches
// them. Only right after the connection is made: nothing is in it yet.
void release_zero_pages(void *data, size_t len) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + len) & ~(page - 1);
    if (data && end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

const char *status_text(int status) { return ubus_strerror(status); }

std::string locate_socket(const char *path) {
    std::string located = sys_path(path);
    if (strcmp(path, default_socket) != 0 || access(located.c_str(), F_OK) == 0)
        return located;
    std::string legacy = sys_path(legacy_socket);
    return access(legacy.c_str(), F_OK) == 0 ? legacy : located;
}

connection *connect(const char *socket_path) {
    if (!socket_path)
        return nullptr;
    auto c = std::make_unique<connection>();
    c->rec.self = c.get();
    {
        loop_internal::uloop_setup keep(false);
        if (ubus_connect_ctx(&c->ctx, socket_path) != 0)
            return nullptr;
    }
    release_zero_pages(c->ctx.msgbuf.data, c->ctx.msgbuf_data_len);
    c->open = true;
    c->ctx.connection_lost = on_lost;
    return c.release();
}

void disconnect(connection *conn) {
    std::unique_ptr<connection> c(conn);
    if (c && c->open)
        ubus_shutdown(&c->ctx);
}

int add_to_loop(connection *conn) {
    if (!conn)
        return -1;
    if (!conn->usable())
        return -1;
    ubus_add_uloop(&conn->ctx);
    if (!conn->ctx.sock.registered)
        return -1;
    // Calls kept during an earlier wait would otherwise wait for the next read.
    if (!list_empty(&conn->ctx.pending))
        uloop_timeout_set(&conn->ctx.pending_timer, 1);
    return 0;
}

void set_connection_lost(connection *conn, void (*cb)(connection *conn)) {
    if (conn)
        conn->lost_cb = cb;
}

int reconnect(connection *conn, const char *socket_path) {
    if (!conn || !socket_path || !conn->open)
        return -1;
    // libubus adds the objects again itself.
    if (ubus_reconnect(&conn->ctx, socket_path) != 0) {
        conn->ctx.sock.fd = -1;  // libubus closed it but keeps the number
        return -1;
    }
    for (const added_object &o : conn->objects) {
        if (!o.rec.obj.id)
            return -1;
    }
    return 0;
}

int add_object(connection *conn, const object_def *obj) {
    if (!conn || !obj || !obj->name)
        return STATUS_INVALID_ARGUMENT;
    if (!conn->usable())
        return STATUS_CONNECTION_FAILED;
    conn->objects.emplace_back();
    added_object &o = conn->objects.back();
    build(o, obj, conn);
    int status = ubus_add_object(&conn->ctx, &o.rec.obj);
    if (status != STATUS_OK)
        conn->objects.pop_back();
    return status;
}

int send_reply(connection *conn, request *req, json_object *reply) {
    if (!conn || !req || !json_object_is_type(reply, json_type_object))
        return STATUS_INVALID_ARGUMENT;
    blob_message m(reply);
    if (!m.ok)
        return STATUS_INVALID_ARGUMENT;
    return ubus_send_reply(&conn->ctx, req->data, m.b.head) == 0 ? STATUS_OK : STATUS_CONNECTION_FAILED;
}

deferred *defer(connection *conn, request *req) {
    if (!conn || !req)
        return nullptr;
    auto d = std::make_unique<deferred>();
    ubus_defer_request(&conn->ctx, req->data, &d->data);
    return d.release();
}

int complete(connection *conn, deferred *d, json_object *reply, int status) {
    std::unique_ptr<deferred> owned(d);
    if (!conn || !d)
        return STATUS_INVALID_ARGUMENT;
    if (!conn->usable())
        return STATUS_CONNECTION_FAILED;
    int rc = STATUS_OK;
    if (reply) {
        request r{&d->data};
        rc = send_reply(conn, &r, reply);
    }
    ubus_complete_deferred_request(&conn->ctx, &d->data, status);
    return rc;
}

int invoke(connection *conn, const char *object, const char *method, json_object *args,
           reply_fn cb, void *priv, int timeout_ms) {
    if (!conn || !object || !method)
        return STATUS_INVALID_ARGUMENT;
    if (!conn->usable())
        return STATUS_CONNECTION_FAILED;
    blob_message m(args);
    if (!m.ok)
        return STATUS_INVALID_ARGUMENT;
    uint32_t id = 0;
    int status = ubus_lookup_id(&conn->ctx, object, &id);
    if (status != STATUS_OK)
        return status;
    std::pair<reply_fn, void *> call{cb, priv};
    return ubus_invoke(&conn->ctx, id, method, m.b.head, on_data, &call, timeout_ms);
}

}  // namespace bus
