/*
 * Records outgoing MQTT messages and the commands the worker pool starts, so sync tests can check
 * both sides without a broker. The hooks are free functions, so what they record sits in file
 * globals: constructing a publish_capture or calling record_workers() empties the matching lists
 * for the next test. Worker commands make progress only through a worker_env, whose
 * run_until_idle() drives the loop until the pool is free or the guard fires.
 */
#include "tests/unit/test_sync_support.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "base/msg.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/publish.h"
#include "platform/loop.h"
#include "tests/unit/test_loop_support.h"

namespace sync_test {

namespace {

std::vector<sent> g_outbox;
int g_rc = MOSQ_ERR_SUCCESS;

int capture(const char *topic, const char *payload, int len, int qos) {
    // The text is copied by its length, so it needs no terminator and outlives the caller's
    // buffer.
    g_outbox.push_back({topic, std::string(payload, static_cast<size_t>(len)), qos});
    return g_rc;
}

bool pool_idle() {
    for (size_t i = 0; wk && i < WORKER_COUNT; ++i)
        if (wk[i].in_use)
            return false;
    return true;
}

std::vector<std::vector<std::string>> g_worker_calls;
std::vector<uint32_t> g_worker_limits;

void record_worker(const worker &w) {
    std::vector<std::string> args;
    // A null argv is recorded as an empty vector, which keeps calls and limits at matching
    // indexes.
    for (char *const *a = w.argv; a && *a; ++a)
        args.push_back(*a);
    g_worker_calls.push_back(args);
    g_worker_limits.push_back(w.timeout);
}

}  // namespace

publish_capture::publish_capture() {
    g_outbox.clear();
    g_rc = MOSQ_ERR_SUCCESS;
    mqtt_publish_hook = capture;
    client_ = mqtt_init();
    client_->status = MQTT_STATUS_RUNNING;
    client_->connected = 1;
}

publish_capture::~publish_capture() {
    mqtt_publish_hook = nullptr;
    client_->status = MQTT_STATUS_IDLE;
    client_->connected = 0;
    mqtt_destroy(&client_);
}

const std::vector<sent> &publish_capture::outbox() const { return g_outbox; }
void publish_capture::clear() { g_outbox.clear(); }
void publish_capture::set_rc(int rc) { g_rc = rc; }

std::string publish_capture::only_payload(const std::string &method) const {
    EXPECT_EQ(g_outbox.size(), 1u);
    // EXPECT_EQ does not leave the function, so this second check keeps an empty outbox from being
    // indexed.
    if (g_outbox.size() != 1)
        return "";
    EXPECT_EQ(json_string_member(g_outbox[0].payload, "method"), method);
    return json_string_member(g_outbox[0].payload, "payload");
}

worker_env::worker_env() {
    loop::init();
    worker_init();
}

worker_env::~worker_env() {
    // Reverse of the constructor: the pool goes while the loop still exists.
    worker_done();
    loop::done();
}

bool worker_env::run_until_idle() {
    test::loop_guard guard(30000);
    test::poll_until idle(pool_idle);
    loop::run();
    return !guard.fired;
}

void record_workers() {
    g_worker_calls.clear();
    g_worker_limits.clear();
    worker_run_hook = record_worker;
}

const std::vector<std::vector<std::string>> &worker_calls() { return g_worker_calls; }
const std::vector<uint32_t> &worker_limits() { return g_worker_limits; }

std::string json_string_member(const std::string &text, const char *key) {
    msg::json_ptr o = msg::parse(text.c_str());
    json_object *v = nullptr;
    if (!o || !json_object_object_get_ex(o.get(), key, &v) || !json_object_is_type(v, json_type_string))
        return "";
    // The returned pointer belongs to the parsed object; the std::string copy is made before o
    // releases it.
    return json_object_get_string(v);
}

}  // namespace sync_test
