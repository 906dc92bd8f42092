/*
 * Routes calls between clients of the bus from one epoll loop. A caller's frame reaches on_frame()
 * through on_readable(); start_call() records it under a new request id and sends an "invoke" to
 * the object's owner, whose "data" and "done" answers are matched by that id and go back under the
 * caller's own sequence number. Output waits in each peer's buffer until flush() can write it.
 * deadlines_ mirrors the calls in calls_ that have a time limit, so both must change together.
 * Peers are only marked by doom() while events are handled, and drop() removes them at the end of
 * the pass.
 */
#include "sim/bus/server.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/bus/client.h"

namespace simbus {

namespace {

// A client that lets this much output pile up is not reading: it is dropped
// rather than allowed to grow the daemon without bound.
constexpr size_t MAX_BACKLOG = 32u << 20;
constexpr size_t MAX_NAME = 255;

// json_object_is_type() accepts a null pointer as JSON null, so the check on o keeps a missing
// member from matching.
bool is_type(json_object *o, json_type t) { return o && json_object_is_type(o, t); }

// The result is borrowed from o. json-c stores JSON null as a null pointer, so "args":null looks
// the same as no args at all.
json_object *member(json_object *o, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

bool valid_name(const char *s) { return s && *s && strlen(s) <= MAX_NAME; }

// {method: {argument: type name}}
bool valid_methods(json_object *methods) {
    if (!is_type(methods, json_type_object))
        return false;
    // {"get":{"name":"string"}} passes, and so does an empty object; the type names themselves are
    // not checked.
    json_object_object_foreach(methods, name, sig) {
        if (!valid_name(name) || !is_type(sig, json_type_object))
            return false;
        json_object_object_foreach(sig, arg, type) {
            if (!*arg || !is_type(type, json_type_string))
                return false;
        }
    }
    return true;
}

}  // namespace

server::server(int listen_fd, int sig_fd) : listen_fd_(listen_fd), sig_fd_(sig_fd) {}

server::~server() {
    for (auto &kv : peers_)
        close(kv.second.fd);
    if (ep_ >= 0)
        close(ep_);
    close(listen_fd_);
    close(sig_fd_);
}

int server::run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0)
        return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTEN_KEY;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev) < 0)
        return -1;
    ev.data.u64 = SIGNAL_KEY;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, sig_fd_, &ev) < 0)
        return -1;
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(ep_, events, 64, next_wait());
        if (n < 0 && errno != EINTR)
            return -1;
        for (int i = 0; i < n; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == SIGNAL_KEY)
                return 0;
            if (key == LISTEN_KEY) {
                accept_all();
                continue;
            }
            if (events[i].events & EPOLLOUT)
                on_writable(key);
            // A hang-up or error is handled by reading: read() hands over any input left, then
            // returns 0 or fails, which dooms the peer.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                on_readable(key);
        }
        expire_calls();
        // Dropping a peer fails the open calls to its objects, and sending those statuses can doom
        // further peers, so the loop runs until the queue is empty.
        while (!doomed_.empty()) {
            uint64_t id = doomed_.back();
            doomed_.pop_back();
            drop(id);
        }
    }
}

void server::accept_all() {
    for (;;) {
        // The listening socket must be non-blocking, as this loop ends on EAGAIN; SOCK_NONBLOCK
        // applies only to the accepted descriptor.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fprintf(stderr, "ubusd: accept: %s\n", strerror(errno));
            return;
        }
        // Peer ids are not reused, unlike descriptors, so an event or call that names a removed
        // peer can't reach a newer one.
        uint64_t id = next_peer_++;
        peer &p = peers_[id];
        p.fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            peers_.erase(id);
        }
    }
}

void server::on_readable(uint64_t id) {
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.dead)
        return;
    peer &p = it->second;
    char buf[65536];
    // One read for each event: epoll reports the socket again while input remains, so a busy
    // client can't hold up the others.
    ssize_t n = read(p.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        doom(id, nullptr);  // the client went away
        return;
    }
    p.in.feed(buf, size_t(n));
    for (;;) {
        msg::json_ptr f;
        const char *why = nullptr;
        int got = p.in.next(&f, &why);
        if (got == 0)
            return;
        if (got < 0 || !on_frame(id, f.get(), &why)) {
            doom(id, why);
            return;
        }
        // Answering a frame can doom this very peer, for instance when its backlog overflows. p
        // itself is still valid, since drop() runs only after the events are handled.
        if (p.dead)
            return;
    }
}

void server::on_writable(uint64_t id) {
    auto it = peers_.find(id);
    if (it != peers_.end() && !it->second.dead)
        flush(id, it->second);
}

bool server::on_frame(uint64_t id, json_object *f, const char **why) {
    const char *op = get_string(f, "op");
    *why = "unknown operation";
    static const char *const known[] = {"call", "data", "done", "add", "list"};
    if (!op || std::none_of(std::begin(known), std::end(known), [op](const char *k) { return !strcmp(op, k); }))
        return false;
    bool owner_op = !strcmp(op, "data") || !strcmp(op, "done");
    // A missing, non-integer or negative id ends up below zero and breaks the protocol. Owners
    // answer by the daemon's request id, callers number their own requests.
    int64_t key = get_int(f, owner_op ? "req" : "seq", -1);
    if (key < 0) {
        *why = owner_op ? "answer without a request id" : "request without a sequence number";
        return false;
    }
    if (!strcmp(op, "call")) {
        start_call(id, key, f);
    } else if (!strcmp(op, "data")) {
        json_object *data = member(f, "data");
        if (!is_type(data, json_type_object)) {
            *why = "reply data is not a JSON object";
            return false;
        }
        owner_data(id, key, data);
    } else if (!strcmp(op, "done")) {
        owner_done(id, key, int(get_int(f, "status", OK)));
    } else if (!strcmp(op, "add")) {
        add_object(id, key, f);
    } else {
        list_objects(id, key, f);
    }
    return true;
}

void server::add_object(uint64_t id, int64_t seq, json_object *f) {
    const char *name = get_string(f, "object");
    json_object *methods = member(f, "methods");
    json_object *open = member(f, "open");
    // valid_name() comes before objects_.count(), which can't take a null name. A name already
    // registered is refused, whoever owns it.
    if (!valid_name(name) || !valid_methods(methods) || (open && !is_type(open, json_type_boolean)) ||
        objects_.count(name)) {
        send_status(id, seq, INVALID_ARGUMENT);
        return;
    }
    object &o = objects_[name];
    o.id = next_object_++;
    o.owner = id;
    o.methods.reset(json_object_get(methods));
    o.open = open && json_object_get_boolean(open);
    msg::json_ptr extra = new_object();
    put(extra.get(), "id", int64_t(o.id));
    send_status(id, seq, OK, extra.get());
}

void server::list_objects(uint64_t id, int64_t seq, json_object *f) {
    const char *pattern = get_string(f, "pattern");
    json_object *list = json_object_new_array();
    for (auto &kv : objects_) {
        if (pattern && fnmatch(pattern, kv.first.c_str(), 0) != 0)
            continue;
        json_object *o = json_object_new_object();
        put(o, "object", kv.first.c_str());
        put(o, "id", int64_t(kv.second.id));
        put(o, "methods", json_object_get(kv.second.methods.get()));
        json_object_array_add(list, o);
    }
    // No match is NOT_FOUND only when a pattern was given; listing an empty bus without one is OK.
    bool none = pattern && json_object_array_length(list) == 0;
    msg::json_ptr extra = new_object();
    put(extra.get(), "objects", list);
    send_status(id, seq, none ? NOT_FOUND : OK, extra.get());
}

void server::start_call(uint64_t id, int64_t seq, json_object *f) {
    const char *name = get_string(f, "object");
    const char *method = get_string(f, "method");
    json_object *args = member(f, "args");
    int64_t timeout = get_int(f, "timeout", 0);
    if (!name || !method || timeout < 0) {
        send_status(id, seq, INVALID_COMMAND);
        return;
    }
    if (args && !is_type(args, json_type_object)) {
        send_status(id, seq, INVALID_ARGUMENT);
        return;
    }
    auto obj = objects_.find(name);
    if (obj == objects_.end()) {
        send_status(id, seq, NOT_FOUND);
        return;
    }
    if (!obj->second.open && !member(obj->second.methods.get(), method)) {
        send_status(id, seq, METHOD_NOT_FOUND);
        return;
    }
    // The call is recorded before the invoke goes out: if the owner is already doomed, or sending
    // dooms it, drop() finds the call and answers the caller with NO_DATA.
    int64_t req = next_req_++;
    call &c = calls_[req];
    c.caller = id;
    c.seq = seq;
    c.owner = obj->second.owner;
    if (timeout > 0) {
        c.deadline = now_ms() + timeout;
        deadlines_.insert({c.deadline, req});
    }
    msg::json_ptr inv = new_object();
    put(inv.get(), "op", "invoke");
    put(inv.get(), "req", req);
    put(inv.get(), "object", name);
    put(inv.get(), "method", method);
    put(inv.get(), "args", args ? json_object_get(args) : json_object_new_object());
    send(c.owner, inv.get());
}

void server::owner_data(uint64_t id, int64_t req, json_object *data) {
    auto it = calls_.find(req);
    if (it == calls_.end() || it->second.owner != id)
        return;  // answered too late, or not this client's request
    msg::json_ptr out = new_object();
    put(out.get(), "op", "data");
    put(out.get(), "seq", it->second.seq);
    put(out.get(), "data", json_object_get(data));
    send(it->second.caller, out.get());
}

void server::owner_done(uint64_t id, int64_t req, int status) {
    auto it = calls_.find(req);
    if (it != calls_.end() && it->second.owner == id)
        finish_call(req, status);
}

void server::finish_call(uint64_t req, int status) {
    auto it = calls_.find(req);
    // req must be in calls_: the callers look it up there or take it from deadlines_. The call is
    // copied because erasing it frees the entry, and its deadline goes too, or expire_calls()
    // would later look up a call that no longer exists.
    call c = it->second;
    calls_.erase(it);
    if (c.deadline >= 0)
        deadlines_.erase({c.deadline, req});
    send_status(c.caller, c.seq, status);
}

void server::expire_calls() {
    int64_t now = now_ms();
    // Pairs sort by deadline and then request id, so the first is the earliest and two calls with
    // the same deadline stay distinct.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now)
        finish_call(deadlines_.begin()->second, TIMEOUT);
}

int server::next_wait() const {
    if (deadlines_.empty())
        return -1;
    int64_t left = deadlines_.begin()->first - now_ms();
    // Capped at a minute, which keeps the value within int: 250 ms left gives 250, 90000 gives
    // 60000, and waking early only computes the wait again.
    return left <= 0 ? 0 : left > 60000 ? 60000 : int(left);
}

void server::send_status(uint64_t id, int64_t seq, int status, json_object *extra) {
    msg::json_ptr f = new_object();
    put(f.get(), "op", "status");
    put(f.get(), "seq", seq);
    put(f.get(), "status", int64_t(status));
    if (extra) {
        // put() takes over a reference and extra keeps its own, hence the json_object_get().
        json_object_object_foreach(extra, k, v) put(f.get(), k, json_object_get(v));
    }
    send(id, f.get());
}

void server::send(uint64_t id, json_object *frame) {
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.dead)
        return;
    peer &p = it->second;
    p.out += encode(frame);
    if (p.out.size() > MAX_BACKLOG) {
        doom(id, "it does not read its replies");
        return;
    }
    flush(id, p);
}

void server::flush(uint64_t id, peer &p) {
    size_t off = 0;
    while (off < p.out.size()) {
        ssize_t n = ::send(p.fd, p.out.data() + off, p.out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            p.out.clear();
            doom(id, nullptr);  // the client went away
            return;
        }
    }
    p.out.erase(0, off);
    bool want = !p.out.empty();
    // EPOLLOUT is asked for only while bytes are left, since a writable socket would otherwise
    // wake the loop over and over.
    if (want != p.want_write) {
        p.want_write = want;
        watch(id, p);
    }
}

void server::watch(uint64_t id, peer &p) {
    epoll_event ev{};
    ev.events = p.want_write ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev);
}

void server::doom(uint64_t id, const char *why) {
    auto it = peers_.find(id);
    // The dead flag keeps an id from being queued twice and stops further reads and writes for the
    // peer.
    if (it == peers_.end() || it->second.dead)
        return;
    if (why)
        fprintf(stderr, "ubusd: dropping client %llu: %s\n", static_cast<unsigned long long>(id), why);
    it->second.dead = true;
    doomed_.push_back(id);
}

void server::drop(uint64_t id) {
    auto it = peers_.find(id);
    if (it == peers_.end())
        return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    peers_.erase(it);
    for (auto o = objects_.begin(); o != objects_.end();)
        o = o->second.owner == id ? objects_.erase(o) : std::next(o);
    // Calls waiting on this client's objects fail now rather than at their
    // time limit; calls it made itself are forgotten.
    std::vector<int64_t> orphaned, abandoned;
    // finish_call() erases from calls_, so the ids are collected first. A call to the client's own
    // object counts as orphaned, and send() discards its status because the peer is gone already.
    for (auto &kv : calls_) {
        if (kv.second.owner == id)
            orphaned.push_back(kv.first);
        else if (kv.second.caller == id)
            abandoned.push_back(kv.first);
    }
    for (int64_t req : orphaned)
        finish_call(req, NO_DATA);
    for (int64_t req : abandoned) {
        auto c = calls_.find(req);
        if (c->second.deadline >= 0)
            deadlines_.erase({c->second.deadline, req});
        calls_.erase(c);
    }
}

}  // namespace simbus
