// Process lifecycle: options, termination signals, the application context.
#pragma once

#include <memory>

#include "mqtt/client.h"
#include "ubus/server.h"

struct app_context_t {
    mqtt_client_ptr mqtt;
    ubus_server_ptr ubus;
};
using app_context_ptr = std::unique_ptr<app_context_t>;

extern app_context_ptr app_context;
// 1 once termination is requested. Only the main thread reads or writes it:
// it runs the loop, which takes the termination signals.
extern int application_status;

// Applies the options in the order given; -1 after printing the usage.
int parse_options(int argc, char **argv);

app_context_ptr app_context_init();
// Runs the loop on the calling (main) thread until a termination signal:
// the bus object, the features and the broker connection.
void application_start(app_context_t *ctx);
// Stops the workers, the loop's service and the MQTT client, in this
// order, and frees the context.
void app_context_uninit(app_context_ptr &ctx);
void system_cleanup();
// Logs a termination signal and records the request (main thread, never in
// signal context).
void _handle_sig_interrupt(int sig);

// The daemon's whole life; returns the exit status.
int application_main(int argc, char **argv);
