#include "services/eno.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "base/fd.h"
#include "core/line_file.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/publish.h"
#include "platform/loop.h"
#include "ubus/reply.h"

namespace {

constexpr char eno_script[] = "/usr/sbin/eno_action.sh";
constexpr char done_file[] = "/tmp/eno_is_done";
constexpr char output_file[] = "/tmp/eno_output.json";
constexpr char collection_file[] = "/tmp/eno_re_info.log";
constexpr size_t payload_max = 4096;  // a longer document is not collected
// The firmware gathers the document in a few seconds; a hung action must not
// keep the node's only onboarding request for ever.
constexpr uint32_t action_limit_s = 30;
constexpr int done_check_ms = 1000;
// Counts the pauses, not the looks: one look at once and one after each of 15 pauses make 16, so
// the wait is given up about 15 s after the action ended.
constexpr int done_checks = 15;

// The RE's one request in progress: from the action's start to the end of
// the wait for its document.
struct eno_request {
    loop::timer wait;
    mqtt_client *client;
    // Points to a string literal, so it outlives the request; it serves the failure log in
    // action_done and is not what gets executed.
    const char *command;
    bool busy;
    bool wants_document;
    int pauses;
};
// Declared ahead because request names it as its callback while its body uses request.
void check_done(loop::timer *t);
eno_request request{{check_done, {}}, nullptr, nullptr, false, false, 0};

bool is_action(const char *a) { return strcmp(a, "re_info") == 0 || strcmp(a, "radar_opt") == 0; }

// Sends the whole document or nothing. A failure is only logged, and check_done ends the request
// either way, so the CAP gets no word of it.
void send_document() {
    const std::string path = sys_path(output_file);
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        VN_LOG_AS(LOG_ERR, "re_handle_mesh_eno_request", "Failed to open eno JSON file");
        return;
    }
    const size_t size = size_t(st.st_size);
    // A file of 8191 bytes is still sent, one of 8192 is not.
    if (size >= ENO_DOCUMENT_MAX) {
        VN_LOG_AS(LOG_ERR, "re_handle_mesh_eno_request", "eno JSON file of %zu bytes is too long, not sent", size);
        return;
    }
    std::string doc(size, '\0');
    size_t got = 0;
    // A read may return less than asked for or be interrupted, so it repeats until size is
    // reached. An early end of file, when the file shrank after fstat, leaves got below size and
    // the document unsent.
    while (got < size) {
        ssize_t n = read(fd.fd, &doc[got], size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < size) {
        VN_LOG_AS(LOG_ERR, "re_handle_mesh_eno_request", "Failed to read complete eno JSON file\n");
        return;
    }
    mqtt_publish_eno_response(request.client, doc.c_str());
}

// At once after the action, then once a second until the document is ready.
void check_done(loop::timer *t) {
    if (access(sys_path(done_file).c_str(), F_OK) == 0) {
        send_document();
        request.busy = false;
        return;
    }
    if (request.pauses >= done_checks) {
        VN_LOG_AS(LOG_ERR, "re_handle_mesh_eno_request", "Timeout waiting for get eno info is done");
        request.busy = false;
        return;
    }
    ++request.pauses;
    loop::timer_set(t, done_check_ms);
}

// Decides what follows the script: a nonzero status or an action without a document ends the
// request here, and only re_info goes on to check_done, with the pauses counted from 0 again.
void action_done(loop::process *p, int status) {
    task_complete(p, status);
    if (status != 0) {
        VN_LOG_AS(LOG_ERR, "re_handle_mesh_eno_request", "Failed to execute cmd: %s", request.command);
        request.busy = false;
        return;
    }
    if (!request.wants_document) {
        request.busy = false;
        return;
    }
    request.pauses = 0;
    check_done(&request.wait);
}

constexpr msg::policy_entry eno_policy[] = {{"action", msg::type::string}};

constexpr mqtt_method_row rows[] = {
    {"mesh_eno_request", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_mesh_eno_request(m.client, m.payload); }},
    {"eno_info_response", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_eno_info_query(m.client, m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"mesh_eno", eno_policy, std::size(eno_policy), vn_handle_mesh_eno_info},
};

// A wait that is cancelled here sends no document, even if the flag file appears later.
void stop() {
    loop::timer_cancel(&request.wait);
    request.busy = false;
}

}  // namespace

constexpr feature eno_feature{"eno", rows, bus_methods, nullptr, nullptr, stop};

int vn_handle_mesh_eno_info(const bus_call &call) {
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        send_status_reply(call.conn, call.req, "ret", -1);
        return 0;
    }
    json_object *action[1];
    msg::parse_policy(eno_policy, std::size(eno_policy), call.msg, action);
    if (!action[0]) {
        VN_LOG(LOG_ERR, "format error");
        send_status_reply(call.conn, call.req, "ret", -1);
        return 0;
    }
    const char *a = json_object_get_string(action[0]);
    // The reply goes out as soon as the request is published, so 1 says nothing about how the REs
    // fared. An unknown action is answered with -1 without being published.
    send_status_reply(call.conn, call.req, "ret", is_action(a) ? mqtt_publish_eno_request(call.client, a) : -1);
    return 0;
}

int mqtt_publish_eno_request(mqtt_client *client, const char *action) {
    if (!action || !mqtt_is_running(client))
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr inner(json_object_new_object());
    if (!inner)
        return MQTT_PUBLISH_NOT_SENT;
    json_object_object_add(inner.get(), "action", json_object_new_string(action));
    // The action travels as JSON text inside the envelope, not as a nested object. The text
    // belongs to inner, which must live until the envelope is built.
    const char *text = json_object_to_json_string_ext(inner.get(), JSON_C_TO_STRING_PLAIN);
    msg::json_ptr env = mqtt_envelope("mesh_eno_request", text);
    mqtt_publish_opts opts;
    opts.log_prefix = "[eno_info_action] msg: ";
    return mqtt_publish_envelope(client, MQTT_TOPIC_RE_ALL, env.get(), opts);
}

int cap_handle_eno_info_query(mqtt_client *, const char *payload) {
    // A document of 4095 characters is taken, one of 4096 is refused.
    if (!payload || strlen(payload) >= payload_max) {
        VN_LOG(LOG_ERR, "Payload not valid.");
        return -1;
    }
    switch (append_line(sys_path(collection_file), payload, 0644, ENO_LOG_BOUND)) {
    case append_result::ok:
        return 0;
    case append_result::open_failed:
        VN_LOG(LOG_ERR, "Error opening file re_eno_info.log: %s\n", strerror(errno));
        return -1;
    case append_result::full:  // the collection starts anew instead
    case append_result::write_failed:
        VN_LOG(LOG_ERR, "Error writing file re_eno_info.log: %s\n", strerror(errno));
        return -1;
    }
    return -1;
}

void re_handle_mesh_eno_request(mqtt_client *client, const char *payload) {
    const char *action = nullptr;
    const char *command = nullptr;
    if (payload && strstr(payload, "radar_opt")) {
        action = "radar_opt";
        command = "/bin/sh /usr/sbin/eno_action.sh radar_opt";
    } else if (payload && strstr(payload, "re_info")) {
        action = "get_re_info";
        command = "/bin/sh /usr/sbin/eno_action.sh get_re_info";
    } else {
        VN_LOG(LOG_ERR, "Action not supported");
        return;
    }
    if (request.busy) {
        VN_LOG(LOG_ERR, "eno action %s refused: the last one still runs", action);
        return;
    }
    request.command = command;
    request.wants_document = strcmp(action, "get_re_info") == 0;
    // A flag left from an earlier run would pass off the old document as new.
    if (request.wants_document)
        unlink(sys_path(done_file).c_str());
    request.client = client;
    request.busy = true;
    if (!worker_start({"/bin/sh", sys_path(eno_script), action}, action_limit_s, action_done)) {
        VN_LOG(LOG_ERR, "no worker for eno action %s", action);
        request.busy = false;
    }
}

int mqtt_publish_eno_response(mqtt_client *client, const char *document) {
    if (!document)
        return -1;
    msg::json_ptr env = mqtt_envelope("eno_info_response", document);
    mqtt_publish_opts opts;
    opts.log_prefix = "[eno_action] msg: ";
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get(), opts);
}
