#include "services/iptv.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <strings.h>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "core/worker.h"
#include "mqtt/client.h"
#include "mqtt/dispatch_rules.h"
#include "mqtt/publish.h"
#include "platform/uci.h"
#include "ubus/reply.h"

namespace {

constexpr char neighbor_file[] = "/proc/enid/neighbor_info";
constexpr char port_service[] = "/usr/sbin/port_service";
// Reconfiguring the switch takes a few seconds; a hung script must not keep
// a worker for ever.
constexpr uint32_t port_service_limit_s = 30;
constexpr uint8_t re_head_mark = 172;  // node_mark of an RE's first table entry
constexpr int vlan_max = 4094;

const char *text_or_null(const char *s) { return s ? s : "(null)"; }

// The host the RE's client connects to: the CAP's address.
std::string broker_host(mqtt_client *client) {
    if (!client->conn_data || !client->conn_data->host)
        return {};
    return *client->conn_data->host;
}

// A notice value is an integer within its range; anything else would be
// written as another value than the CAP meant.
bool int_in_range(json_object *v, int lo, int hi, int *out) {
    // The type is checked as well as the range, so the text "1" or the value true is refused. On
    // false, out may already hold a number that is out of range.
    if (!v || msg::type_of(v) != msg::type::int32)
        return false;
    *out = json_object_get_int(v);
    return *out >= lo && *out <= hi;
}

// Sets five options and commits them together, so a failed set returns before anything is
// committed.
int write_port_service(int enable, int vlan) {
    std::unique_ptr<uci::context> ctx;
    try {
        ctx = std::make_unique<uci::context>();
    } catch (const std::bad_alloc &) {
        VN_LOG_AS(LOG_ERR, "re_handle_cap_iptv_config", "uci_alloc_context failed");
        return -1;
    }
    const std::string on = std::to_string(enable);
    // Goes with values by index: entry i of one belongs to entry i of the other, and both must
    // grow together.
    const std::pair<const char *, const char *> targets[] = {
        {"iptv", "enable"}, {"iptv", "vlan"}, {"iptv_2", "enable"}, {"iptv_attr", "vid"}, {"iptv_attr", "profile"}};
    // Enable 1 with vlan 100 gives "1", "100", "1", "0", "1"; enable 0 with the same vlan gives
    // "0", "100", "0", "-1", "0".
    const std::string values[] = {on, std::to_string(vlan), on, enable ? "0" : "-1", enable ? "1" : "0"};
    for (size_t i = 0; i < std::size(targets); ++i) {
        if (ctx->set("port_service", targets[i].first, targets[i].second, values[i]) != 0) {
            VN_LOG_AS(LOG_ERR, "re_handle_cap_iptv_config", "set port_service.%s.%s failed: %s", targets[i].first,
                      targets[i].second, ctx->error().c_str());
            return -1;
        }
    }
    if (ctx->commit("port_service") != 0) {
        VN_LOG_AS(LOG_ERR, "re_handle_cap_iptv_config", "commit port_service failed: %s", ctx->error().c_str());
        return -1;
    }
    return 0;
}

constexpr msg::policy_entry query_policy[] = {{"ip", msg::type::string}, {"mac", msg::type::string}};
// Both are taken with any type, so that int_in_range judges them and a wrong type is logged as
// refused with its value.
constexpr msg::policy_entry notice_policy[] = {{"enable", msg::type::unspec}, {"vlan", msg::type::unspec}};
constexpr msg::policy_entry conn_policy[] = {{"mac", msg::type::string}};

constexpr mqtt_method_row rows[] = {
    {"iptv", mqtt_role::re, mqtt_gate_product_ap, nullptr,
     [](mqtt_inbound &m) { re_handle_cap_iptv_config(m.payload_json); }},
    {"iptv", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_iptv_config_query(m.client, m.payload_json); }},
    {"mqtt_conn_re", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_iptv_on_re_connected(m.client, m.payload, m.payload2); }},
};

constexpr bus_method_row bus_methods[] = {
    {"iptv_reload", nullptr, 0, vn_handle_iptv_reload},
    {"iptv_query", nullptr, 0, vn_handle_iptv_query},
};

}  // namespace

constexpr feature iptv_feature{"iptv", rows, bus_methods, nullptr, nullptr, nullptr};

const char *iptv_state_name(int state) {
    if (state == IPTV_STATE_ON)
        return "iptv";
    return state == IPTV_STATE_NO_NEIGHBOR ? "no neighbor" : "no iptv";
}

// The first line that carries the MAC decides: ON when its interface is one of the configured IPTV
// ports, OFF otherwise. MACs are compared without regard to case, interface names exactly.
int find_iptv_state_for_re(const char *re_mac) {
    if (!re_mac) {
        VN_LOG(LOG_ERR, "re_mac is null");
        return IPTV_STATE_NO_NEIGHBOR;
    }
    VN_LOG(LOG_DEBUG, "re_mac: %s", re_mac);
    std::ifstream in(sys_path(neighbor_file));
    if (!in) {
        VN_LOG(LOG_ERR, "Failed to open file");
        return IPTV_STATE_NO_NEIGHBOR;
    }
    // The configured count is held to the size of the array, so that the loop below cannot read
    // past its end.
    const int ports = std::min<int>(cfg.iptv_port_num, int(std::size(cfg.iptv_ports)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string ifname, mac;
        // A line with fewer than two words, an empty one included, ends the search, even if a
        // later line holds the MAC.
        if (!(words >> ifname >> mac)) {
            VN_LOG(LOG_DEBUG, "read file failure %s\n", line.c_str());
            return IPTV_STATE_NO_NEIGHBOR;
        }
        VN_LOG(LOG_DEBUG, "Interface: %s, MAC Address: %s", ifname.c_str(), mac.c_str());
        if (strcasecmp(mac.c_str(), re_mac) != 0)
            continue;
        for (int i = 0; i < ports; ++i)
            if (ifname == cfg.iptv_ports[i])
                return IPTV_STATE_ON;
        return IPTV_STATE_OFF;
    }
    return IPTV_STATE_NO_NEIGHBOR;
}

int mqtt_publish_iptv_config_notify(mqtt_client *client, const char *ip, int enable) {
    // The address becomes the topic: anything but an IPv4 text would reach
    // other topics than one RE's.
    if (!is_ipv4_text(ip)) {
        VN_LOG(LOG_ERR, "not an IPv4 address, no notice: %s", text_or_null(ip));
        return MQTT_PUBLISH_NOT_SENT;
    }
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return MQTT_PUBLISH_NOT_SENT;
    json_object_object_add(payload.get(), "enable", json_object_new_int(enable));
    // The vlan is sent with enable 0 too, because the RE refuses a notice that lacks either value.
    json_object_object_add(payload.get(), "vlan", json_object_new_int(cfg.iptv_vlan));
    msg::json_ptr env = mqtt_envelope("iptv", std::move(payload));
    mqtt_publish_opts opts;
    opts.qos = 1;
    opts.log_prefix = "json_string ";
    return mqtt_publish_envelope(client, mqtt_topic_re(ip).c_str(), env.get(), opts);
}

void cap_handle_iptv_config_query(mqtt_client *client, json_object *payload) {
    json_object *tb[std::size(query_policy)];
    msg::parse_policy(query_policy, std::size(query_policy), payload, tb);
    if (!tb[0] || !tb[1]) {
        VN_LOG(LOG_DEBUG, "query without ip or mac");
        return;
    }
    const char *ip = json_object_get_string(tb[0]);
    const char *mac = json_object_get_string(tb[1]);
    VN_LOG(LOG_DEBUG, "ip:%s, mac:%s", ip, mac);
    const int state = find_iptv_state_for_re(mac);
    // The state itself goes out as the enable value, so the ON and OFF constants must stay within
    // the 0..1 that the RE accepts. An RE that is not a neighbour gets no answer.
    if (state != IPTV_STATE_NO_NEIGHBOR)
        mqtt_publish_iptv_config_notify(client, ip, state);
}

// Here the RE's address is the plain text of the first payload and its MAC comes from the JSON of
// the second. Nothing is sent while mesh_iptv is off.
void cap_iptv_on_re_connected(mqtt_client *client, const char *ip, json_object *payload2) {
    if (!cfg.mesh_iptv || !payload2)
        return;
    json_object *mac[1];
    msg::parse_policy(conn_policy, std::size(conn_policy), payload2, mac);
    if (!mac[0])
        return;
    const char *re_mac = json_object_get_string(mac[0]);
    const int state = find_iptv_state_for_re(re_mac);
    VN_LOG_AS(LOG_DEBUG, "mqtt_re_conn_callback", "mqtt_re_conn_callback mac=%s state %s", re_mac,
              iptv_state_name(state));
    if (state != IPTV_STATE_NO_NEIGHBOR)
        mqtt_publish_iptv_config_notify(client, ip, state);
}

// Every RE's first entry of the topology table, in order, until as many REs
// as the table holds were seen.
void cap_refersh_iptv_config(mqtt_client *client) {
    int entries = mesh_topo.neighbor_count;
    int nodes = mesh_topo.neighbor_node_count;
    for (int i = 0; i < neighbor_table_size && nodes > 0 && entries > 0; ++i) {
        const topo_entry &e = mesh_topo.neighbor_table[i];
        if (e.node_mark != re_head_mark) {
            --entries;
            continue;
        }
        --nodes;
        if (e.node_index < 0 || e.node_index >= hw_node_max) {
            VN_LOG(LOG_ERR, "entry %d names no RE slot (%d)", i, int(e.node_index));
            continue;
        }
        const hw_node &re = hws[e.node_index];
        const int state = find_iptv_state_for_re(re.topo.lan_mac);
        VN_LOG(LOG_ERR, "mac=%s state %s", re.topo.lan_mac, iptv_state_name(state));
        mqtt_publish_iptv_config_notify(client, re.ip, state == IPTV_STATE_ON ? 1 : 0);
    }
}

int mqtt_publish_iptv_config_query(mqtt_client *client) {
    if (!mqtt_is_running(client))
        return -1;
    msg::json_ptr payload(json_object_new_object());
    if (!payload)
        return MQTT_PUBLISH_NOT_SENT;
    // The CAP uses the address as the topic of its notice and the MAC for the lookup, so both must
    // be this RE's own.
    json_object_object_add(payload.get(), "ip", json_object_new_string(cfg.lan_ip));
    json_object_object_add(payload.get(), "mac", json_object_new_string(cfg.lan_mac));
    msg::json_ptr env = mqtt_envelope("iptv", std::move(payload));
    mqtt_publish_opts opts;
    opts.log_prefix = "json_string ";
    return mqtt_publish_envelope(client, ("CAP/" + broker_host(client)).c_str(), env.get(), opts);
}

void re_handle_cap_iptv_config(json_object *payload) {
    json_object *tb[std::size(notice_policy)];
    msg::parse_policy(notice_policy, std::size(notice_policy), payload, tb);
    if (!tb[0]) {
        VN_LOG(LOG_ERR, "Can't find enable");
        return;
    }
    if (!tb[1]) {
        VN_LOG(LOG_ERR, "Can't find vlan");
        return;
    }
    int enable = 0;
    int vlan = 0;
    if (!int_in_range(tb[0], 0, 1, &enable) || !int_in_range(tb[1], 0, vlan_max, &vlan)) {
        VN_LOG(LOG_ERR, "iptv notice refused: enable %s, vlan %s", json_object_to_json_string(tb[0]),
               json_object_to_json_string(tb[1]));
        return;
    }
    VN_LOG(LOG_DEBUG, "enable:%d, vlan:%d", enable, vlan);
    if (enable == cfg.iptv_enable && vlan == cfg.iptv_vlan) {
        VN_LOG(LOG_ERR, "iptv config is same, no need to set");
        return;
    }
    cfg.iptv_enable = static_cast<uint8_t>(enable);
    cfg.iptv_vlan = static_cast<uint16_t>(vlan);
    if (write_port_service(enable, vlan) != 0)
        return;
    if (!worker_start({sys_path(port_service), "restart", "iptv"}, port_service_limit_s))
        VN_LOG(LOG_ERR, "no worker for port_service, iptv not restarted");
}

int vn_handle_iptv_reload(const bus_call &call) {
    // Read before the refresh, so that the notices carry the new vlan and ports. The reply gives
    // the result of this reading, not of the publishing.
    const int ret = config_get_iptv();
    cap_refersh_iptv_config(call.client);
    send_status_reply(call.conn, call.req, "ret", ret);
    return 0;
}

int vn_handle_iptv_query(const bus_call &call) {
    if (!call.conn || !call.req || !call.method || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
        send_status_reply(call.conn, call.req, "ret", 0);
        return 0;
    }
    // Reports only whether the query went out, with -1 when the client is not running; the CAP's
    // answer arrives later as an "iptv" notice.
    send_status_reply(call.conn, call.req, "ret", mqtt_publish_iptv_config_query(call.client));
    return 0;
}
