// Client side of the sim bus: one connection to the bus daemon.
//
// Requests carry a sequence number "seq"; the daemon answers each with a
// "status" frame, preceded by "data" frames for a call's replies. Calls for
// this client's own objects arrive as "invoke" frames and are answered with
// "data" and "done" frames naming the daemon's request id "req".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/un.h>

#include "sim/bus/frame.h"

namespace simbus {

enum : int {
    OK = 0,
    INVALID_COMMAND = 1,
    INVALID_ARGUMENT = 2,
    METHOD_NOT_FOUND = 3,
    NOT_FOUND = 4,
    NO_DATA = 5,
    PERMISSION_DENIED = 6,
    TIMEOUT = 7,
    NOT_SUPPORTED = 8,
    UNKNOWN_ERROR = 9,
    CONNECTION_FAILED = 10,
};
// The router tool's texts.
const char *status_text(int status);

// $VN_SYSROOT/var/run/ubus.sock
std::string default_socket();
// Reads the options of a program whose only option is -s SOCKET; *path keeps
// the default without it. false on any other option.
bool socket_option(int argc, char **argv, std::string *path);
// false when the path does not fit a socket address.
bool socket_address(const std::string &path, sockaddr_un *addr);

using frame_fn = std::function<void(msg::json_ptr frame)>;
using data_fn = std::function<void(json_object *data)>;

class client {
public:
    client() = default;
    ~client() { close(); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    int open(const std::string &socket_path);  // 0, or -1 (errno set)
    void close();
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // The daemon closed the connection or broke the protocol: nothing more
    // can be sent or read, but the descriptor stays open until close().
    bool lost() const { return closed_; }

    // Writes one frame, waiting at most timeout_ms (< 0: no limit) for room.
    int send(json_object *frame, int timeout_ms);
    // Reads what the socket holds without waiting: bytes read, or -1 once
    // the daemon closed the connection (frames read before stay buffered).
    int read_available();
    // 1: *out is the next buffered frame; 0: none; -1: bad input (lost()).
    int next(msg::json_ptr *out);
    bool buffered() const { return in_.buffered(); }

    // Sends req with a new "seq" and waits for its status, at most
    // wait_ms (< 0: no limit). Its data frames go to on_data, any other frame
    // (an "invoke" for this client's objects) to on_other. *final receives
    // the status frame when given. Returns the status; TIMEOUT when the
    // limit passed, CONNECTION_FAILED when the connection broke.
    int request(json_object *req, int wait_ms, const data_fn &on_data, const frame_fn &on_other,
                msg::json_ptr *final = nullptr);

    // object.method(args) with the daemon enforcing timeout_ms (<= 0: none).
    int call(const char *object, const char *method, json_object *args, int timeout_ms,
             const data_fn &on_data, const frame_fn &on_other);

private:
    int fd_ = -1;
    bool closed_ = false;
    int64_t seq_ = 0;
    reader in_{MAX_INBOUND_CLIENT};
};

// New JSON values; nullptr only when memory runs out.
msg::json_ptr new_object();
void put(json_object *o, const char *key, json_object *val);  // takes val
void put(json_object *o, const char *key, const char *val);
void put(json_object *o, const char *key, int64_t val);
// Integer member, or fallback when missing or not an integer.
int64_t get_int(json_object *o, const char *key, int64_t fallback);
const char *get_string(json_object *o, const char *key);  // nullptr when not a string

}  // namespace simbus
