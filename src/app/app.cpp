#include "app/app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "core/log.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/conn_data.h"

app_context_ptr app_context;
int application_status = 0;
std::mutex application_lock;
std::condition_variable application_condition;

namespace {

int system_cleaned = 0;
unsigned char g_bind_loop = 0;

// The signal handler only writes the signal number here; a relay thread
// reads it and does the logging and the wake-up outside signal context.
int sig_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
    int saved = errno;
    unsigned char s = static_cast<unsigned char>(sig);
    ssize_t ignored = write(sig_pipe[1], &s, 1);
    (void)ignored;
    errno = saved;
}

void signal_relay() {
    unsigned char s;
    for (;;) {
        ssize_t n = read(sig_pipe[0], &s, 1);
        if (n == 1)
            _handle_sig_interrupt(s);
        else if (n == 0 || errno != EINTR)
            return;
    }
}

int install_signal_handlers(std::thread &relay) {
    if (pipe2(sig_pipe, O_CLOEXEC) != 0)
        return -1;
    fcntl(sig_pipe[1], F_SETFL, O_NONBLOCK);
    relay = std::thread(signal_relay);
    struct sigaction sa = {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return 0;
}

void stop_signal_relay(std::thread &relay) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    close(sig_pipe[1]);
    if (relay.joinable())
        relay.join();
    close(sig_pipe[0]);
}

void usage(const char *prog) {
    fprintf(stderr, "Usage: %s [options]\n   -S:\t\tUse stderr instead of syslog for log messages\n", prog);
}

}  // namespace

void bind_loop_enable() { g_bind_loop = 1; }
bool bind_loop_is_enable() { return g_bind_loop != 0; }

int parse_options(int argc, char **argv) {
    opterr = 0;  // the usage text is our only complaint
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "Shbl:")) != -1) {
        VN_LOG(LOG_DEBUG, "get option:-%c", c);
        switch (c) {
        case 'S':
            log_mode_set(LOG_MODE_STDERR);
            break;
        case 'l':
            log_level_set(atoi(optarg));
            break;
        case 'b':
            bind_loop_enable();
            break;
        case 'h':
            break;
        default:
            usage(argv[0]);
            return -1;
        }
    }
    return 0;
}

void _handle_sig_interrupt(int sig) {
    VN_LOG(LOG_ERR, "exiting...., got sig: %d .\n", sig);
    std::lock_guard<std::mutex> lock(application_lock);
    application_status = 1;
    application_condition.notify_all();
}

app_context_ptr app_context_init() {
    auto ctx = std::make_unique<app_context_t>();
    worker_init();
    config_init();
    ctx->mqtt = mqtt_init();
    if (ctx->mqtt)
        ctx->mqtt->features = app_features();
    // May take long: the backhaul MAC is retried until it can be read.
    mqtt_set_conn_data(ctx->mqtt, load_mqtt_conn_data());
    ctx->ubus = create_ubus_server("/var/run/ubus.sock");
    return ctx;
}

void application_start(app_context_t *ctx) {
    mqtt_start(ctx->mqtt);
    start_ubus_server(ctx->ubus.get(), ctx->mqtt, app_features());
}

void app_context_uninit(app_context_ptr &ctx) {
    worker_done();
    if (!ctx)
        return;
    ubus_stop(ctx->ubus);
    mqtt_stop(ctx->mqtt);
    mqtt_destroy(&ctx->mqtt);
    ctx.reset();
}

void system_cleanup() {
    if (system_cleaned)
        return;
    system_cleaned = 1;
    app_context_uninit(app_context);
    mosquitto_lib_cleanup();
}

int application_main(int argc, char **argv) {
    if (parse_options(argc, argv) != 0)
        return 1;
    std::thread relay;
    if (install_signal_handlers(relay) != 0) {
        perror("signal pipe");
        return 1;
    }
    log_init();
    mosquitto_lib_init();

    app_context = app_context_init();
    if (!app_context) {
        VN_LOG(LOG_ERR, "failed to init app_context\n");
        return 1;
    }
    application_start(app_context.get());
    sleep(3);  // let both service threads settle before waiting

    {
        std::unique_lock<std::mutex> lock(application_lock);
        application_condition.wait(lock, [] { return application_status != 0; });
    }
    system_cleanup();
    stop_signal_relay(relay);
    return 0;
}
