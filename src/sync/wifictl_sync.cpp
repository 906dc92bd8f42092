#include "sync/wifictl_sync.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/cmd.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "sync/config_relay.h"
#include "sync/digest.h"
#include "ubus/reply.h"
#include "ubus/status_record.h"

wifictl_sync_record wifictl_sync_state;

namespace {

section_status wifictl_status;

constexpr settings_section wifictl_section{
    "wifictl",
    {{"wifictl_md5", wifictl_sync_state.wifictl_md5, 2, 7, LOG_ERR, false}, {}},
    true, digest_size,
    init_wifictl_md5, 5,
    nullptr, mqtt_publish_wifictl_info, 5,
    &wifictl_status};

constexpr size_t entry_size = 64;
// The rules travel to the RE's import tool as one program argument, which
// the kernel limits to 128 KiB with its terminator: longer rules could never
// be imported.
constexpr size_t rules_max = 128 * 1024 - 1;
constexpr uint32_t worker_limit_s = 40;

struct free_put {
    void operator()(char *p) const { free(p); }
};

std::string tool_cmd(const char *action) { return "lua " + sys_path("/sbin/WifiAccessCtl.lua") + " " + action; }

// The CAP's rules as "getConfig" prints them, read into (N + 1) x 64 bytes
// where N is the tool's entry count. count_fmt logs N and the size. false
// (logged) when nothing may be sent.
bool read_rules(const char *caller, const char *count_fmt, std::string *out) {
    if (!cfg.is_whc_cap) {
        VN_LOG_AS(LOG_ERR, caller, " publish wifictl info, ignore in NON-CAP mode!");
        return false;
    }
    char num[64];
    if (!get_cmd_result_slow(tool_cmd("getEntryNum").c_str(), num, sizeof num)) {
        VN_LOG_AS(LOG_ERR, caller, " get cmd pipe(WifiAccessCtl.lua getEntryNum) fail! ");
        return false;
    }
    errno = 0;
    long entries = strtol(num, nullptr, 10);
    if (entries < 0 || errno == ERANGE || entries > INT_MAX) {
        VN_LOG_AS(LOG_ERR, caller, " %s length invalid!", caller);
        return false;
    }
    const unsigned long long length = (static_cast<unsigned long long>(entries) + 1) * entry_size;
    VN_LOG_AS(LOG_ERR, caller, count_fmt, int(entries), int(length > INT_MAX ? INT_MAX : length));
    // One byte beyond the longest rules that can be imported shows a longer
    // export without reading all of it.
    const size_t size = length > rules_max + 2 ? rules_max + 2 : size_t(length);
    std::unique_ptr<char, free_put> buf(static_cast<char *>(malloc(size)));
    if (!buf) {
        VN_LOG_AS(LOG_ERR, caller, " %s jsonbuf malloc failed, len %d!", caller, int(size));
        return false;
    }
    if (!get_cmd_result_slow(tool_cmd("getConfig").c_str(), buf.get(), size)) {
        VN_LOG_AS(LOG_ERR, caller, " get cmd pipe(/sbin/WifiAccessCtl.lua getConfig) fail! ");
        return false;
    }
    size_t len = strlen(buf.get());
    if (len > rules_max) {
        VN_LOG_AS(LOG_ERR, caller, " %s rules longer than %zu characters, not sent!", caller, rules_max);
        return false;
    }
    out->assign(buf.get(), len);
    return true;
}

// The received rules imported as one argument, in a worker; false (logged,
// as re_wifictl_sync) when no import starts.
bool start_import(const char *payload) {
    constexpr char receiver[] = "re_wifictl_sync";
    if (!payload) {
        VN_LOG_AS(LOG_ERR, receiver, " %s data null!\n", receiver);
        return false;
    }
    if (strlen(payload) > rules_max) {
        VN_LOG_AS(LOG_ERR, receiver, " %s rules longer than %zu characters, ignored!\n", receiver, rules_max);
        return false;
    }
    std::vector<std::string> args = {"/usr/bin/lua", sys_path("/sbin/WifiAccessCtl.lua"), "syncCtlConfig", payload};
    if (!worker_start(args, worker_limit_s, wifictl_sync_task_complete)) {
        VN_LOG_AS(LOG_ERR, receiver, " tbus worker_get() error\n");
        return false;
    }
    return true;
}

}  // namespace

int mqtt_publish_wifictl_info(mqtt_client *client, const char *ip) {
    if (cfg.is_whc_cap)
        VN_LOG(LOG_DEBUG, " publish wifictl info to re!");
    std::string rules;
    if (!read_rules(__func__, "entryNum = %d length = %d!", &rules))
        return 0;
    init_wifictl_md5();
    if (!mqtt_is_running(client))
        return 0;
    msg::json_ptr env = mqtt_envelope("wifictl_sync", rules.c_str());
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    int sent = mqtt_publish_re(client, ip, env.get(), opts);
    VN_LOG(LOG_DEBUG, "wifictl_sync pJsonbuf=<%s> len:%d", rules.c_str(), int(rules.size()));
    VN_LOG(LOG_ERR, "free jsonbuf!");
    return sent;
}

int cap_handle_sync_wifictl_config(const bus_call &call) {
    std::string rules;
    if (read_rules(__func__, "entryNum = %d length = %d!\n", &rules)) {
        vn_whc_send_msg(call.client, "wifictl_sync", rules.c_str());
        init_wifictl_md5();
        VN_LOG(LOG_ERR, "free jsonbuf!\n");
    }
    send_status_reply(call.conn, call.req, "ret", 0);
    return 0;
}

// The dispatcher has already taken the payload's digest. When no import
// starts, the digest goes back to this node's own rules, so that its next
// description shows the difference and the CAP sends again.
int re_wifictl_sync(const char *payload) {
    if (!start_import(payload))
        init_wifictl_md5();
    return 0;
}

void wifictl_sync_task_complete(loop::process *p, int status) {
    task_complete(p, status);
    status_applied(wifictl_section, status);
    VN_LOG(LOG_ERR, "wifictl_sync_task_complete -> init_wifictl_md5");
    init_wifictl_md5();
}

void mqtt_step_wifictl_md5(mqtt_inbound &m) {
    if (cfg.mesh_version > 1)
        doFullMd5(m.payload, wifictl_sync_state.wifictl_md5);
    VN_LOG(LOG_ERR, " re_wifictl_sync!wifictl_md5=%s\n", wifictl_sync_state.wifictl_md5);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"wifictl_sync", mqtt_role::re, nullptr, mqtt_step_wifictl_md5, [](mqtt_inbound &m) { re_wifictl_sync(m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"sync_wifictl_config", nullptr, 0, cap_handle_sync_wifictl_config},
};

}  // namespace

constexpr feature wifictl_sync_feature{"wifictl_sync", rows, bus_methods, nullptr, nullptr, nullptr, &wifictl_section};
