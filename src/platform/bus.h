// Local bus port: objects with method tables, replies, calls to other objects.
// Status numbers are the router bus's. Every call must be made from the loop
// thread (or before it starts running, or after it has ended): libubus builds
// each message in one buffer shared by all connections and runs uloop's
// calls, so the port has no guard.
#pragma once

#include <cstddef>
#include <string>

#include <json-c/json.h>

#include "base/msg.h"

namespace bus {

enum status {
    STATUS_OK = 0,
    STATUS_INVALID_COMMAND = 1,
    STATUS_INVALID_ARGUMENT = 2,
    STATUS_METHOD_NOT_FOUND = 3,
    STATUS_NOT_FOUND = 4,
    STATUS_NO_DATA = 5,
    STATUS_PERMISSION_DENIED = 6,
    STATUS_TIMEOUT = 7,
    STATUS_NOT_SUPPORTED = 8,
    STATUS_UNKNOWN_ERROR = 9,
    STATUS_CONNECTION_FAILED = 10,
};
const char *status_text(int status);

class connection;
struct request;  // valid only while its handler runs

// msg is the call's argument object (never nullptr from the bus itself).
using handler_fn = int (*)(connection *conn, request *req, const char *method, json_object *msg);

// A method named nullptr answers every name the table lacks (the object's
// listing shows the named methods only).
struct method {
    const char *name;
    const msg::policy_entry *policy;
    size_t policy_len;
    handler_fn handler;
};

struct object_def {
    const char *name;
    const method *methods;
    size_t n_methods;
};

// The bus daemon's socket: libubus's own default since 2020, and the one
// firmware had before it.
constexpr char default_socket[] = "/var/run/ubus/ubus.sock";
constexpr char legacy_socket[] = "/var/run/ubus.sock";
// The socket to connect to for path, under the sysroot: the legacy socket
// where path is the default one, which is missing, and only the legacy one
// is there; path itself otherwise.
std::string locate_socket(const char *path);

// nullptr when the bus cannot be reached.
connection *connect(const char *socket_path);
void disconnect(connection *conn);
// Registers the connection's socket with the event loop: requests for this
// connection's objects are then served from the loop thread.
int add_to_loop(connection *conn);
// Runs once when the bus goes away (on the loop thread).
void set_connection_lost(connection *conn, void (*cb)(connection *conn));
// Connects again to the same or another socket and adds the objects again.
int reconnect(connection *conn, const char *socket_path);

int add_object(connection *conn, const object_def *obj);
int send_reply(connection *conn, request *req, json_object *reply);

// A request answered after its handler has returned: defer() in the handler
// (whose status is then not sent), then complete() once, on the loop thread,
// with the reply (nullptr: none) and the status. complete() frees it.
struct deferred;
deferred *defer(connection *conn, request *req);
int complete(connection *conn, deferred *d, json_object *reply, int status);

// The reply is borrowed for the callback's duration only.
using reply_fn = void (*)(json_object *reply, void *priv);
// Calls object.method with args (nullptr: empty object), waiting at most
// timeout_ms; the reply callback runs before this returns. Returns a status.
int invoke(connection *conn, const char *object, const char *method, json_object *args,
           reply_fn cb, void *priv, int timeout_ms);

}  // namespace bus
