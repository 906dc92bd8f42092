/*
 * Connects to the bus daemon over a Unix stream socket and turns framed JSON messages into
 * blocking requests with a time limit. call() builds a frame and passes it to request(), which
 * numbers it, writes it through send(), then alternates between taking buffered frames with next()
 * and polling for more through read_available(). The reader in_ carries partial frames from one
 * read to the next. closed_ marks a broken connection and stops further sends and reads, while
 * frames already buffered can still be taken. open() must come first, and it resets both.
 */
#include "sim/bus/client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simbus {

const char *status_text(int status) {
    // The position is the status code, so the order must follow the enum in client.h: 4 is
    // NOT_FOUND and gives "Not found", while 11 or -1 falls outside and gives "Unknown error".
    static const char *const texts[] = {
        "Success",          "Invalid command",   "Invalid argument",        "Method not found",
        "Not found",        "No response",       "Permission denied",       "Request timed out",
        "Operation not supported", "Unknown error", "Connection failed",
    };
    if (status < 0 || status >= int(sizeof texts / sizeof texts[0]))
        return "Unknown error";
    return texts[status];
}

std::string default_socket() {
    const char *root = getenv("VN_SYSROOT");
    return std::string(root ? root : "") + "/var/run/ubus.sock";
}

bool socket_option(int argc, char **argv, std::string *path) {
    int c;
    while ((c = getopt(argc, argv, "s:")) != -1) {
        if (c != 's')
            return false;
        *path = optarg;
    }
    return !path->empty();
}

bool socket_address(const std::string &path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The terminating zero needs a byte too, so a path exactly as long as sun_path is refused;
    // with Linux's 108 bytes the longest accepted path has 107.
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int client::open(const std::string &socket_path) {
    close();
    sockaddr_un addr;
    if (!socket_address(socket_path, &addr))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // ::close() may overwrite errno, and the caller is promised the reason connect() failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Non-blocking from here on: every wait is a poll with a limit.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fd_ = fd;
    closed_ = false;
    // Half a frame left from an earlier connection would shift the lengths that follow, so each
    // connection starts with an empty reader.
    in_ = reader(MAX_INBOUND_CLIENT);
    return 0;
}

void client::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

// Gives poll() its timeout: -1 waits without limit, 0 means the deadline has passed. With a
// deadline of 5000, 4700 on the clock gives 300 and 5200 gives 0.
int remaining(int64_t deadline) {
    if (deadline < 0)
        return -1;
    int64_t left = deadline - now_ms();
    return left > 0 ? int(left) : 0;
}

}  // namespace

int client::send(json_object *frame, int timeout_ms) {
    if (fd_ < 0 || closed_)
        return -1;
    std::string bytes = encode(frame);
    if (bytes.empty())
        return -1;
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return -1;
        // The socket buffer is full. The wait is worked out afresh on each pass, so partial writes
        // and signals don't extend the limit; a timeout_ms of 0 gives up here without polling.
        int wait = remaining(deadline);
        if (wait == 0)
            return -1;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, wait) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

int client::read_available() {
    if (fd_ < 0 || closed_)
        return -1;
    int total = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            in_.feed(buf, size_t(n));
            total += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return total;
        closed_ = true;
        return -1;
    }
}

int client::next(msg::json_ptr *out) {
    const char *err = nullptr;
    int got = in_.next(out, &err);
    if (got < 0)
        closed_ = true;
    return got;
}

int client::request(json_object *req, int wait_ms, const data_fn &on_data, const frame_fn &on_other,
                    msg::json_ptr *final) {
    int64_t seq = ++seq_;
    put(req, "seq", seq);
    if (send(req, wait_ms) < 0)
        return CONNECTION_FAILED;
    int64_t deadline = wait_ms < 0 ? -1 : now_ms() + wait_ms;
    for (;;) {
        msg::json_ptr f;
        int got;
        // Buffered frames go first: one read can bring several, and poll() doesn't report bytes
        // already taken from the socket. A status that arrived just before the daemon hung up is
        // therefore still returned.
        while ((got = next(&f)) == 1) {
            const char *op = get_string(f.get(), "op");
            bool reply = op && (!strcmp(op, "data") || !strcmp(op, "status"));
            if (!reply) {
                if (on_other)
                    on_other(std::move(f));
                continue;
            }
            if (get_int(f.get(), "seq", -1) != seq)
                continue;  // the late answer of a request that gave up waiting
            if (!strcmp(op, "data")) {
                // data belongs to f, which is freed at the end of this pass, so on_data must take
                // its own reference to keep it.
                json_object *data = nullptr;
                if (on_data && json_object_object_get_ex(f.get(), "data", &data))
                    on_data(data);
                continue;
            }
            int status = int(get_int(f.get(), "status", UNKNOWN_ERROR));
            if (final)
                *final = std::move(f);
            return status;
        }
        if (got < 0 || closed_) {
            closed_ = true;
            return CONNECTION_FAILED;
        }
        int wait = remaining(deadline);
        if (wait == 0)
            return TIMEOUT;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno != EINTR)
            return CONNECTION_FAILED;
        if (r > 0)
            read_available();
    }
}

int client::call(const char *object, const char *method, json_object *args, int timeout_ms,
                 const data_fn &on_data, const frame_fn &on_other) {
    msg::json_ptr req = new_object();
    if (!req)
        return UNKNOWN_ERROR;
    put(req.get(), "op", "call");
    put(req.get(), "object", object);
    put(req.get(), "method", method);
    // put() takes over a reference, so args gets an extra one and stays the caller's to release.
    put(req.get(), "args", args ? json_object_get(args) : json_object_new_object());
    put(req.get(), "timeout", int64_t(timeout_ms > 0 ? timeout_ms : 0));
    // The daemon answers TIMEOUT itself; the extra wait only covers a daemon
    // that stopped answering altogether.
    int wait = timeout_ms > 0 ? timeout_ms + 2000 : -1;
    return request(req.get(), wait, on_data, on_other);
}

msg::json_ptr new_object() { return msg::json_ptr(json_object_new_object()); }

void put(json_object *o, const char *key, json_object *val) { json_object_object_add(o, key, val); }
void put(json_object *o, const char *key, const char *val) {
    json_object_object_add(o, key, json_object_new_string(val));
}
void put(json_object *o, const char *key, int64_t val) {
    json_object_object_add(o, key, json_object_new_int64(val));
}

// Only a JSON integer counts: "5" or 5.0 yields the fallback.
int64_t get_int(json_object *o, const char *key, int64_t fallback) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int))
        return fallback;
    return json_object_get_int64(v);
}

const char *get_string(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

}  // namespace simbus
