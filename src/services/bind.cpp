#include "services/bind.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "platform/bus.h"
#include "platform/uci.h"
#include "sync/description.h"
#include "sync/description_reconcile.h"
#include "ubus/reply.h"

ubus_timer bind_data;
bind_loop_timer bind_loop_data;

namespace {

constexpr char bind_script[] = "/sbin/bind_client.sh";
constexpr int bind_period_ms = 10000;
constexpr uint32_t bind_remote_limit_s = 10;
constexpr uint32_t bind_me_limit_s = 15;
constexpr int bind_loop_first_ms = 1;
constexpr int bind_loop_period_ms = 1500;
// The first description goes out after 1 ms and 79 pauses of 1.5 s follow, so the 80th leaves
// about 118.5 s after the start.
constexpr uint32_t bind_loop_count = 80;

// Read once, in start(), so it must be set before the feature starts; setting it later begins no
// loop.
unsigned char g_bind_loop = 0;

// The "bind_remote" scripts that run, by RE address: an RE gets no second
// one while its first runs.
struct remote_run {
    // Null marks a free row; otherwise the pointer is only compared, as the key by which
    // remote_done finds the row.
    const worker *w;
    char ip[16];
};
remote_run remote_runs[WORKER_COUNT];
// Where the next pass begins: after a pass that ran out of workers, at the RE
// that got none, so that the REs before it do not take the workers again.
int next_start = 0;

bool remote_running(const char *ip) {
    for (const remote_run &r : remote_runs)
        if (r.w && strcmp(r.ip, ip) == 0)
            return true;
    return false;
}

// Exit callback of a "bind_remote" worker, whatever the status: the worker is found from its
// embedded process, and its address leads to the row to empty. From then on a pass may start the
// script for this RE again.
void remote_done(loop::process *p, int status) {
    const worker *w = VN_CONTAINER_OF(p, worker, proc);
    for (remote_run &r : remote_runs)
        if (r.w == w)
            r = remote_run{};
    task_complete(p, status);
}

// There is a free row for every worker.
void note_remote(const worker *w, const char *ip) {
    for (remote_run &r : remote_runs) {
        if (!r.w) {
            r.w = w;
            copy_text(r.ip, ip);
            return;
        }
    }
}

// The description keys the pass reads, with the longest value each may pass on.
enum remote_key { R_BIND_STATUS, R_BIND_RECORD, R_SN, R_IP, R_HARDWARE, R_CHANNEL, R_VERSION, R_COUNT };
// Rows stand in the order of remote_key, which also indexes tb, remote_limits and remote_logs; a
// new key needs its entry at the same place in each.
constexpr msg::policy_entry remote_policy[R_COUNT] = {
    {"bind_status", msg::type::int32}, {"bind_record", msg::type::int32}, {"sn", msg::type::string},
    {"ip", msg::type::string},         {"hardware", msg::type::string},  {"channel", msg::type::string},
    {"version", msg::type::string},
};
constexpr size_t remote_limits[R_COUNT] = {0, 0, 63, 63, 63, 31, 19};
constexpr const char *remote_logs[R_COUNT] = {nullptr,        nullptr,          "clien sn:%s",
                                              "client ip:%s", "client hw:%s", "client channel:%s",
                                              "client version:%s"};

// The arguments of "bind_remote" for one RE: empty when it is bound under
// record or its description cannot give them (logged).
std::vector<std::string> remote_args(const hw_node &n, int record, const std::string &record_text) {
    VN_LOG_AS(LOG_DEBUG, "cap_all_remote_client_bind", "hw_node->description:%s", n.description);
    msg::json_ptr des = msg::parse(n.description);
    if (!des) {
        VN_LOG_AS(LOG_ERR, "cap_all_remote_client_bind", "description of %s does not parse, skipped", n.ip);
        return {};
    }
    json_object *tb[R_COUNT];
    msg::parse_policy(remote_policy, R_COUNT, des.get(), tb);
    if (!tb[R_BIND_STATUS] || !tb[R_BIND_RECORD]) {
        VN_LOG_AS(LOG_ERR, "cap_all_remote_client_bind", "description of %s has no bind_status or bind_record, skipped",
                  n.ip);
        return {};
    }
    const int status = json_object_get_int(tb[R_BIND_STATUS]);
    const int re_record = json_object_get_int(tb[R_BIND_RECORD]);
    // Both conditions must hold to leave an RE alone. With the CAP at record 4, an RE with status
    // 1 and record 4 is skipped, while status 1 with record 3, or status 0 with record 4, is bound
    // again.
    if (status != 0 && re_record == record) {
        VN_LOG_AS(LOG_DEBUG, "cap_all_remote_client_bind", "jump hw_node, as bind_status = %d bind_record = %d", status,
                  re_record);
        return {};
    }
    // The pointers belong to des and are valid only while it lives; the returned vector holds
    // copies.
    const char *value[R_COUNT] = {};
    for (int k = R_SN; k < R_COUNT; ++k) {
        if (!tb[k]) {
            VN_LOG_AS(LOG_ERR, "cap_all_remote_client_bind", "description of %s has no %s, skipped", n.ip,
                      remote_policy[k].name);
            return {};
        }
        value[k] = json_object_get_string(tb[k]);
        // A cut value would bind the RE under another identity.
        if (strlen(value[k]) > remote_limits[k]) {
            VN_LOG_AS(LOG_ERR, "cap_all_remote_client_bind", "%s of %s is longer than %zu, skipped",
                      remote_policy[k].name, n.ip, remote_limits[k]);
            return {};
        }
        VN_LOG_AS(LOG_DEBUG, "cap_all_remote_client_bind", remote_logs[k], value[k]);
    }
    // The command line has its own order, which is not that of remote_key: hardware, sn, version,
    // ip, record, channel.
    return {sys_path(bind_script), "bind_remote", value[R_HARDWARE], value[R_SN], value[R_VERSION],
            value[R_IP],           record_text,   value[R_CHANNEL]};
}

// The timer is set again only after the pass, so the 10 s count from the end of one pass to the
// start of the next.
void bind_cb(loop::timer *t) {
    cap_all_remote_client_bind();
    loop::timer_set(t, bind_period_ms);
}

void bind_loop_cb(loop::timer *t) {
    bind_loop_timer *b = VN_CONTAINER_OF(t, bind_loop_timer, timeout);
    mqtt_publish_des(b->client);
    if (b->countdown > 0)
        --b->countdown;
    if (b->countdown > 0)
        loop::timer_set(t, bind_loop_period_ms);
    else
        bind_loop_stop();  // drops b
}

// The fast descriptions end with the script whether it succeeded or not; the status only goes on
// to task_complete.
void bind_me_done(loop::process *p, int status) {
    bind_loop_stop();
    task_complete(p, status);
}

// Each option is committed on its own, status before record. The first failure ends the work with
// false, and the caller then leaves cfg as it was.
bool store_binding(uci::context &ctx, int status, int record) {
    const std::pair<const char *, int> values[] = {{"status", status}, {"record", record}};
    for (const auto &[option, value] : values) {
        if (ctx.set("bind", "info", option, std::to_string(value)) != 0 || ctx.commit("bind") != 0) {
            VN_LOG_AS(LOG_ERR, "vn_handle_bind_client", "bind.info.%s not stored: %s", option, ctx.error().c_str());
            return false;
        }
    }
    return true;
}

constexpr msg::policy_entry bind_policy[] = {{"record", msg::type::string},
                                             {"deviceID", msg::type::string},
                                             {"sign", msg::type::string},
                                             {"location", msg::type::string},
                                             {"server", msg::type::string}};

constexpr mqtt_method_row rows[] = {
    {"bind", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &m) { vn_handle_whc_client_bind(m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"bind", nullptr, 0, vn_handle_bind_client},
};

// A new RE is offered the binding at once, on a CAP whose feature runs.
bool binds_new_res = false;

void prepare(const feature_context &) { binds_new_res = cfg.is_whc_cap != 0; }

void on_new_re(const new_re_event &) {
    if (binds_new_res)
        cap_all_remote_client_bind();
}

void start(const feature_context &ctx) {
    autobind_loop_init(ctx.client);
    if (cfg.is_whc_re && bind_loop_is_enable())
        bind_loop_start(ctx.client);
}

void stop() {
    binds_new_res = false;
    timer_drop(bind_data);
    timer_drop(bind_loop_data);
}

}  // namespace

constexpr feature bind_feature{"bind", rows, bus_methods, prepare, start, stop, nullptr, on_new_re};

void bind_loop_enable() { g_bind_loop = 1; }
bool bind_loop_is_enable() { return g_bind_loop != 0; }

// The new record is one above the old, so going from 3 to 4 makes every RE that still describes
// record 3 differ at the next pass. cfg changes only after both options are stored. A failure is
// told in the reply, not in the return value, which is 0 either way.
int vn_handle_bind_client(const bus_call &call) {
    std::unique_ptr<uci::context> ctx;
    try {
        ctx = std::make_unique<uci::context>();
    } catch (const std::bad_alloc &) {
        VN_LOG(LOG_ERR, "uci_alloc_context failed");
    }
    const int status = 1;
    const int record = cfg.bind_record + 1;
    if (!ctx || !store_binding(*ctx, status, record)) {
        send_status_reply(call.conn, call.req, "ret", 1);
        return 0;
    }
    cfg.bind_status = status;
    cfg.bind_record = record;
    VN_LOG(LOG_ERR, " ==== now  bind_status:%d bind_record:%d", cfg.bind_status, cfg.bind_record);
    // Without a connection or request there is nobody to answer, but the binding stands.
    if (call.conn && call.req) {
        msg::json_ptr reply(json_object_new_object());
        if (reply) {
            json_object_object_add(reply.get(), "status", json_object_new_int(status));
            json_object_object_add(reply.get(), "record", json_object_new_int(record));
            bus::send_reply(call.conn, call.req, reply.get());
        }
    }
    return 0;
}

int cap_all_remote_client_bind() {
    char status[5] = "";
    char record[32] = "";
    uci_get_option("bind", "info", "status", status, sizeof status);
    uci_get_option("bind", "info", "record", record, sizeof record);
    if (strcmp(status, "0") == 0) {
        VN_LOG(LOG_DEBUG, "my bind_status is 0, jump bind client.\n");
        return BIND_PASS_DONE;
    }
    // The text is turned into a number and back, so that the comparison with the descriptions and
    // the script's argument use the same value.
    const int cap_record = atoi(record);
    const std::string record_text = std::to_string(cap_record);
    for (int k = 0; k < hw_node_max; ++k) {
        // Goes round the table once from next_start: with next_start 2 the slots are 2, 3 and so
        // on to the last, then 0 and 1. A pass that reaches the end leaves next_start where it
        // was.
        const int i = (next_start + k) % hw_node_max;
        const hw_node &n = hws[i];
        if (!n.used)
            continue;
        if (remote_running(n.ip)) {
            VN_LOG(LOG_DEBUG, "bind_remote for %s still runs", n.ip);
            continue;
        }
        // Built before a worker is asked for, so that an RE with nothing to do or an unusable
        // description takes none.
        std::vector<std::string> args = remote_args(n, cap_record, record_text);
        if (args.empty())
            continue;
        worker *w = worker_get();
        if (!w) {
            VN_LOG(LOG_ERR, "cap_all_remote_client_bind() call worker_get() error\n");
            next_start = i;
            return BIND_PASS_CUT_SHORT;
        }
        // Noted before the script starts, so that remote_done finds the row however soon it runs.
        note_remote(w, n.ip);
        worker_exec(w, args, bind_remote_limit_s, remote_done);
    }
    return BIND_PASS_DONE;
}

int autobind_loop_init(mqtt_client *client) {
    if (!cfg.is_whc_cap)
        return 0;
    ubus_timer *t = timer_make(bind_data, bind_cb);
    t->client = client;
    arm(t, bind_period_ms);
    return 0;
}

void vn_handle_whc_client_bind(const char *payload) {
    VN_LOG(LOG_DEBUG, " %s recv method bind !\n", __func__);
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    json_object *tb[std::size(bind_policy)];
    msg::parse_policy(bind_policy, std::size(bind_policy), obj.get(), tb);
    if (!tb[0] || !tb[1] || !tb[2]) {
        VN_LOG(LOG_DEBUG, "bind without record, deviceID or sign");
        return;
    }
    const char *device = json_object_get_string(tb[1]);
    const char *sign = json_object_get_string(tb[2]);
    VN_LOG(LOG_DEBUG, " get deviceID: %s !\n", device);
    VN_LOG(LOG_DEBUG, " get signature: %s !\n", sign);
    std::vector<std::string> args = {sys_path(bind_script), "bind_me", device, sign, json_object_get_string(tb[0])};
    // Location and server are passed on only as a pair, after the record; one without the other is
    // dropped and the script runs without both.
    if (tb[3] && tb[4]) {
        VN_LOG(LOG_DEBUG, " get location: %s, server: %s !\n", json_object_get_string(tb[3]),
               json_object_get_string(tb[4]));
        args.push_back(json_object_get_string(tb[3]));
        args.push_back(json_object_get_string(tb[4]));
    }
    if (!worker_start(args, bind_me_limit_s, bind_me_done)) {
        VN_LOG(LOG_ERR, "no worker for bind_me");
        return;
    }
    // Success here means that the script was started; its result comes later, in bind_me_done.
    VN_LOG(LOG_ERR, " [%s] resm: %s !\n", __func__, "success");
}

void bind_loop_start(mqtt_client *client) {
    config_alive();
    config_get_bind();
    if (cfg.bind_status != 0)
        return;
    bind_loop_timer *b = timer_make(bind_loop_data, bind_loop_cb);
    b->client = client;
    b->countdown = bind_loop_count;
    VN_LOG(LOG_NOTICE, "bind_loop start!\n");
    arm(b, bind_loop_first_ms);
}

void bind_loop_stop() {
    if (!timer_made(bind_loop_data))
        return;
    VN_LOG(LOG_NOTICE, "bind_loop stop!\n");
    timer_drop(bind_loop_data);
}
