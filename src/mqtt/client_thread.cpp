#include "mqtt/client_thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <mosquitto.h>

#include "config/config.h"
#include "core/clock.h"
#include "core/counters.h"
#include "base/log.h"
#include "base/paths.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/link_check.h"

namespace {

// Helpers that carry out steps of mqtt_client_thread() log under its name.
constexpr char log_owner[] = "mqtt_client_thread";

// The library's own reconnection back-off (used by its loop helpers).
constexpr unsigned lib_reconnect_delay = 1;
constexpr unsigned lib_reconnect_delay_max = 180;

// Without a library client or its trust anchor the daemon cannot talk to any
// node; it ends so that the service manager restarts it.
[[noreturn]] void fatal_exit() {
    fflush(nullptr);
    _exit(1);
}

bool is_stopping(mqtt_client *c) {
    std::lock_guard<std::mutex> lk(c->lock);
    return c->status == MQTT_STATUS_STOPPING;
}

// Waits until the parameters are ready and takes a copy of them; false when
// the thread is to end.
bool mqtt_conn_init(mqtt_client *c) {
    std::unique_lock<std::mutex> lk(c->lock);
    for (;;) {
        if (c->status != MQTT_STATUS_RUNNING)
            return false;
        if (mqtt_conn_data_is_ready(c->conn_data.get(), c->auth_mode))
            break;
        c->cond.wait(lk);
    }
    c->reset_pending = 0;
    mqtt_conn_data_ptr copy = mqtt_conn_data_init();
    mqtt_conn_data_clone(copy.get(), c->conn_data.get());
    c->active_data = std::move(copy);
    return true;
}

void configure(mqtt_client *c, mosquitto *m) {
    const mqtt_conn_data &d = *c->active_data;
    // Other threads publish through the same library client.
    mosquitto_threaded_set(m, true);
    if (c->auth_mode == MQTT_AUTH_USER_SECRET)
        mosquitto_username_pw_set(m, d.user_name->c_str(), d.secret->c_str());
    // The CAP is reached by its DHCP address or by the controller name, which
    // its certificate cannot list; the certificate itself is still verified
    // against the mesh CA below.
    mosquitto_tls_insecure_set(m, true);
    std::string ca = sys_path(c->cafile);
    if (mqtt_check_file_exist(ca.c_str()) != 0) {
        VN_LOG_AS(LOG_ERR, log_owner, "Error: ca or cert not exist.");
        fatal_exit();
    }
    int rc = mosquitto_tls_set(m, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        VN_LOG_AS(LOG_ERR, log_owner, "Error: %d, load ca or cert failed.", rc);
        fatal_exit();
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, c->protocol_version);
    mosquitto_message_retry_set(m, static_cast<unsigned>(c->message_retry));
    mosquitto_connect_callback_set(m, mqtt_conn_on_connect);
    mosquitto_disconnect_callback_set(m, mqtt_conn_on_disconnect);
    mosquitto_log_callback_set(m, mqtt_conn_on_log);
    mosquitto_message_callback_set(m, mqtt_conn_on_message);
    mosquitto_publish_callback_set(m, mqtt_conn_on_publish);
    mosquitto_subscribe_callback_set(m, mqtt_conn_on_subscribe);
    mosquitto_unsubscribe_callback_set(m, mqtt_conn_on_unsubscribe);
    mosquitto_reconnect_delay_set(m, lib_reconnect_delay, lib_reconnect_delay_max, true);
}

// Replaces the library client with a new one for active_data. Publishers
// see no client in between. mosq_lock is not held around the set-up calls:
// they take the library's callback lock, which a callback that publishes
// already holds when it takes mosq_lock.
void create_library_client(mqtt_client *c) {
    const mqtt_conn_data &d = *c->active_data;
    mosquitto_ptr old;
    {
        std::lock_guard<std::mutex> pub(c->mosq_lock);
        old = std::move(c->mosq);
    }
    old.reset();
    // Clean start: the broker keeps no session between connections.
    mosquitto_ptr fresh(mosquitto_new(d.client_id ? d.client_id->c_str() : nullptr, true, c));
    VN_LOG_AS(LOG_ERR, log_owner, "Starting MQTT client with ID: %s",
              d.client_id ? d.client_id->c_str() : "");
    if (!fresh) {
        VN_LOG_AS(LOG_ERR, log_owner, "Hit an fatal error");
        fatal_exit();
    }
    configure(c, fresh.get());
    std::lock_guard<std::mutex> pub(c->mosq_lock);
    c->mosq = std::move(fresh);
}

// Starts a connection without waiting for it: the loop completes it, and
// gives it up after the client's connect_limit (see connect_overdue).
int start_connect(mqtt_client *c, int rc) {
    if (rc == MOSQ_ERR_SUCCESS)
        mqtt_set_link_checks(mosquitto_socket(c->mosq.get()));
    return rc;
}

// A failed connect shows up as an error of the first loop step.
void mqtt_main_loop(mqtt_client *c) {
    const mqtt_conn_data &d = *c->active_data;
    VN_LOG(LOG_ERR, "Connecting to broker %s:%d", d.host->c_str(), d.port);
    // The broker tells the nodes apart by the address they connect from, so
    // the connection leaves from the node's own LAN address (what a router
    // picks by itself; nodes that share one host, as in the sim, need it).
    const char *bind_address = cfg.lan_ip[0] ? cfg.lan_ip : nullptr;
    int rc = start_connect(
        c, mosquitto_connect_bind_async(c->mosq.get(), d.host->c_str(), d.port, c->keepalive, bind_address));
    if (rc == MOSQ_ERR_INVAL)
        VN_LOG(LOG_ERR, "Unable to connect to broker due to invalid parameters");
    else if (rc == MOSQ_ERR_ERRNO)
        VN_LOG(LOG_ERR, "Unable to connect to broker");
    else if (rc != MOSQ_ERR_SUCCESS)
        VN_LOG(LOG_ERR, "Unable to connect to broker: %s", mosquitto_strerror(rc));
}

int pause_seconds(const mqtt_client *c) {
    int delay = c->reconnect_random > 0 ? rand() % c->reconnect_random : 0;
    if (delay <= 0)
        delay = 1;
    delay *= c->reconnect_delay;
    return delay > c->reconnect_delay_max ? c->reconnect_delay_max : delay;
}

// False when the thread is to stop.
bool pause(mqtt_client *c, int seconds) {
    std::unique_lock<std::mutex> lk(c->lock);
    if (c->status == MQTT_STATUS_STOPPING)
        return false;
    c->cond.wait_for(lk, pause_length(std::chrono::seconds(seconds)),
                     [c] { return c->status == MQTT_STATUS_STOPPING; });
    return c->status != MQTT_STATUS_STOPPING;
}

bool same_text(const std::optional<std::string> &a, const std::optional<std::string> &b) {
    return a && b && *a == *b;
}

enum class data_check { same, changed };

// Reloads the parameters; a change (or a reload that gives nothing) means a
// new library client. The port is fixed and not compared.
data_check mqtt_check_data_changed(mqtt_client *c) {
    mqtt_conn_data_ptr fresh = load_mqtt_conn_data();
    if (!fresh)
        return data_check::changed;
    {
        std::lock_guard<std::mutex> lk(c->lock);
        const mqtt_conn_data *cur = c->conn_data.get();
        if (cur && same_text(fresh->client_id, cur->client_id) && same_text(fresh->user_name, cur->user_name) &&
            same_text(fresh->secret, cur->secret) && same_text(fresh->host, cur->host))
            return data_check::same;
    }
    mqtt_set_conn_data(c, std::move(fresh));
    VN_LOG(LOG_NOTICE, "mqtt conn data changed, replace client->conn_data with new one.");
    return data_check::changed;
}

// An attempt that the broker has not accepted within connect_limit
// (its SYNs or its handshake lost on a dead link) counts as failed.
bool connect_overdue(mqtt_client *c, std::chrono::steady_clock::time_point started) {
    {
        std::lock_guard<std::mutex> lk(c->lock);
        if (c->connected)
            return false;
    }
    return std::chrono::steady_clock::now() - started > c->connect_limit;
}

// Runs the network loop of one library client; returns when a new one is
// needed or the thread is to stop.
void mqtt_conn_loop(mqtt_client *c) {
    mosquitto *m = c->mosq.get();
    bool disconnect_requested = false;
    auto attempt_started = std::chrono::steady_clock::now();
    for (;;) {
        int rc = mosquitto_loop(m, c->loop_timeout, 1);
        if (rc == MOSQ_ERR_SUCCESS && connect_overdue(c, attempt_started)) {
            VN_LOG(LOG_ERR, "No answer from broker within %lld seconds",
                   static_cast<long long>(c->connect_limit.count()));
            rc = MOSQ_ERR_CONN_LOST;
        }
        int reset;
        {
            std::lock_guard<std::mutex> lk(c->lock);
            c->last_rc = rc;
            reset = c->reset_pending;
        }
        if ((rc != MOSQ_ERR_SUCCESS || reset) && !disconnect_requested) {
            mosquitto_disconnect(m);
            disconnect_requested = true;
        }
        if (is_stopping(c))
            return;
        if (rc == MOSQ_ERR_SUCCESS)
            continue;
        VN_LOG(LOG_ERR, "%s", rc == MOSQ_ERR_ERRNO ? "MOSQ_ERR_ERRNO" : mosquitto_strerror(rc));
        {
            std::lock_guard<std::mutex> lk(c->lock);
            c->connected = 0;
        }
        counter_connection(false);
        VN_LOG(LOG_ERR, "Connection to broker lost");
        int seconds = pause_seconds(c);
        VN_LOG(LOG_ERR, "Going to sleep for %d seconds", seconds);
        if (!pause(c, seconds))
            return;
        if (mqtt_check_data_changed(c) == data_check::changed)
            return;
        {
            std::lock_guard<std::mutex> lk(c->lock);
            if (c->reset_pending)
                return;
        }
        const mqtt_conn_data &d = *c->active_data;
        VN_LOG(LOG_ERR, "Reconnecting to broker %s:%d with same config.", d.host->c_str(), d.port);
        start_connect(c, mosquitto_reconnect_async(m));
        attempt_started = std::chrono::steady_clock::now();
        // A disconnect request ends one connection; a reset asked for on the
        // new one must still end it.
        disconnect_requested = false;
    }
}

}  // namespace

void mqtt_client_thread(mqtt_client *client) {
    while (mqtt_conn_init(client)) {
        create_library_client(client);
        mqtt_main_loop(client);
        mqtt_conn_loop(client);
    }
    std::lock_guard<std::mutex> lk(client->lock);
    client->connected = 0;
}
