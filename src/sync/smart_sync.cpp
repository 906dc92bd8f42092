#include "sync/smart_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "base/file_replace.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/publish.h"
#include "sync/digest.h"
#include "ubus/status_record.h"
#include "ubus/reply.h"

smart_sync_record smart_sync_state;

namespace {

section_status smart_status;

constexpr settings_section smart_section{
    "smart",
    {{"smart_md5", smart_sync_state.smart_md5, 5, 4, LOG_ERR, false}, {}},
    true, digest_size,
    init_smartcontroller_md5, 4,
    nullptr, mqtt_publish_smartcontroller_info, 2,
    &smart_status};

constexpr char task_file[] = "/etc/smartcontroller/SmartTask.sc";
constexpr size_t md5_limit = 50;
constexpr size_t file_limit = 16383;  // bytes of task file an RE takes
// The base64 text of the largest file an RE takes, with the terminator, so
// that the CAP never sends a cut file under the whole file's digest.
constexpr size_t base64_limit = (file_limit + 2) / 3 * 4 + 1;

// The MD5 of the task file as md5sum prints it; false when the command
// cannot be started.
bool task_file_md5(const char *cmd_tail, std::string *out) {
    char buf[md5_limit];
    // cmd_tail must strip the file name that md5sum prints after the digest, or the result would
    // match no received digest.
    std::string cmd = "md5sum " + sys_path(task_file) + cmd_tail;
    if (!get_cmd_result_slow(cmd.c_str(), buf, sizeof buf))
        return false;
    *out = buf;
    return true;
}

// The decoded payload into content when md5sum is its digest. Else a sender
// could have any file kept for good under the CAP's digest. The CAP without
// a task file sends an empty digest with an empty payload.
bool content_has_digest(const char *payload, const char *md5sum, std::string *content) {
    std::vector<char> bytes(file_limit + 1);
    size_t len = 0;
    if (base64_decode(payload, bytes.data(), bytes.size(), &len) != 0)
        return false;
    content->assign(bytes.data(), len);
    return *md5sum ? md5_of(*content) == md5sum : content->empty();
}

// One restart at a time: files that come quicker than the service restarts
// share the next restart, and the pool keeps its workers for the others.
bool restart_running = false;
// Set only while a restart runs. If files A, B and C arrive in quick succession, A starts a
// restart, B and C both just set this flag, and the end of A's restart starts a single one for the
// two.
bool restart_pending = false;

void restart_smartcontroller() {
    if (restart_running) {
        restart_pending = true;
        return;
    }
    restart_running = worker_start({sys_path("/etc/init.d/smartcontroller"), "restart"}, 5,
                                   [](loop::process *p, int status) {
                                       task_complete(p, status);
                                       restart_running = false;
                                       if (restart_pending) {
                                           restart_pending = false;
                                           restart_smartcontroller();
                                       }
                                   });
    if (!restart_running)
        VN_LOG_AS(LOG_ERR, "vn_handle_whc_smartcontroller", "worker_get() error\n");
}

// Said once per file content: the CAP is asked again at every description
// of an RE that lacks the file.
void refuse_oversized_task_file(const std::string &md5) {
    static std::string refused;
    if (refused == md5)
        return;
    refused = md5;
    VN_LOG_AS(LOG_ERR, "mqtt_publish_smartcontroller_info",
              "task file is over %zu bytes, not sent (md5sum %.32s)\n", file_limit, md5.c_str());
}

}  // namespace

int mqtt_publish_smartcontroller_info(mqtt_client *client, const char *ip) {
    if (!cfg.is_whc_cap) {
        VN_LOG(LOG_ERR, " publish smartcontroller info, ignore in NON-CAP mode!");
        return 0;
    }
    VN_LOG(LOG_DEBUG, " publish smartcontroller info to re!");
    std::vector<char> base64(base64_limit + 1);
    std::string cmd = "base64 " + sys_path(task_file) + " | tr -d '\\n' 2>/dev/null";
    std::string md5;
    if (!get_cmd_result_slow(cmd.c_str(), base64.data(), base64.size()) ||
        !task_file_md5(" |awk '{print $1}' 2>/dev/null", &md5)) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return 0;
    }
    // A text that fills the buffer is of a file no RE takes.
    if (strlen(base64.data()) >= base64_limit) {
        refuse_oversized_task_file(md5);
        return 0;
    }
    if (!mqtt_is_running(client))
        return 0;
    msg::json_ptr env = mqtt_envelope("smartcontroller", base64.data());
    if (!env || json_object_object_add(env.get(), "md5sum", json_object_new_string(md5.c_str())) != 0)
        return 0;
    VN_LOG(LOG_DEBUG, "jsonbuf len: %d %s", int(strlen(base64.data())), base64.data());
    if (cfg.mesh_version > 1)
        copy_text(smart_sync_state.smart_md5, md5);
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_re(client, ip, env.get(), opts);
}

int vn_handle_whc_smartcontroller(const char *payload, const char *md5sum) {
    VN_LOG(LOG_DEBUG, " %s get in!\n", __func__);
    if (!md5sum)
        return 0;
    std::string content;
    if (!content_has_digest(payload, md5sum, &content)) {
        VN_LOG(LOG_ERR, "smartcontroller: md5sum %.32s is not the content's, nothing kept\n", md5sum);
        return 0;
    }
    std::string current;
    if (!task_file_md5("|awk '{print $1}'", &current)) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return 0;
    }
    // The same file sent again changes nothing and restarts nothing. An empty md5sum equals the
    // empty result for a missing file, so an RE without tasks also stops here; one with tasks goes
    // on and gets an empty file.
    if (current == md5sum)
        return 0;
    if (int err = replace_file(AT_FDCWD, sys_path(task_file), content.data(), content.size(), 0644)) {
        VN_LOG(LOG_ERR, " error %s \n", strerror(err));
        return 0;
    }
    restart_smartcontroller();
    return 0;
}

int vn_handle_smart_changed(const bus_call &call) {
    if (cfg.is_whc_cap && cfg.mesh_version > 1)
        init_smartcontroller_md5();
    send_status_reply(call.conn, call.req, "ret", 0);
    return 0;
}

void mqtt_keep_smart_md5(const mqtt_inbound &m) {
    std::string content;
    if (cfg.mesh_version > 1 && m.md5sum && content_has_digest(m.payload, m.md5sum, &content))
        copy_text(smart_sync_state.smart_md5, m.md5sum);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"smartcontroller", mqtt_role::re, nullptr, mqtt_step_md5sum,
     [](mqtt_inbound &m) {
         vn_handle_whc_smartcontroller(m.payload, m.md5sum);
         mqtt_keep_smart_md5(m);
     }},
};

constexpr bus_method_row bus_methods[] = {
    {"smart_changed", nullptr, 0, vn_handle_smart_changed},
};

}  // namespace

constexpr feature smart_sync_feature{"smart_sync", rows, bus_methods, nullptr, nullptr, nullptr, &smart_section};
