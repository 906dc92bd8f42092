#include "mesh/re_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <string>

#include "config/config.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mesh/common.h"
#include "mesh/node_add.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "topo/topo_answer.h"
#include "ubus/reply.h"

re_status_entry g_re_status_list[re_status_list_size];
ubus_timer re_mesh_status_check_data;

namespace {

// Indexed by re_join_status, so the order must follow the enum. The same words go into the status
// files and are compared again in mesh_conn_fail_statpoints.
constexpr const char *status_names[] = {"idle", "init", "connected", "syncd", "success", "failed"};
constexpr char zero_mac[] = "00:00:00:00:00:00";
constexpr int check_period_ms = 30000;
// An entry is given up at the first check that finds it older than this. With 30 s between checks
// that happens at an age of 161 to about 190 s.
constexpr uint64_t join_timeout_s = 160;

constexpr msg::policy_entry status_policy[] = {
    {"mac", msg::type::string},
    {"status", msg::type::int32},
};
// Positions in the tb array that parse_policy fills, in the order of status_policy. The assertion
// catches a row added without an index, but not two rows that were swapped.
enum { K_MAC, K_STATUS, K_COUNT };
static_assert(std::size(status_policy) == K_COUNT);

// Test seam (workstation build only): with VN_TEST_JOIN_TIME_DIVISOR=N in the
// environment the check runs N times as often and gives an RE up N times as
// early, so that the end-to-end tests see a time-out without waiting minutes.
uint64_t time_divisor() {
#ifdef VN_TEST_SEAMS
    static const uint64_t d = [] {
        const char *v = getenv("VN_TEST_JOIN_TIME_DIVISOR");
        long n = v ? strtol(v, nullptr, 10) : 1;
        return n >= 1 && n <= 160 ? uint64_t(n) : uint64_t(1);
    }();
    return d;
#else
    return 1;
#endif
}

// The join clock: wall-clock steps (the first time sync after boot) must
// neither end a join at once nor keep it forever.
uint64_t now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec);
}

// key must already have the form mesh_mac_key produces; a text that mesh_mac_key refuses matches
// nothing.
bool same_mac(const char *a, const std::string &key) {
    std::string k;
    return mesh_mac_key(a, &k) && k == key;
}

// Without the all-zero test, entries with such an obssid would share one status file and overwrite
// each other's state.
bool obssid_applies(const char *obssid) { return *obssid && strcmp(obssid, zero_mac) != 0; }

// Takes the normalised key, not the MAC as written, so that different spellings of one address
// lead to the same file.
std::string status_file(const std::string &key) { return sys_path("/var/" + key + "-status"); }

// One status file; false (logged) when it cannot be written.
bool write_status(const char *mac, const char *name) {
    std::string key;
    if (!mesh_mac_key(mac, &key))
        return false;
    if (replace_file(AT_FDCWD, status_file(key), name, strlen(name), 0644) != 0) {
        VN_LOG_AS(LOG_ERR, "mesh_status_change", "mesh status change failed for %s\n", key.c_str());
        return false;
    }
    VN_LOG_AS(LOG_NOTICE, "mesh_status_change", "RE[%s] mesh status changed to %s\n", key.c_str(), name);
    return true;
}

// "del_node" for mac on the CAP, then the same on every RE; on success the
// entry found again by key leaves the table (with final_status when that is
// not negative). 0, or -1 when the discovery daemon did not accept it.
int finish_join(mqtt_client *client, const char *mac, const std::string &key, int final_status) {
    // The daemon comes first: when it does not accept the removal, the entry stays in use and the
    // REs are not told, so a later report or check can try again.
    if (mesh_discovery_del_node(mac) != 0)
        return -1;
    if (re_status_entry *e = re_status_check_get(key.c_str())) {
        e->in_use = 0;
        if (final_status >= 0)
            e->status = uint8_t(final_status);
    }
    // The return value speaks for the daemon alone; the join counts as ended even when this
    // message cannot be sent.
    mqtt_publish_delnode_request(client, mac);
    return 0;
}

// The check's removals, one per turn of the loop: each "del_node" may take
// its whole time limit, and the loop serves everything else in between.
struct pending_removal {
    char mac[18];
    uint64_t since;  // of the entry that was due; a re-added entry is not removed
};
// First in, first out: index 0 is the next one to remove, and the first removal_count elements are
// valid.
pending_removal removals[re_status_list_size];
size_t removal_count = 0;

void remove_next(loop::timer *t);
loop::timer removal_timer{remove_next, {}};

void queue_removal(const re_status_entry &e) {
    // An entry stays in use until its removal has run, so the next check can find it due again; it
    // must not be queued twice.
    for (size_t i = 0; i < removal_count; ++i)
        if (strcmp(removals[i].mac, e.mac) == 0)
            return;
    // Nothing is lost here: the entry is still in the table and the next check finds it due again.
    if (removal_count == std::size(removals))
        return;
    copy_text(removals[removal_count].mac, e.mac);
    removals[removal_count].since = e.since;
    ++removal_count;
}

void remove_next(loop::timer *t) {
    if (removal_count == 0)
        return;
    const pending_removal item = removals[0];
    memmove(removals, removals + 1, (removal_count - 1) * sizeof removals[0]);
    --removal_count;
    std::string key;
    re_status_entry *e = re_status_check_get(item.mac);
    if (e && e->since == item.since && mesh_mac_key(item.mac, &key)) {
        mqtt_client *client = re_mesh_status_check_data.client;
        finish_join(client, item.mac, key, -1);
    }
    if (removal_count > 0)
        loop::timer_set(t, 0);
}

// What the check does with one entry; true when the join has ended.
bool check_entry(const re_status_entry &c, uint64_t now) {
    // An entry can still be in use with this status when the daemon did not accept its removal at
    // the time of the report. The file is written again and the removal retried. RE_STATUS_FAILED
    // has no such short cut and runs into the time limit below.
    if (c.status == RE_STATUS_SUCCESS) {
        mesh_status_change(&c, "success");
        VN_LOG_AS(LOG_NOTICE, "whc_re_mesh_status_check_cb", "re %s status changed to success\n", c.mac);
        return true;
    }
    char a[12] = "", b[12] = "";
    // The file of obssid is consulted only when that of mac cannot be read. Both buffers start
    // empty, so the one that was not read cannot pass for a success.
    const bool have_a = mesh_status_get(c.mac, a, sizeof a) != nullptr;
    const bool have_b = !have_a && obssid_applies(c.obssid) && mesh_status_get(c.obssid, b, sizeof b);
    // With neither file there is no state left to follow: the join counts as ended, and no status
    // is written for it.
    if (!have_a && !have_b) {
        VN_LOG_AS(LOG_ERR, "whc_re_mesh_status_check_cb", "status file for %s not exist!\n", c.mac);
        return true;
    }
    if (mesh_status_is_success(a) || mesh_status_is_success(b)) {
        VN_LOG_AS(LOG_NOTICE, "whc_re_mesh_status_check_cb", "re %s status has be changed to success\n", c.mac);
        return true;
    }
    // Both times come from the monotonic clock and since was taken earlier, so the unsigned
    // difference does not wrap. With since 100, the entry is kept at 260 and given up at 261.
    if (now - c.since <= join_timeout_s / time_divisor())
        return false;
    char last[12] = "";
    // Must be read before "failed" overwrites it. If the entry comes round again because its
    // removal did not succeed, the text is "failed", which names no stage, so the statistics line
    // is not repeated.
    mesh_status_get(c.mac, last, sizeof last);
    mesh_conn_fail_statpoints(last);
    mesh_status_change(&c, "failed");
    VN_LOG_AS(LOG_NOTICE, "whc_re_mesh_status_check_cb", "re %s timeout, changed status to failed\n", c.mac);
    return true;
}

}  // namespace

const char *re_status2str(int code) {
    // The fallback is the text "null", not a null pointer, so mesh_status_change accepts it: a
    // reported code 9 puts the word null into the status files.
    return code >= 0 && code < int(std::size(status_names)) ? status_names[code] : "null";
}

re_status_entry *re_status_check_get(const char *mac) {
    std::string key;
    if (!mesh_mac_key(mac, &key))
        return nullptr;
    // Points into the table. The slot can be reused once the join has ended, so callers copy the
    // entry before they call finish_join. The lowest slot wins, even if it matches by obssid and a
    // later one by mac.
    for (re_status_entry &e : g_re_status_list)
        if (e.in_use && (same_mac(e.mac, key) || same_mac(e.obssid, key)))
            return &e;
    return nullptr;
}

int re_status_check_add(const char *mac, const char *obssid, uint8_t status) {
    std::string key, obssid_key;
    if (!mesh_mac_key(mac, &key) || (obssid && !mesh_mac_key(obssid, &obssid_key)))
        return -1;
    re_status_entry *slot = nullptr;
    for (re_status_entry &e : g_re_status_list) {
        // An RE added again under its other address keeps its slot: with A stored as mac, adding B
        // with obssid A turns that entry into mac B, obssid A.
        if (e.in_use && (same_mac(e.mac, key) || (obssid && same_mac(e.mac, obssid_key)))) {
            slot = &e;
            break;
        }
    }
    // Free slots are taken from the end: in an empty table the first RE gets slot 31 and the
    // second slot 30.
    for (int i = re_status_list_size - 1; !slot && i >= 0; --i)
        if (!g_re_status_list[i].in_use)
            slot = &g_re_status_list[i];
    if (!slot)
        return -1;
    slot->in_use = 1;
    slot->status = status;
    // Restarts the time limit for an entry that was already there, and also voids a removal still
    // queued for it, because remove_next compares since.
    slot->since = now_s();
    std::string upper(mac), upper_obssid(obssid ? obssid : "");
    for (std::string *s : {&upper, &upper_obssid})
        for (char &ch : *s)
            ch = char(toupper(static_cast<unsigned char>(ch)));
    copy_text(slot->mac, upper);
    copy_text(slot->obssid, upper_obssid);
    return 0;
}

int mesh_status_change(const re_status_entry *entry, const char *name) {
    if (!entry || !name || !*name)
        return -1;
    // The second file is written even when the first one failed. The status in the table is not
    // touched; that is left to the callers.
    int rc = write_status(entry->mac, name) ? 0 : -1;
    if (obssid_applies(entry->obssid) && !write_status(entry->obssid, name))
        rc = -1;
    return rc;
}

char *mesh_status_get(const char *mac, char *buf, size_t size) {
    std::string key;
    if (!buf || size == 0 || !mesh_mac_key(mac, &key))
        return nullptr;
    // From here on buf holds a valid text even if the file cannot be opened. After a refused mac
    // it is unchanged, which is why callers start with an empty buffer.
    memset(buf, 0, size);
    const std::string path = status_file(key);
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        VN_LOG(LOG_ERR, "open %s failed: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    size_t n = fread(buf, 1, size - 1, f);
    buf[n] = '\0';
    fclose(f);
    return buf;
}

bool mesh_status_is_success(const char *text) {
    return text && (strcmp(text, "success") == 0 || strcmp(text, "success\n") == 0);
}

void mesh_conn_fail_statpoints(const char *last_status) {
    struct stage {
        const char *status, *reason;
    };
    // The reason names the step after the last one reached: a join that stopped at "init" gives
    // "mesh.re.conn.fail=CONNECT_FAILED:1".
    static constexpr stage stages[] = {
        {"idle", "INIT_FAILED"},
        {"init", "CONNECT_FAILED"},
        {"connected", "SYNC_FAILED"},
        {"syncd", "UNSPEC_FAILED"},
    };
    if (!last_status)
        return;
    const char *reason = nullptr;
    for (const stage &s : stages)
        if (strcmp(s.status, last_status) == 0)
            reason = s.reason;
    if (!reason)
        return;
    char line[64];
    snprintf(line, sizeof line, "%s=%s:%d", "mesh.re.conn.fail", reason, 1);
    printf("%s\n", line);
    // Standard output is usually block-buffered when it is not a terminal; the flush sends the
    // line out now.
    fflush(stdout);
    // argv needs writable char pointers, so the arguments live in local strings until the call
    // returns. The "--" keeps the line from being read as an option.
    std::string prog = "logger", prio_opt = "-p", prio = "local1.info", end_opts = "--";
    char *argv[] = {prog.data(), prio_opt.data(), prio.data(), end_opts.data(), line, nullptr};
    exec_and_wait("logger", argv);
}

int mqtt_publish_re_status_changed(mqtt_client *client, const char *text) {
    if (!client || !text)
        return -1;
    msg::json_ptr env = mqtt_envelope("re_status", text);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.qos = 2;
    opts.log_level = LOG_NOTICE;
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get(), opts);
}

int cap_handle_mesh_re_status_changed(mqtt_client *client, const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "initbuf_policy blobmsg_parse error\n");
        return -1;
    }
    json_object *tb[K_COUNT];
    msg::parse_policy(status_policy, K_COUNT, obj.get(), tb);
    if (!tb[K_MAC] || !tb[K_STATUS]) {
        VN_LOG(LOG_ERR, "Parse failed:no ip mac or status\n");
        return -1;
    }
    const int status = json_object_get_int(tb[K_STATUS]);
    // Code 0 is refused, so a message cannot set an entry back to idle.
    if (status == 0) {
        VN_LOG(LOG_ERR, "blobmsg_get_string status failed!\n");
        return -1;
    }
    const char *mac = json_object_get_string(tb[K_MAC]);
    re_status_entry *e = re_status_check_get(mac);
    // Not an error: the join may have ended before this report came in.
    if (!e)
        return 0;
    const re_status_entry copy = *e;
    mesh_status_change(&copy, re_status2str(status));
    // A code outside the table names no stage: the entry stays as it was.
    if (status < RE_STATUS_IDLE || status > RE_STATUS_FAILED)
        return 0;
    // Stored before finish_join runs: if the daemon does not accept the removal, a success stays
    // in the entry and the next check acts on it.
    e->status = uint8_t(status);
    std::string key;
    // The key comes from the entry's own mac, while the daemon gets the address as reported. The
    // two differ when the RE reports under its obssid.
    if ((status == RE_STATUS_SUCCESS || status == RE_STATUS_FAILED) && mesh_mac_key(copy.mac, &key))
        finish_join(client, mac, key, status);
    return 0;
}

int vn_handle_re_status(const bus_call &call) {
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        send_status_reply(call.conn, call.req, "ret", -1);
        return 0;
    }
    json_object *tb[K_COUNT];
    msg::parse_policy(status_policy, K_COUNT, call.msg, tb);
    std::string key;
    if (!tb[K_MAC] || !tb[K_STATUS]) {
        VN_LOG(LOG_ERR, "invalid param");
    } else if (const char *mac = json_object_get_string(tb[K_MAC]); !mesh_mac_key(mac, &key)) {
        VN_LOG(LOG_ERR, "invalid mac format: %s\n", mac);
    } else if (cfg.is_whc_cap) {
        const int status = json_object_get_int(tb[K_STATUS]);
        if (re_status_entry *e = re_status_check_get(mac)) {
            // The files are written after finish_join, which may have released the entry, hence
            // the copy. Codes 1 to 3 reach only the files here. If the removal was not accepted, a
            // "success" in the file lets the next check queue it.
            const re_status_entry copy = *e;
            if (status == RE_STATUS_SUCCESS || status == RE_STATUS_FAILED)
                finish_join(call.client, mac, key, status);
            mesh_status_change(&copy, re_status2str(status));
        }
    } else if (cfg.is_whc_re) {
        // The report is built anew from the two checked fields. Its text belongs to report, so it
        // must be published before report goes out of scope.
        msg::json_ptr report(json_object_new_object());
        if (report) {
            json_object_object_add(report.get(), "mac", json_object_new_string(mac));
            json_object_object_add(report.get(), "status", json_object_new_int(json_object_get_int(tb[K_STATUS])));
            mqtt_publish_re_status_changed(call.client,
                                           json_object_to_json_string_ext(report.get(), JSON_C_TO_STRING_PLAIN));
        }
    }
    send_status_reply(call.conn, call.req, "ret", -1);
    return 0;
}

void whc_re_mesh_status_check_cb(loop::timer *t) {
    const uint64_t now = now_s();
    for (const re_status_entry &e : g_re_status_list) {
        if (!e.in_use)
            continue;
        const re_status_entry copy = e;
        // Removals are only queued here, so no entry leaves the table while the loop walks over
        // it.
        if (check_entry(copy, now))
            queue_removal(copy);
    }
    // The timer does not repeat by itself; without this line the check would run once.
    loop::timer_set(t, int(check_period_ms / time_divisor()));
    if (removal_count > 0 && !loop::timer_pending(&removal_timer))
        loop::timer_set(&removal_timer, 0);
}

size_t re_status_removals_queued() { return removal_count; }

void cap_update_topo_to_init_sync_status(mqtt_client *client, const char *topo_info_text) {
    msg::json_ptr obj = topo_info_text ? msg::parse(topo_info_text) : nullptr;
    if (!obj) {
        VN_LOG(LOG_ERR, "error json format: %s\n", topo_info_text ? topo_info_text : "null");
        return;
    }
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj.get(), "bssid_5g", &v)) {
        VN_LOG(LOG_DEBUG, "cann't get %s in msg: %s\n", "bssid_5g", topo_info_text);
        return;
    }
    if (!json_object_is_type(v, json_type_string)) {
        VN_LOG(LOG_ERR, "get %s failed!\n", "bssid_5g");
        return;
    }
    const char *mac = json_object_get_string(v);
    // bssid_5g may be the mac or the obssid of the entry. An answer from an RE that is not joining
    // finds no entry and changes nothing.
    re_status_entry *e = re_status_check_get(mac);
    std::string key;
    if (!e || !mesh_mac_key(mac, &key))
        return;
    const re_status_entry copy = *e;
    mesh_status_change(&copy, "success");
    finish_join(client, mac, key, RE_STATUS_SUCCESS);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"re_status", mqtt_role::cap, mqtt_gate_mesh_v4, nullptr,
     [](mqtt_inbound &m) { cap_handle_mesh_re_status_changed(m.client, m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"re_status", status_policy, std::size(status_policy), vn_handle_re_status},
};

// A topology answer may complete a join, once the feature runs.
bool joins_followed = false;

void prepare(const feature_context &) { joins_followed = true; }

void on_topo_answer(const topo_answer_event &e) {
    if (joins_followed)
        cap_update_topo_to_init_sync_status(e.client, e.topo_info_text);
}

void start(const feature_context &ctx) {
    if (!cfg.is_whc_cap || cfg.mesh_version < 3)
        return;
    ubus_timer *t = timer_make(re_mesh_status_check_data, whc_re_mesh_status_check_cb);
    t->client = ctx.client;
    arm(t, int(check_period_ms / time_divisor()));
}

void stop() {
    joins_followed = false;
    loop::timer_cancel(&removal_timer);
    removal_count = 0;
    timer_drop(re_mesh_status_check_data);
}

}  // namespace

constexpr feature re_status_feature{
    "re_status", rows, bus_methods, prepare, start, stop, nullptr, nullptr, nullptr, on_topo_answer};
