#include "mesh/mesh_v2_status.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <strings.h>

#include "config/config.h"
#include "base/file_replace.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mesh/common.h"
#include "mesh/relist.h"
#include "mqtt/client.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"

namespace {

constexpr int trafficd_timeout_ms = 3000;
// A status is one short line: the first 62 characters of the RE's file.
constexpr size_t status_max = 62;

// The null-named closing entry counts in std::size, so query's tb has two slots, of which it reads
// the first.
constexpr msg::policy_entry mac_policy[] = {{"mac", msg::type::string}, {nullptr, msg::type::unspec}};
constexpr msg::policy_entry request_policy[] = {{"file", msg::type::string}};
constexpr msg::policy_entry reply_policy[] = {{"status", msg::type::string}, {"file", msg::type::string}};

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first line of text, without its end, at most status_max characters.
std::string first_line(const std::string &text) {
    // Without a newline find returns npos, and substr then keeps the whole text.
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > status_max)
        line.resize(status_max);
    return line;
}

int32_t query(const bus_call &call) {
    json_object *tb[std::size(mac_policy)];
    msg::parse_policy(mac_policy, std::size(mac_policy), call.msg, tb);
    if (!tb[0]) {
        VN_LOG(LOG_ERR, "invalid param");
        return -1;
    }
    const char *mac = json_object_get_string(tb[0]);
    char ip[16] = "";
    std::string key;
    // The lookup supplies the address for the request topic. The key supplies the file name:
    // "aa:bb:cc:dd:ee:ff" becomes "/tmp/AABBCCDDEEFF-status", the one form the RE accepts.
    if (!cap_check_cur_node_is_mesh_v2_and_get_ip(mac, ip, sizeof ip) || !mesh_mac_key(mac, &key))
        return -1;
    const std::string file = "/tmp/" + key + "-status";
    int count = 0;
    // A trafficd that cannot be asked counts like a node it does not list: the RE is asked
    // instead.
    if (cap_get_mesh_v2_addnode_status(mac, &count) == 0 && count > 0) {
        static constexpr char joined[] = "success\n";
        if (replace_file(AT_FDCWD, sys_path(file), joined, strlen(joined), 0644) != 0)
            VN_LOG(LOG_ERR, "write %s failed\n", file.c_str());
        return 0;
    }
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return 0;
    json_object_object_add(payload.get(), "file", json_object_new_string(file.c_str()));
    // Without NOSLASHESCAPE json-c would write the path as "\/tmp\/...". On this branch the
    // publish result becomes the "ret" of the bus reply.
    return mqtt_publish_cap_mesh_v2_status_request(
        call.client, json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
        ip);
}

}  // namespace

bool mesh_v2_status_file_ok(const char *name) {
    static constexpr char head[] = "/tmp/", tail[] = "-status";
    constexpr size_t head_len = sizeof head - 1, tail_len = sizeof tail - 1;
    // The length is compared first, 5 + 12 + 7 = 24 characters, so the fixed offsets used after it
    // stay inside name. A null name is refused here, which lets the handlers pass a missing field
    // straight in.
    if (!name || strlen(name) != head_len + 12 + tail_len || strncmp(name, head, head_len) != 0 ||
        strcmp(name + head_len + 12, tail) != 0)
        return false;
    // isxdigit accepts a-f as well, so islower is what refuses them. With that each MAC has a
    // single file name, the one query builds from its upper-case key.
    for (size_t i = head_len; i < head_len + 12; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i])) || islower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

int count_word_lines(const std::string &text, const std::string &word) {
    // An empty word would compare equal at every position.
    if (word.empty())
        return 0;
    int count = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Written as a sum because line.size() - word.size() would wrap around for a line shorter
        // than the word.
        for (size_t at = 0; at + word.size() <= line.size(); ++at) {
            if (strncasecmp(line.c_str() + at, word.c_str(), word.size()) != 0)
                continue;
            // A word ends at the line's edge or at a character that is not a letter, digit or
            // underscore. For "ab", the line "x ab:1" counts and "xab" or "ab_1" does not.
            const bool starts = at == 0 || !word_char(line[at - 1]);
            const bool ends = at + word.size() == line.size() || !word_char(line[at + word.size()]);
            if (starts && ends) {
                ++count;
                // A line counts once, however often it holds the word.
                break;
            }
        }
    }
    return count;
}

// Counts in the printed text rather than walking the objects, so the mac is found at whatever
// depth trafficd puts it. The printed text belongs to reply, which has to live until the count is
// done. On failure *count is left untouched.
int cap_get_mesh_v2_addnode_status(const char *mac, int *count) {
    if (!mac || !count) {
        VN_LOG(LOG_ERR, "param is null\n");
        return -1;
    }
    msg::json_ptr reply = mesh_ask("trafficd", "hw", trafficd_timeout_ms);
    if (!reply)
        return -1;
    // The host list as the ubus tool prints it: one member per line.
    const char *text =
        json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB);
    *count = count_word_lines(text, mac);
    return 0;
}

int vn_handle_get_mesh_v2_status(const bus_call &call) { return mesh_reply_ret(call, query); }

int mqtt_publish_cap_mesh_v2_status_request(mqtt_client *client, const char *text, const char *ip) {
    if (!client || !text || !ip)
        return -1;
    // The address becomes part of a topic, so a text that is not IPv4 is dropped before the topic
    // is built.
    if (!is_ipv4_text(ip))
        return MQTT_PUBLISH_NOT_SENT;
    msg::json_ptr env = mqtt_envelope("mesh_v2_status_req", text);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_level = LOG_NOTICE;
    return mqtt_publish_envelope(client, mqtt_topic_re(ip).c_str(), env.get(), opts);
}

void re_handle_cap_mesh_v2_status_request(mqtt_client *client, const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    // This text stands for a missing payload as well as for one that does not parse; the later
    // branches replace it.
    const char *result = "re_get_neibor_info_policy blobmsg_parse error";
    if (obj) {
        json_object *file = nullptr;
        msg::parse_policy(request_policy, 1, obj.get(), &file);
        const char *name = file ? json_object_get_string(file) : nullptr;
        if (!mesh_v2_status_file_ok(name)) {
            result = "parse param failed";
        } else {
            VN_LOG(LOG_NOTICE, "[relist_action]file: %s !\n", name);
            mqtt_publish_mesh_v2_status_reply(client, name);
            // Says that the request was well formed; the publish result above is not part of it.
            result = "success";
        }
    }
    VN_LOG(LOG_NOTICE, "[acap]%s resm: %s !\n", __func__, result);
}

// Opens and sends file just as given, so the caller must have passed it through
// mesh_v2_status_file_ok, as the request handler does.
int mqtt_publish_mesh_v2_status_reply(mqtt_client *client, const char *file) {
    if (!client || !file || !mqtt_is_running(client))
        return -1;
    FILE *f = fopen(sys_path(file).c_str(), "re");
    // With no such file the RE stays silent and the CAP's file keeps its content.
    if (!f)
        return MQTT_PUBLISH_NOT_SENT;
    // 64 bytes: up to 63 are read, enough for 62 characters and their newline, and first_line cuts
    // what is over.
    char buf[status_max + 2] = "";
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const std::string status = first_line(std::string(buf, n));
    msg::json_ptr payload(json_object_new_object());
    if (!payload) {
        VN_LOG(LOG_ERR, "[acap]new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    json_object_object_add(payload.get(), "status", json_object_new_string(status.c_str()));
    json_object_object_add(payload.get(), "file", json_object_new_string(file));
    // The envelope takes the payload over; it must not be used after this.
    msg::json_ptr env = mqtt_envelope("meshv2_status_reply", std::move(payload));
    if (!env) {
        VN_LOG(LOG_ERR, "[acap]new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    return mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get());
}

void cap_handle_mesh_v2_status_reply(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    const char *result = "mesh_v2_status_reply_policy blobmsg_parse error";
    if (obj) {
        json_object *tb[2];
        msg::parse_policy(reply_policy, 2, obj.get(), tb);
        const char *name = tb[1] ? json_object_get_string(tb[1]) : nullptr;
        // The name picks the file to be written on this node, so it is checked here too, whatever
        // the RE checked before replying.
        if (!tb[0] || !mesh_v2_status_file_ok(name)) {
            result = "parse param failed";
        } else {
            const char *status = json_object_get_string(tb[0]);
            VN_LOG(LOG_DEBUG, "[relist_action]status: %s file=%s!\n", status, name);
            // Cut again on arrival, so the CAP's file holds one line of at most 62 characters plus
            // the newline, whatever the message carried.
            const std::string line = first_line(status) + "\n";
            if (replace_file(AT_FDCWD, sys_path(name), line.data(), line.size(), 0644) != 0)
                VN_LOG(LOG_ERR, "write %s failed\n", name);
            result = "success";
        }
    }
    VN_LOG(LOG_DEBUG, "[relist_action]resm: %s !\n", result);
}

namespace {

constexpr mqtt_method_row rows[] = {
    {"mesh_v2_status_req", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_cap_mesh_v2_status_request(m.client, m.payload); }},
    {"meshv2_status_reply", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_mesh_v2_status_reply(m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"mesh_v2_status", mac_policy, std::size(mac_policy), vn_handle_get_mesh_v2_status},
};

}  // namespace

// A constexpr object would be local to its source file; the extern declaration in the header gives
// it external linkage, so that include has to stay.
constexpr feature mesh_v2_status_feature{"mesh_v2_status", rows, bus_methods, nullptr, nullptr, nullptr};
