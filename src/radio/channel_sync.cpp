#include "radio/channel_sync.h"

#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"

channel_sync_record channel_sync_state;

namespace {

constexpr char channel_script[] = "/sbin/vnwhc_channel.sh";
constexpr uint32_t channel_script_timeout_sec = 10;

// Indexed by channel_kind.
constexpr msg::policy_entry channel_sync_policy[] = {
    {"chan_2g", msg::type::int32},
    {"chan_5g", msg::type::int32},
    {"chan_5g_nbh", msg::type::int32},
    {"chan_6g", msg::type::int32},
};
// Indexed by channel_kind like the policy table, so a new band needs its entry at the same
// position in both. The assertion below compares only their lengths.
constexpr const char *set_command[] = {"set_chan_2g", "set_chan_5g", "set_chan_5g_nbh", "set_chan_6g"};
static_assert(std::size(set_command) == std::size(channel_sync_policy));

// no_worker and bad_value are kept apart because apply carries on after a bad value but may stop
// when no worker is to be had. started says nothing about how the script itself ends.
enum class run_result { started, no_worker, bad_value };

// A channel is script text only as a number the radios know: a value
// outside 1..255 would read as some other channel.
run_result run_set(channel_kind kind, int channel) {
    if (channel < 1 || channel > 255) {
        VN_LOG(LOG_ERR, "%s: channel %d out of range, not applied\n", channel_sync_policy[kind].name, channel);
        return run_result::bad_value;
    }
    std::vector<std::string> args{sys_path(channel_script), set_command[kind], std::to_string(channel)};
    if (kind == CHANNEL_5G && channel_sync_state.sync_has_6g == 0)
        args.emplace_back("dual");
    return worker_start(args, channel_script_timeout_sec) ? run_result::started : run_result::no_worker;
}

const char *apply(json_object *const tb[]) {
    for (int kind = CHANNEL_2G; kind <= CHANNEL_6G; ++kind) {
        if (!tb[kind])
            continue;
        const int channel = json_object_get_int(tb[kind]);
        if (kind == CHANNEL_2G)
            VN_LOG(LOG_NOTICE, " get chan_2g: %u !\n", static_cast<unsigned>(channel));
        if (run_set(static_cast<channel_kind>(kind), channel) != run_result::no_worker)
            continue;
        // A 2.4 GHz channel that waits is pushed again at the next
        // description; the other bands keep their order.
        if (kind != CHANNEL_2G)
            return "worker_get() error\n";
        VN_LOG(LOG_ERR, "worker_get() error\n");
    }
    // From here on only the log text is chosen. The loop has already dealt with the channels
    // present, so a message holding just a valid chan_2g has been handed on and is still logged as
    // lacking chan_6g.
    if (!tb[CHANNEL_6G])
        return "parse param chan_6g failed";
    if (!tb[CHANNEL_5G_NBH])
        return "parse param chan_5g_nbh failed";
    if (!tb[CHANNEL_5G])
        return "parse param chan_5g failed";
    return "success";
}

constexpr mqtt_method_row rows[] = {
    {"channel_sync", mqtt_role::re, nullptr, nullptr, [](mqtt_inbound &m) { re_handle_channel_sync_request(m.payload); }},
};

}  // namespace

constexpr feature channel_sync_feature{"channel_sync", rows, {}, nullptr, nullptr, nullptr};

int mqtt_publish_channel_sync_request(mqtt_client *client, const char *ip, int kind, int channel) {
    if (kind < CHANNEL_2G || kind > CHANNEL_6G) {
        VN_LOG(LOG_ERR, "wrong chan_id:%d", kind);
        return MQTT_PUBLISH_NOT_SENT;
    }
    msg::json_ptr payload(json_object_new_object());
    if (!payload) {
        VN_LOG(LOG_ERR, "new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    json_object_object_add(payload.get(), channel_sync_policy[kind].name, json_object_new_int(channel));
    msg::json_ptr env = mqtt_envelope("channel_sync", std::move(payload));
    if (!env) {
        VN_LOG(LOG_ERR, "new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    return mqtt_publish_re(client, ip, env.get());
}

void re_handle_channel_sync_request(const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    const char *result = "whc_channel_sync_policy blobmsg_parse error";
    if (obj && json_object_is_type(obj.get(), json_type_object)) {
        json_object *tb[std::size(channel_sync_policy)];
        msg::parse_policy(channel_sync_policy, std::size(channel_sync_policy), obj.get(), tb);
        result = apply(tb);
    }
    VN_LOG(LOG_DEBUG, " %s resm: %s !\n", __func__, result);
}
