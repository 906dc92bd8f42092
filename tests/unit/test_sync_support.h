// Shared by the sync tests: outbound messages at the publish seam, and a
// loop with the worker pool for the RE side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "tests/unit/support/sysroot.h"

namespace sync_test {

struct sent {
    std::string topic, payload;
    int qos;
};

// A client that counts as running and connected while every message goes to
// outbox; rc is what the seam answers (0: accepted).
class publish_capture {
public:
    publish_capture();
    ~publish_capture();
    publish_capture(const publish_capture &) = delete;
    publish_capture &operator=(const publish_capture &) = delete;

    mqtt_client *client() const { return client_.get(); }
    const std::vector<sent> &outbox() const;
    void clear();
    void set_rc(int rc);
    // The payload member of the only message sent, "" (and a failure) otherwise.
    std::string only_payload(const std::string &method) const;

private:
    mqtt_client_ptr client_;
};

// The event loop and the worker pool on this thread.
class worker_env {
public:
    worker_env();
    ~worker_env();
    worker_env(const worker_env &) = delete;
    worker_env &operator=(const worker_env &) = delete;
    // Runs the loop until no worker is in use (bounded); false on the bound.
    bool run_until_idle();
};

// Records the argument vector of every command the worker pool starts from
// here on (the commands still run).
void record_workers();
// What the pool started since record_workers(), in order, and the time
// limit (seconds) of each.
const std::vector<std::vector<std::string>> &worker_calls();
const std::vector<uint32_t> &worker_limits();

// The JSON string member key of text, or "" when it is absent.
std::string json_string_member(const std::string &text, const char *key);

}  // namespace sync_test
