#include "mqtt/connection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <mosquitto.h>

#include "base/log.h"
#include "base/paths.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/counters.h"
#include "mqtt/callbacks.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/inbound.h"
#include "mqtt/link_check.h"

namespace {

// The connection's lines keep the names they have always been logged under,
// so that a log reads the same whichever build wrote it.
constexpr char client_owner[] = "mqtt_client_thread";
constexpr char connect_owner[] = "mqtt_main_loop";
constexpr char step_owner[] = "mqtt_conn_loop";

// Without a library client or its trust anchor the daemon cannot talk to any
// node; it ends so that the service manager restarts it.
[[noreturn]] void fatal_exit() {
    fflush(nullptr);
    _exit(1);
}

void configure(mqtt_client *c, mosquitto *m) {
    const mqtt_conn_data &d = *c->active_data;
    if (c->auth_mode == MQTT_AUTH_USER_SECRET)
        mosquitto_username_pw_set(m, d.user_name->c_str(), d.secret->c_str());
    // The CAP is reached by its DHCP address or by the controller name, which
    // its certificate cannot list; the certificate itself is still verified
    // against the mesh CA below.
    mosquitto_tls_insecure_set(m, true);
    std::string ca = sys_path(c->cafile);
    if (mqtt_check_file_exist(ca.c_str()) != 0) {
        VN_LOG_AS(LOG_ERR, client_owner, "Error: ca or cert not exist.");
        fatal_exit();
    }
    int rc = mosquitto_tls_set(m, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        VN_LOG_AS(LOG_ERR, client_owner, "Error: %d, load ca or cert failed.", rc);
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
}

// The socket, the housekeeping steps and the attempt's limit leave the loop;
// the pause is the caller's.
void unwatch(mqtt_client *c) {
    loop::fd_delete(&c->link.socket);
    c->link.socket.fd = -1;
    c->link.watched = 0;
    loop::timer_cancel(&c->link.housekeeping);
    loop::timer_cancel(&c->link.attempt_limit);
}

void step_done(mqtt_client *c, int rc);

// Follows the library's socket: a new one (each attempt opens its own) is
// watched for reading, and for writing while the library has data for it.
void watch_socket(mqtt_client *c) {
    mosquitto *m = c->mosq.get();
    const int fd = m ? mosquitto_socket(m) : -1;
    mqtt_link &l = c->link;
    if (fd != l.socket.fd) {
        loop::fd_delete(&l.socket);
        l.socket.fd = fd;
        l.watched = 0;
    }
    if (fd < 0)
        return;
    unsigned flags = loop::READ;
    if (mosquitto_want_write(m))
        flags |= loop::WRITE;
    if (flags != l.watched && loop::fd_add(&l.socket, flags) == 0)
        l.watched = flags;
}

void on_socket(loop::fd_watch *w, unsigned events) {
    mqtt_client *c = VN_CONTAINER_OF(w, mqtt_link, socket)->client;
    mosquitto *m = c->mosq.get();
    mqtt_inbound_read_pass();
    // A read step also carries the TLS handshake on, whichever way the
    // socket became ready.
    int rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && (events & loop::WRITE) && mosquitto_socket(m) >= 0)
        rc = mosquitto_loop_write(m, 1);
    // A socket the library closed is a lost connection, as its own loop
    // reports it.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m) < 0)
        rc = MOSQ_ERR_NO_CONN;
    step_done(c, rc);
}

// Keep-alive: the library pings the broker when the line has been quiet for
// the keep-alive, and ends a connection whose ping went unanswered.
void on_housekeeping(loop::timer *t) {
    mqtt_client *c = VN_CONTAINER_OF(t, mqtt_link, housekeeping)->client;
    step_done(c, mosquitto_loop_misc(c->mosq.get()));
}

// An attempt that the broker has not accepted within connect_limit (its
// SYNs or its handshake lost on a dead link) counts as failed, so that the
// next attempt sends a fresh SYN instead of waiting out the kernel's
// doubling retries.
void on_attempt_limit(loop::timer *t) {
    mqtt_client *c = VN_CONTAINER_OF(t, mqtt_link, attempt_limit)->client;
    if (c->connected)
        return;
    VN_LOG_AS(LOG_ERR, step_owner, "No answer from broker within %lld seconds",
              static_cast<long long>(c->connect_limit.count()));
    step_done(c, MOSQ_ERR_CONN_LOST);
}

// After a connect call: the new socket, its kernel checks and the loop
// records; a call that opened nothing shows up as a failed first step.
void attempt_started(mqtt_client *c, int rc) {
    if (rc == MOSQ_ERR_SUCCESS)
        mqtt_set_link_checks(mosquitto_socket(c->mosq.get()));
    c->link.disconnect_requested = false;
    watch_socket(c);
    if (c->link.socket.fd < 0) {
        step_done(c, MOSQ_ERR_NO_CONN);
        return;
    }
    loop::timer_set(&c->link.attempt_limit, static_cast<int>(c->connect_limit.count() * 1000));
    loop::timer_set(&c->link.housekeeping, c->loop_timeout);
}

void connect_broker(mqtt_client *c) {
    const mqtt_conn_data &d = *c->active_data;
    VN_LOG_AS(LOG_ERR, connect_owner, "Connecting to broker %s:%d", d.host->c_str(), d.port);
    // The broker tells the nodes apart by the address they connect from, so
    // the connection leaves from the node's own LAN address (what a router
    // picks by itself; nodes that share one host, as in the sim, need it).
    const char *bind_address = cfg.lan_ip[0] ? cfg.lan_ip : nullptr;
    int rc = mosquitto_connect_bind_async(c->mosq.get(), d.host->c_str(), d.port, c->keepalive, bind_address);
    if (rc == MOSQ_ERR_INVAL)
        VN_LOG_AS(LOG_ERR, connect_owner, "Unable to connect to broker due to invalid parameters");
    else if (rc == MOSQ_ERR_ERRNO)
        VN_LOG_AS(LOG_ERR, connect_owner, "Unable to connect to broker");
    else if (rc != MOSQ_ERR_SUCCESS)
        VN_LOG_AS(LOG_ERR, connect_owner, "Unable to connect to broker: %s", mosquitto_strerror(rc));
    attempt_started(c, rc);
}

// A new library client for a copy of the parameters, and its first attempt.
void begin_client(mqtt_client *c) {
    unwatch(c);
    loop::timer_cancel(&c->link.pause);
    c->reset_pending = 0;
    mqtt_conn_data_ptr copy = mqtt_conn_data_init();
    mqtt_conn_data_clone(copy.get(), c->conn_data.get());
    c->active_data = std::move(copy);
    const mqtt_conn_data &d = *c->active_data;
    c->mosq.reset();
    // Clean start: the broker keeps no session between connections.
    c->mosq.reset(mosquitto_new(d.client_id ? d.client_id->c_str() : nullptr, true, c));
    VN_LOG_AS(LOG_ERR, client_owner, "Starting MQTT client with ID: %s", d.client_id ? d.client_id->c_str() : "");
    if (!c->mosq) {
        VN_LOG_AS(LOG_ERR, client_owner, "Hit an fatal error");
        fatal_exit();
    }
    configure(c, c->mosq.get());
    connect_broker(c);
}

int pause_seconds(const mqtt_client *c) {
    int delay = c->reconnect_random > 0 ? rand() % c->reconnect_random : 0;
    if (delay <= 0)
        delay = 1;
    delay *= c->reconnect_delay;
    return delay > c->reconnect_delay_max ? c->reconnect_delay_max : delay;
}

bool same_text(const std::optional<std::string> &a, const std::optional<std::string> &b) {
    return a && b && *a == *b;
}

enum class data_check { same, changed };

// Reloads the parameters; a change means a new library client. Credentials
// that cannot be derived now leave the current ones. The port is fixed and
// not compared.
data_check mqtt_check_data_changed(mqtt_client *c) {
    mqtt_conn_data_ptr fresh = reload_mqtt_conn_data();
    if (!fresh)
        return data_check::same;
    const mqtt_conn_data *cur = c->conn_data.get();
    if (cur && same_text(fresh->client_id, cur->client_id) && same_text(fresh->user_name, cur->user_name) &&
        same_text(fresh->secret, cur->secret) && same_text(fresh->host, cur->host))
        return data_check::same;
    c->conn_data = std::move(fresh);
    c->reset_pending = 1;
    VN_LOG_AS(LOG_NOTICE, step_owner, "mqtt conn data changed, replace client->conn_data with new one.");
    return data_check::changed;
}

// The end of the pause: the same library client tries again, unless the
// parameters changed or a reset was asked for meanwhile.
void on_pause_end(loop::timer *t) {
    mqtt_client *c = VN_CONTAINER_OF(t, mqtt_link, pause)->client;
    if (c->status != MQTT_STATUS_RUNNING)
        return;
    mqtt_check_data_changed(c);
    if (c->reset_pending) {
        if (mqtt_conn_data_is_ready(c->conn_data.get(), c->auth_mode))
            begin_client(c);
        else
            c->mosq.reset();  // waits for ready data
        return;
    }
    const mqtt_conn_data &d = *c->active_data;
    VN_LOG_AS(LOG_ERR, step_owner, "Reconnecting to broker %s:%d with same config.", d.host->c_str(), d.port);
    attempt_started(c, mosquitto_reconnect_async(c->mosq.get()));
}

void connection_lost(mqtt_client *c, int rc) {
    unwatch(c);
    VN_LOG_AS(LOG_ERR, step_owner, "%s", rc == MOSQ_ERR_ERRNO ? "MOSQ_ERR_ERRNO" : mosquitto_strerror(rc));
    c->connected = 0;
    counter_connection(false);
    VN_LOG_AS(LOG_ERR, step_owner, "Connection to broker lost");
    int seconds = pause_seconds(c);
    VN_LOG_AS(LOG_ERR, step_owner, "Going to sleep for %d seconds", seconds);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause_length(std::chrono::seconds(seconds)));
    loop::timer_set(&c->link.pause, static_cast<int>(ms.count()));
}

// What follows every step of the library: a failed one (or a reset asked
// for) ends the connection; a failed one starts the pause; otherwise the
// housekeeping goes on and the socket is watched as the library now wants.
void step_done(mqtt_client *c, int rc) {
    c->last_rc = rc;
    if ((rc != MOSQ_ERR_SUCCESS || c->reset_pending) && !c->link.disconnect_requested) {
        mosquitto_disconnect(c->mosq.get());
        c->link.disconnect_requested = true;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_lost(c, rc);
        return;
    }
    if (!loop::timer_pending(&c->link.housekeeping))
        loop::timer_set(&c->link.housekeeping, c->loop_timeout);
    watch_socket(c);
}

}  // namespace

void mqtt_connection_data_ready(mqtt_client *c) {
    if (!c || c->status != MQTT_STATUS_RUNNING || loop::timer_pending(&c->link.pause))
        return;
    if (c->mosq) {
        mqtt_connection_reset(c);
        return;
    }
    if (!mqtt_conn_data_is_ready(c->conn_data.get(), c->auth_mode))
        return;
    c->link.socket.cb = on_socket;
    c->link.housekeeping.cb = on_housekeeping;
    c->link.pause.cb = on_pause_end;
    c->link.attempt_limit.cb = on_attempt_limit;
    begin_client(c);
}

void mqtt_connection_reset(mqtt_client *c) {
    // The next housekeeping step sees the reset; none runs during a pause,
    // whose end sees it.
    if (c && c->mosq && loop::timer_pending(&c->link.housekeeping))
        loop::timer_set(&c->link.housekeeping, 0);
}

void mqtt_connection_end(mqtt_client *c) {
    if (!c)
        return;
    unwatch(c);
    loop::timer_cancel(&c->link.pause);
    if (c->mosq && !c->link.disconnect_requested)
        mosquitto_disconnect(c->mosq.get());
    c->mosq.reset();
    c->link.disconnect_requested = false;
    mqtt_inbound_clear();
}

void mqtt_connection_update_interest(mqtt_client *c) {
    if (c && c->mosq && c->link.socket.fd >= 0)
        watch_socket(c);
}
