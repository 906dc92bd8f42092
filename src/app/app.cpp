#include "app/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mosquitto.h>

#include "app/features.h"
#include "app/instance_lock.h"
#include "base/fd.h"
#include "config/config.h"
#include "base/log.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/conn_data.h"
#include "mqtt/feature_hub.h"
#include "platform/loop.h"
#include "services/bind.h"

app_context_ptr app_context;
int application_status = 0;

namespace {

int system_cleaned = 0;

// Blocked from the start: the loop reads them from a signal descriptor (or,
// when no loop runs, the main thread waits for them), outside signal
// context.
sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Logs a signal that came while the main thread was busy (one line per
// signal the kernel kept).
void take_pending_signals() {
    const sigset_t set = termination_signals();
    const timespec now = {0, 0};
    int sig;
    while ((sig = sigtimedwait(&set, nullptr, &now)) > 0)
        _handle_sig_interrupt(sig);
}

void wait_for_termination() {
    const sigset_t set = termination_signals();
    while (application_status == 0) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            _handle_sig_interrupt(sig);
    }
    take_pending_signals();
}

// The termination signals as the loop sees them: the workers are ended
// while the loop still reaps them, then the loop is cancelled.
void on_signal(loop::fd_watch *w, unsigned) {
    signalfd_siginfo info;
    while (read(w->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        _handle_sig_interrupt(static_cast<int>(info.ssi_signo));
    if (application_status == 0)
        return;
    worker_done();
    loop::cancel();
}

void usage(const char *prog) {
    fprintf(stderr, "Usage: %s [options]\n   -S:\t\tUse stderr instead of syslog for log messages\n", prog);
}

// A large message's buffers go back to the system once it is handled. With
// glibc's moving threshold, a block freed once raises it, and later blocks of
// that size would stay in the heap for good (musl returns them anyway).
void keep_large_blocks_returnable() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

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
    application_status = 1;
}

app_context_ptr app_context_init() {
    auto ctx = std::make_unique<app_context_t>();
    feature_hub_set(app_features());
    worker_init();
    config_init();
    ctx->mqtt = mqtt_init();
    if (ctx->mqtt)
        ctx->mqtt->features = app_features();
    // May take long: the backhaul MAC is retried until it can be read.
    mqtt_set_conn_data(ctx->mqtt.get(), load_mqtt_conn_data());
    ctx->ubus = create_ubus_server(bus::default_socket);
    return ctx;
}

void application_start(app_context_t *ctx) {
    const sigset_t set = termination_signals();
    fd_owner signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    loop::fd_watch signal_watch{signals.fd, on_signal, {}};
    if (loop::init() != 0 || signals.fd < 0 || loop::fd_add(&signal_watch, loop::READ) != 0) {
        VN_LOG(LOG_ERR, "Unable to watch the termination signals on the loop\n");
        loop::fd_delete(&signal_watch);
        wait_for_termination();
        return;
    }
    // The connection starts once the loop runs, after the features' first
    // steps: an attempt's time limit counts from then.
    mqtt_client *client = ctx->mqtt.get();
    loop::post([client] { mqtt_start(client); });
    const int result = run_ubus_server(ctx->ubus.get(), client, app_features());
    if (result == UBUS_START_NO_SERVER || result == UBUS_START_NO_LOOP) {
        loop::fd_delete(&signal_watch);
        wait_for_termination();
    }
}

void app_context_uninit(app_context_ptr &ctx) {
    // The pool belongs to the loop: a running one (a test's) releases it
    // before it ends; the daemon's has done so on the signal.
    if (!loop::try_post([] { worker_done(); }))
        worker_done();
    if (!ctx)
        return;
    ubus_stop(ctx->ubus);
    mqtt_stop(ctx->mqtt.get());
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
    if (!instance_lock_take())
        return 1;
    keep_large_blocks_returnable();
    const sigset_t signals = termination_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    log_init();
    mosquitto_lib_init();

    app_context = app_context_init();
    if (!app_context) {
        VN_LOG(LOG_ERR, "failed to init app_context\n");
        return 1;
    }
    application_start(app_context.get());
    system_cleanup();
    take_pending_signals();
    return 0;
}
