// The bus daemon's state: clients, their objects and the calls in flight.
// Single-threaded: one epoll loop serves the listening socket, every client
// and the signals that end it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus/frame.h"

namespace simbus {

class server {
public:
    // Takes both descriptors. sig_fd is a signalfd: any signal ends run().
    server(int listen_fd, int sig_fd);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    int run();  // 0 after a signal, -1 when the loop itself fails

private:
    struct peer {
        int fd = -1;
        reader in{MAX_FRAME};
        std::string out;  // bytes not yet written
        bool want_write = false;
        bool dead = false;  // queued for dropping
    };
    struct object {
        uint32_t id = 0;
        uint64_t owner = 0;
        msg::json_ptr methods;  // method name -> {argument name: type name}
        bool open = false;      // the owner decides which methods exist
    };
    struct call {
        uint64_t caller = 0;
        int64_t seq = 0;
        uint64_t owner = 0;
        int64_t deadline = -1;
    };

    void accept_all();
    void on_readable(uint64_t id);
    void on_writable(uint64_t id);
    // false: the frame breaks the protocol and *why says how.
    bool on_frame(uint64_t id, json_object *f, const char **why);
    void add_object(uint64_t id, int64_t seq, json_object *f);
    void list_objects(uint64_t id, int64_t seq, json_object *f);
    void start_call(uint64_t id, int64_t seq, json_object *f);
    void owner_data(uint64_t id, int64_t req, json_object *data);
    void owner_done(uint64_t id, int64_t req, int status);
    void finish_call(uint64_t req, int status);
    void expire_calls();
    int next_wait() const;

    void send_status(uint64_t id, int64_t seq, int status, json_object *extra = nullptr);
    void send(uint64_t id, json_object *frame);
    void flush(uint64_t id, peer &p);
    void doom(uint64_t id, const char *why);
    void drop(uint64_t id);
    void watch(uint64_t id, peer &p);

    int ep_ = -1;
    int listen_fd_;
    int sig_fd_;
    uint64_t next_peer_ = FIRST_PEER;
    uint32_t next_object_ = 1;
    int64_t next_req_ = 1;
    std::map<uint64_t, peer> peers_;
    std::map<std::string, object> objects_;
    std::map<int64_t, call> calls_;
    std::set<std::pair<int64_t, int64_t>> deadlines_;  // (deadline, req)
    std::vector<uint64_t> doomed_;

    static constexpr uint64_t LISTEN_KEY = 0, SIGNAL_KEY = 1, FIRST_PEER = 2;
};

}  // namespace simbus
