#include "ubus/object.h"

#include <iterator>

#include "config/config.h"
#include "sync/config_relay.h"
#include "sync/ozled_sync.h"
#include "sync/smart_sync.h"
#include "sync/wifictl_sync.h"
#include "ubus/log_level.h"

namespace {

constexpr char object_name[] = "vn_info_sync_mqtt";

// Rows keep the order in which the methods are listed to clients.
constexpr bus::method cap_methods[] = {
    {"send_msg", send_msg_policy, std::size(send_msg_policy), vn_handle_send_msg},
    {"smart_changed", nullptr, 0, vn_handle_smart_changed},
    {"ozled_status_changed", nullptr, 0, vn_handle_ozled_status_changed},
    {"log_level", log_level_policy, std::size(log_level_policy), vn_set_log_level},
    {"sync_config", nullptr, 0, vn_handle_sync_config},
    {"sync_wifictl_config", nullptr, 0, cap_handle_sync_wifictl_config},
};

constexpr bus::method re_methods[] = {
    {"log_level", log_level_policy, std::size(log_level_policy), vn_set_log_level},
};

}  // namespace

constexpr bus::object_def cap_object = {object_name, cap_methods, std::size(cap_methods)};
constexpr bus::object_def re_object = {object_name, re_methods, std::size(re_methods)};

const bus::object_def *role_object() {
    if (cfg.is_whc_cap)
        return &cap_object;
    if (cfg.is_whc_re)
        return &re_object;
    return nullptr;
}
