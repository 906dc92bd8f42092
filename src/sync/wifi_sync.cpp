#include "sync/wifi_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/node_table.h"
#include "radio/channel_sync.h"
#include "core/cmd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/digest.h"
#include "sync/section_snapshot.h"
#include "sync/smart_sync.h"
#include "ubus/status_record.h"

wifi_sync_record wifi_sync_state;

namespace {

section_status wifi_status;

// The CAP's settings may have changed since they were read: its AP backhaul
// turned on (a CAP of product "ac"), or a commit by another tool.
void before_compare() {
    if (cfg.product == 1)
        check_if_enable_ap_bh();
    wifi_snapshot_follow_commits();
}

constexpr settings_section wifi_section{
    "wifi",
    {{"wifi_md5", wifi_sync_state.wifi_md5, 1, 1, LOG_ERR, false}, {}},
    true, digest_size,
    init_wifi_md5, 1,
    before_compare, mqtt_publish_wifi_info, 4,
    &wifi_status};

// Helpers that carry out steps of re_whc_sync() log under its name.
constexpr char log_owner[] = "re_whc_sync";

constexpr char settings_file[] = "/var/run/vn_whc_sync";
constexpr uint32_t apply_limit_s = 40;
constexpr int push_period_ms = 120000;

// The keys an RE takes, in the line order of the settings file.
constexpr msg::policy_entry sync_policy[] = {
    {"ssid_2g", msg::type::string},           {"ssid_5g", msg::type::string},
    {"ssid_5g_nbh", msg::type::string},       {"ssid_6g", msg::type::string},
    {"pswd_2g", msg::type::string},           {"pswd_5g", msg::type::string},
    {"pswd_5g_nbh", msg::type::string},       {"pswd_6g", msg::type::string},
    {"mgmt_2g", msg::type::string},           {"mgmt_5g", msg::type::string},
    {"mgmt_5g_nbh", msg::type::string},       {"mgmt_6g", msg::type::string},
    {"txpwr_2g", msg::type::string},          {"txpwr_5g", msg::type::string},
    {"txpwr_5g_nbh", msg::type::string},      {"txpwr_6g", msg::type::string},
    {"hidden_2g", msg::type::string},         {"hidden_5g", msg::type::string},
    {"hidden_5g_nbh", msg::type::string},     {"hidden_6g", msg::type::string},
    {"disabled_2g", msg::type::string},       {"disabled_5g", msg::type::string},
    {"disabled_5g_nbh", msg::type::string},   {"disabled_6g", msg::type::string},
    {"ch_2g", msg::type::string},             {"ch_5g", msg::type::string},
    {"ch2g_adj_en", msg::type::string},       {"bh_en", msg::type::string},
    {"ch_5g_nbh", msg::type::string},         {"ch_6g", msg::type::string},
    {"bw_2g", msg::type::string},             {"bw_5g", msg::type::string},
    {"bw_5g_auto", msg::type::string},        {"bw_5g_nbh", msg::type::string},
    {"bw_6g", msg::type::string},             {"bsd_2g", msg::type::string},
    {"bsd_5g", msg::type::string},            {"bsd_5g_nbh", msg::type::string},
    {"txbf_2g", msg::type::string},           {"txbf_5g", msg::type::string},
    {"txbf_5g_nbh", msg::type::string},       {"txbf_6g", msg::type::string},
    {"ax_2g", msg::type::string},             {"ax_5g", msg::type::string},
    {"ax_5g_nbh", msg::type::string},         {"sae_2g", msg::type::string},
    {"sae_5g", msg::type::string},            {"sae_5g_nbh", msg::type::string},
    {"sae_6g", msg::type::string},            {"owe_6g", msg::type::string},
    {"sae_passwd_2g", msg::type::string},     {"sae_passwd_5g", msg::type::string},
    {"sae_passwd_5g_nbh", msg::type::string}, {"sae_passwd_6g", msg::type::string},
    {"ieee80211w_2g", msg::type::string},     {"ieee80211w_5g", msg::type::string},
    {"ieee80211w_5g_nbh", msg::type::string}, {"ieee80211w_6g", msg::type::string},
    {"gst_vlan", msg::type::string},          {"gst_disab", msg::type::string},
    {"gst_ssid", msg::type::string},          {"gst_pswd", msg::type::string},
    {"gst_mgmt", msg::type::string},          {"gst_sae", msg::type::string},
    {"gst_sae_pswd", msg::type::string},      {"gst_ieee80211w", msg::type::string},
    {"timezone", msg::type::string},          {"tz_index", msg::type::string},
    {"ota_auto", msg::type::string},          {"ota_time", msg::type::string},
    {"led_blue", msg::type::string},          {"led_blue_sum", msg::type::string},
    {"ethled", msg::type::string},            {"ethled_sum", msg::type::string},
    {"xled", msg::type::string},              {"ozscan_enable", msg::type::string},
    {"support160", msg::type::string},        {"iot_switch", msg::type::string},
    {"bh_band", msg::type::string},           {"dev_type", msg::type::string},
    {"iface_5g_swap", msg::type::string},     {"nfc_enable", msg::type::string},
    {"nfc_id", msg::type::string},            {"mlo", msg::type::string},
    {"mlo_enable", msg::type::string},        {"mlo_ssid", msg::type::string},
    {"mlo_hidden", msg::type::string},        {"mlo_enc", msg::type::string},
    {"mlo_pwd", msg::type::string},           {"twt", msg::type::string},
    {"fan_mode", msg::type::string},          {"temp_config_sum", msg::type::string},
    {"iot2g_ssid", msg::type::string},        {"iot5g_ssid", msg::type::string},
    {"iot2g_pwd", msg::type::string},         {"iot5g_pwd", msg::type::string},
    {"iot2g_enc", msg::type::string},         {"iot5g_enc", msg::type::string},
    {"iot2g_disabled", msg::type::string},    {"iot5g_disabled", msg::type::string},
    {"iot2g_wifi5", msg::type::string},       {"iot5g_wifi5", msg::type::string},
    {"oziot_access_iotdev", msg::type::string}, {"privacy", msg::type::string},
    {"manual_roam", msg::type::string},       {"apsteerRssiW2G", msg::type::string},
    {"apsteerRssiW5G", msg::type::string},    {"apsteerRssiW5G2", msg::type::string},
    {"apsteerRssiW6G", msg::type::string},    {"ka_2g", msg::type::string},
    {"ka_5g", msg::type::string},             {"ka_5g_nbh", msg::type::string},
    {"ka_6g", msg::type::string},             {"sps_enable", msg::type::string},
};
constexpr size_t sync_keys = sizeof sync_policy / sizeof sync_policy[0];
// A key added to or removed from the table stops the build until this count is changed too. A
// changed order goes unnoticed here, though the two positions below depend on it.
static_assert(sync_keys == 114, "the settings file knows 114 keys");

// Positions in sync_policy counted from 0: ssid_2g is 0 and ssid_5g is 1, so ssid_5g_nbh is 2 and
// ssid_6g is 3.
constexpr size_t key_ssid_5g_nbh = 2;
constexpr size_t key_ssid_6g = 3;

// The file holds passwords: created owner-only whatever the umask, and put in
// place by a rename, so an apply script still reading the previous one never
// sees a half-written file.
bool write_settings_file(const std::string &text) {
    if (int err = replace_file(AT_FDCWD, sys_path(settings_file), text.data(), text.size(), 0600)) {
        VN_LOG_AS(LOG_ERR, log_owner, " %s, error %s \n", "fail, fopen error", strerror(err));
        return false;
    }
    return true;
}

// One "key:=value\n" line per present key. A value is written whole; one
// holding a line break (or a NUL) would split into lines the apply script
// reads as other keys, so it is left out.
std::string settings_text(json_object *const *values) {
    std::string text;
    for (size_t i = 0; i < sync_keys; ++i) {
        if (!values[i])
            continue;
        const char *value = json_object_get_string(values[i]);
        size_t len = size_t(json_object_get_string_len(values[i]));
        // json-c counts the bytes after a NUL and strlen() does not: a value of "ab", NUL, "cd"
        // has length 5 against 2, which gives it away.
        if (strlen(value) != len || memchr(value, '\n', len)) {
            VN_LOG_AS(LOG_ERR, log_owner, " %s holds a line break, left out\n", sync_policy[i].name);
            continue;
        }
        // An ssid_2g of "Home" becomes "ssid_2g:=Home". A key with an empty value still gets its
        // line, "ssid_2g:=", whereas an absent key gets none.
        text.append(sync_policy[i].name).append(":=").append(value, len).append("\n");
        VN_LOG_AS(LOG_DEBUG, log_owner, " %s\n", sync_policy[i].name);
    }
    return text;
}

// One apply at a time: two scripts staging and committing the same package
// side by side end on a mix of both texts, committed in whatever order they
// finish. A message that comes while an apply runs waits for it (a newer one
// takes its place), and then runs on the committed result: a script cut off
// half-way would leave its changes staged and the radios half reloaded.
struct apply_state {
    bool running = false;
    bool waiting = false;
    std::string waiting_text;  // settings file text of the newest message not yet applied
    // A message that came while the apply ran was refused: the digest is
    // rolled back once the apply has ended.
    bool rollback_after = false;
};

apply_state apply;

// Nothing of the message was applied: the RE reports the digest of its
// committed settings again, so the CAP sends them once more. The staged
// changes of a script cut off between its sets and its commit are no
// settings of this node. While an apply runs it is left alone and decides.
void rollback_wifi_md5() {
    if (apply.running) {
        apply.waiting = false;
        apply.waiting_text.clear();
        apply.rollback_after = true;
        return;
    }
    revert_staged_wireless();
    init_wifi_md5();
}

void start_apply(const std::string &text) {
    if (!write_settings_file(text)) {
        rollback_wifi_md5();
        return;
    }
    apply.running = true;
    apply.rollback_after = false;
    if (!worker_start({"/bin/sh", sys_path("/sbin/vnwhc_info_sync.sh")}, apply_limit_s, whc_sync_task_complete)) {
        apply.running = false;
        VN_LOG_AS(LOG_ERR, log_owner, " tbus worker_get() error\n");
        rollback_wifi_md5();
    }
}

}  // namespace

int mqtt_publish_wifi_info(mqtt_client *client, const char *ip) {
    if (!cfg.is_whc_cap) {
        VN_LOG(LOG_ERR, " publish wifi info, ignore in NON-CAP mode!");
        return 0;
    }
    VN_LOG(LOG_DEBUG, " publish wifi info to re!");
    // The current text at once: every change of the settings (start, the
    // CAP's own apply steps, a relayed text) has made it current already.
    const std::string *text = wifi_snapshot();
    if (!text)
        return 0;
    if (!mqtt_is_running(client))
        return 0;
    msg::json_ptr envelope = mqtt_envelope("whc_sync", text->c_str());
    const char *json = envelope ? json_object_to_json_string_ext(envelope.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
    if (!json)
        return 0;
    VN_LOG(LOG_DEBUG, "jsonbuf len: %d", int(strlen(json)));
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;  // the text holds the passwords
    return mqtt_publish_re(client, ip, envelope.get(), opts);
}

int re_whc_sync(const char *payload) {
    // The CAP sends at most what it reads of its settings; a longer text is
    // no settings of the mesh and is not parsed.
    if (payload && strlen(payload) >= syncbuf_size) {
        VN_LOG(LOG_ERR, " fail, settings of %zu bytes refused\n", strlen(payload));
        rollback_wifi_md5();
        return 0;
    }
    msg::json_ptr blob = payload ? msg::parse(payload) : nullptr;
    VN_LOG(LOG_DEBUG, "notice_tbus_whc_sync func:%s\n", __func__);
    if (!blob) {
        VN_LOG(LOG_ERR, " fail, parse error");
        return 0;
    }
    json_object *values[sync_keys];
    msg::parse_policy(sync_policy, sync_keys, blob.get(), values);
    channel_sync_state.sync_has_6g = (values[key_ssid_5g_nbh] || values[key_ssid_6g]) ? 1 : 0;

    VN_LOG(LOG_DEBUG, " whc_sync from CAP: \n");
    std::string text = settings_text(values);
    if (apply.running) {
        VN_LOG(LOG_NOTICE, " an apply is running, the newer settings wait for it\n");
        apply.waiting = true;
        apply.waiting_text = std::move(text);
        apply.rollback_after = false;
        return 0;
    }
    start_apply(text);
    return 0;
}

void whc_sync_task_complete(loop::process *p, int status) {
    task_complete(p, status);
    status_applied(wifi_section, status);
    apply.running = false;
    if (status != 0)
        VN_LOG(LOG_ERR, "vnwhc_info_sync.sh execute failed(ret = %d), rollback md5", status);
    if (!wk) {
        // Shutdown: nothing new starts, and the next start reverts what the
        // killed script left staged.
        apply = apply_state();
        return;
    }
    if (apply.waiting) {
        // The newer text is applied next and its digest stays reported; what
        // a failed script left staged is not part of it.
        if (status != 0)
            revert_staged_wireless();
        apply.waiting = false;
        start_apply(std::exchange(apply.waiting_text, std::string()));
        return;
    }
    if (status != 0 || apply.rollback_after)
        rollback_wifi_md5();
}

void mqtt_step_wifi_md5(mqtt_inbound &m) {
    if (cfg.mesh_version > 1)
        doMd5(m.payload, wifi_sync_state.wifi_md5);
}

void sync_data_init(mqtt_client *client) {
    ubus_timer *t = timer_make(sync_data, sync_data_cb);
    t->client = client;
    arm(t, push_period_ms);
}

void sync_data_cb(loop::timer *) {
    mqtt_client *client = sync_data.client;
    if (!client)
        return;
    // Older meshes exchange no digests: each push reads the settings anew.
    wifi_snapshot_refresh();
    mqtt_publish_backhaul_whitelist(client, nullptr);
    mqtt_publish_wifi_info(client, nullptr);
    mqtt_publish_access(client, nullptr);
    mqtt_publish_smartcontroller_info(client, nullptr);
    arm(&sync_data, push_period_ms);
}

ubus_timer sync_data;

int check_if_enable_ap_bh() {
    if (cfg.bhap_enable != 0)
        return 0;
    bool need = false;
    for (const hw_node &n : hws)
        if (n.used && !(n.feature & 1)) {
            need = true;
            break;
        }
    VN_LOG(LOG_DEBUG, "is_need_en_bh = %d\n", need ? 1 : 0);
    if (!need)
        return 0;
    shell_cmd("uci -q set vessun.common.bhap_enable=1; uci commit vessun");
    init_wifi_md5();
    return 0;
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"whc_sync", mqtt_role::re, nullptr, mqtt_step_wifi_md5, [](mqtt_inbound &m) { re_whc_sync(m.payload); }},
};

void start(const feature_context &ctx) {
    // The periodic push is for meshes without digests. From version 2 on, an RE's digest shows
    // when it is out of step, so no timer is created here.
    if (cfg.is_whc_cap && cfg.mesh_version <= 1)
        sync_data_init(ctx.client);
}

void stop() {
    timer_drop(sync_data);
    apply = apply_state();
}

}  // namespace

constexpr feature wifi_sync_feature{"wifi_sync", rows, {}, nullptr, start, stop, &wifi_section};
