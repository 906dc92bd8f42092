#include "radio/channel_adjust.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/cmd.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "radio/cap_state.h"
#include "radio/channel_sync.h"
#include "radio/spread.h"
#include "radio/util_byte.h"
#include "ubus/reply.h"

// Channels taken by the CAP and by the REs already decided, as channel_bit() bits. Bits are only
// added during a round; channel_adjust_clear() zeroes the whole mask.
uint32_t g_ac_ch_used = 0;

namespace {

constexpr uint32_t all_channels = 7;
// Descriptions an RE may send without its scan report before it is asked again.
constexpr uint8_t scan_retry_max = 6;
constexpr size_t neighbor_max = std::size(hw_node{}.neighbor);
constexpr size_t bssid_len = 17;

constexpr msg::policy_entry scan_info_policy[] = {
    {"ip", msg::type::string},       {"ch1_util", msg::type::int32},    {"ch6_util", msg::type::int32},
    {"ch11_util", msg::type::int32}, {"neighborCnt", msg::type::int32}, {"neighborinfo", msg::type::array},
};
// These values index the parsed table, so their order must follow scan_info_policy. The assertion
// below compares the sizes only; swapped entries would still compile.
enum { K_IP, K_CH1, K_CH6, K_CH11, K_CNT, K_INFO, K_COUNT };
static_assert(std::size(scan_info_policy) == K_COUNT);

constexpr msg::policy_entry neighbor_policy[] = {
    {"mac", msg::type::string},
    {"channel", msg::type::int32},
    {"rssi", msg::type::int32},
};
enum { N_MAC, N_CHANNEL, N_RSSI, N_COUNT };

constexpr msg::policy_entry set_ch_adj_policy[] = {{"enable", msg::type::string}};

// Bit 1, 2 or 4 for channel 1, 6 or 11, 0 for any other.
uint32_t channel_bit(uint8_t channel) {
    // Channel 6 has slot 1 and gives 1u << 1 = 2. The negative slot is sorted out first because a
    // shift by a negative count is undefined.
    const int slot = spread_slot(channel);
    return slot < 0 ? 0 : 1u << slot;
}

bool is_spread_channel(uint8_t channel) { return channel_bit(channel) != 0; }

// The CAP's own 2.4 GHz channel, 0 when the script gives nothing.
// The least utilised of 1, 6 and 11; ties go to the lower channel.
uint8_t least_utilised(const hw_node &n) {
    uint8_t pick = 1;
    // Capping channel 1 at 100 means that 6 or 11 wins only with a figure below 100: 255, 100 and
    // 120 still give channel 1.
    uint8_t m = n.ch1_util > 100 ? 100 : n.ch1_util;
    if (n.ch6_util < m) {
        pick = 6;
        m = n.ch6_util;
    }
    if (n.ch11_util < m)
        pick = 11;
    return pick;
}

// With every channel taken: the channel of the weakest neighbour heard.
uint8_t weakest_neighbor_channel(const hw_node &n) {
    uint8_t channel = 0;
    // A lower rssi counts as weaker, and entries at 95 or above are never picked. With 40, 25 and
    // 25 on channels 1, 6 and 11 the result is 6, the first of the equals; with no candidate it is
    // 0, meaning no pick.
    int32_t weakest = 95;
    for (int k = 0; k < n.neighbor_num; ++k) {
        if (n.neighbor[k].rssi < weakest) {
            weakest = n.neighbor[k].rssi;
            channel = n.neighbor[k].channel;
        }
    }
    return channel;
}

// Keeps no record of the send. A lost push is made good by channel_adjust_process(), which repeats
// it while the RE reports another channel.
void push_channel(mqtt_client *client, const char *ip, uint8_t channel) {
    mqtt_publish_channel_sync_request(client, ip, CHANNEL_2G, channel);
}

void log_report(int index) {
    const hw_node &n = hws[index];
    VN_LOG(LOG_ERR,
           "[ch_adj] ap_index[%d] ap_ip=%s neighbor_num=%d ap_2g_mac=%s, ch1_util=%d ch6_util=%d ch11_util=%d\n",
           index, n.ip, n.neighbor_num, n.topo.bssid_2g, n.ch1_util, n.ch6_util, n.ch11_util);
    for (int k = 0; k < n.neighbor_num; ++k)
        VN_LOG(LOG_ERR, "[ch_adj]ap_ip[%s] neighbor_mac=%s, neighbor_rssi=%d neighbor_ch=%d\n", n.ip,
               n.neighbor[k].mac, n.neighbor[k].rssi, n.neighbor[k].channel);
}

constexpr mqtt_method_row rows[] = {
    {"scan_info_list", mqtt_role::cap, nullptr, nullptr,
     [](mqtt_inbound &m) { cap_handle_re_scan_neighbor_reply(m.client, m.payload); }},
};

constexpr bus_method_row bus_methods[] = {
    {"set_ch_adj", set_ch_adj_policy, std::size(set_ch_adj_policy), vn_set_ch_adj_en},
};

}  // namespace

constexpr feature channel_adjust_feature{"channel_adjust", rows, bus_methods, nullptr, nullptr, nullptr};

// Target 1 marks the shared mask and ignores index; any other target marks the neighbour mask of
// the RE at index, if that is in range. Channels other than 1, 6 and 11 change nothing, including
// the 0 that cap_channel() gives when it has no reading.
void set_channel_used_flag(uint8_t channel, int index, int target) {
    const uint32_t bit = channel_bit(channel);
    if (!bit) {
        VN_LOG(LOG_DEBUG, "channel is an invalid value\n");
        return;
    }
    if (target == 1)
        g_ac_ch_used |= bit;
    else if (index >= 0 && index < hw_node_max)
        hws[index].neighbor_ch_used |= static_cast<uint8_t>(bit);
}

void adjust_channel_now(int index, uint8_t *channel) {
    const hw_node &n = hws[index];
    VN_LOG(LOG_ERR, "[ch_adj]index=%d ac ch1_used=%d, ch6_used=%d, ch11_used=%d\n", index, !!(g_ac_ch_used & 1),
           !!(g_ac_ch_used & 2), !!(g_ac_ch_used & 4));
    VN_LOG(LOG_ERR, "[ch_adj]index=%d neighbor ch1_used=%d, ch6_used=%d, ch11_used=%d\n", index,
           !!(n.neighbor_ch_used & 1), !!(n.neighbor_ch_used & 2), !!(n.neighbor_ch_used & 4));
    // The shared mask decides while it has a free channel. Once it is full, the RE's own mask
    // takes over, so a channel used by a node this RE does not hear can be shared: shared 7 with
    // neighbours 3 gives 11.
    const uint32_t s = g_ac_ch_used != all_channels ? g_ac_ch_used : n.neighbor_ch_used;
    // With one channel taken, the less utilised of the other two wins, and a tie goes to the
    // higher one, unlike in least_utilised(). With two taken, the remaining one is used whatever
    // its load.
    switch (s) {
    case 1:
        *channel = n.ch6_util < n.ch11_util ? 6 : 11;
        break;
    case 2:
        *channel = n.ch1_util < n.ch11_util ? 1 : 11;
        break;
    case 3:
        *channel = 11;
        break;
    case 4:
        *channel = n.ch1_util < n.ch6_util ? 1 : 6;
        break;
    case 5:
        *channel = 6;
        break;
    case 6:
        *channel = 1;
        break;
    // Reached only when both masks are full.
    case all_channels:
        *channel = weakest_neighbor_channel(n);
        break;
    // No bit is set in the chosen mask: *channel keeps the caller's value, so the caller must set
    // it beforehand.
    default:
        break;
    }
}

// Returns 1 when the RE has to be told a new channel, 0 when it stays or index is out of range.
// For a valid index calc_ch_2g is non-zero afterwards, which keeps the RE from being calculated
// again in this round.
int cap_calc_and_adj_best_channel(int index) {
    if (index < 0 || index >= hw_node_max)
        return 0;
    hw_node &r = hws[index];
    set_channel_used_flag(static_cast<uint8_t>(cap_channel(cap_band::chan_2g)), index, 1);
    for (int i = 0; i < hw_node_max; ++i) {
        const hw_node &other = hws[i];
        if (i == index || !other.used)
            continue;
        // Counts the channel decided for the other RE, not the one it reports, since it may not
        // have moved yet.
        if (other.calc_ch_2g)
            set_channel_used_flag(other.calc_ch_2g, index, 1);
        for (int k = 0; k < r.neighbor_num; ++k) {
            hw_neighbor &nb = r.neighbor[k];
            str2upcase(nb.mac);
            // Only neighbours that are online REs of this network mark the RE's own mask. Without
            // the check for an empty BSSID, a node that has none would match an entry with an
            // empty MAC.
            if (other.topo.bssid_2g[0] && strncasecmp(nb.mac, other.topo.bssid_2g, bssid_len) == 0)
                set_channel_used_flag(nb.channel, index, 2);
        }
    }
    uint8_t best = 0;
    adjust_channel_now(index, &best);
    const uint8_t cur = r.chan_2g;
    int result = 0;
    // With the CAP on 6 and no other RE decided, the mask is 2. Utilisation 20 on channel 1 and 50
    // on 11 then gives 1: an RE on 11 is moved, an RE on 1 is kept.
    if (best != 0 && best != cur) {
        r.calc_ch_2g = best;
        result = 1;
    } else if (is_spread_channel(cur) || best != 0) {
        // Where the RE already is: kept, and it is not asked again.
        r.calc_ch_2g = cur;
    } else {
        // Reached only without a pick and with the RE off channels 1, 6 and 11, on channel 3 for
        // example.
        r.calc_ch_2g = least_utilised(r);
        result = 1;
    }
    VN_LOG(LOG_ERR, "[ch_adj] ip[%s] index=%d, need_adj=%d, channel_set=%d.\n", r.ip, index, result, best);
    return result;
}

// Overwrites the RE's neighbours from the first slot and returns how many are valid; older entries
// may remain beyond that count. The caller must pass a valid index and a JSON array, and store the
// result in neighbor_num.
int parse_neighbor_info(int index, json_object *neighbors) {
    hw_node &n = hws[index];
    int stored = 0;
    const size_t len = json_object_array_length(neighbors);
    for (size_t i = 0; i < len && static_cast<size_t>(stored) < neighbor_max; ++i) {
        json_object *item = json_object_array_get_idx(neighbors, i);
        json_object *tb[N_COUNT] = {};
        if (json_object_is_type(item, json_type_object))
            msg::parse_policy(neighbor_policy, N_COUNT, item, tb);
        // An incomplete item takes no slot: of three items with the second lacking rssi, two are
        // stored side by side. Items that are not objects end here too, as tb starts out null.
        if (!tb[N_MAC] || !tb[N_CHANNEL] || !tb[N_RSSI]) {
            VN_LOG(LOG_NOTICE, "Failed to parse neighbor info item\n");
            continue;
        }
        hw_neighbor &e = n.neighbor[stored++];
        copy_text(e.mac, std::string_view(json_object_get_string(tb[N_MAC])).substr(0, bssid_len));
        e.channel = static_cast<uint8_t>(json_object_get_int(tb[N_CHANNEL]));
        e.rssi = json_object_get_int(tb[N_RSSI]);
    }
    return stored;
}

void cap_handle_re_scan_neighbor_reply(mqtt_client *client, const char *payload) {
    // A report of a round that set_ch_adj ended would leave a channel behind
    // that keeps the RE out of the next round.
    if (!cfg.ch2g_adj_en) {
        VN_LOG(LOG_DEBUG, "[ch_adj] adjustment off, scan report ignored\n");
        return;
    }
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        VN_LOG(LOG_ERR, "[ch_adj] blobmsg_parse failed\n");
        return;
    }
    json_object *tb[K_COUNT];
    msg::parse_policy(scan_info_policy, K_COUNT, obj.get(), tb);
    const int index = tb[K_IP] ? hw_node_index_by_ip(json_object_get_string(tb[K_IP])) : -1;
    if (index < 0)
        return;
    hw_node &n = hws[index];
    // The three figures are replaced together or not at all, so channels are never compared across
    // two different reports.
    if (tb[K_CH1] && tb[K_CH6] && tb[K_CH11]) {
        n.ch1_util = util_byte(json_object_get_int(tb[K_CH1]));
        n.ch6_util = util_byte(json_object_get_int(tb[K_CH6]));
        n.ch11_util = util_byte(json_object_get_int(tb[K_CH11]));
    }
    // The count is what was stored: the RE's own figure may say more.
    n.neighbor_num = 0;
    if (tb[K_INFO])
        n.neighbor_num = static_cast<uint8_t>(parse_neighbor_info(index, tb[K_INFO]));
    else if (json_object_object_get_ex(obj.get(), "neighborinfo", nullptr))
        VN_LOG(LOG_NOTICE, "Invalid neighborinfo or not an array\n");
    log_report(index);
    // The awaited report has arrived, so the wait and its retry count end here, even if no push
    // follows.
    n.stop_notify_scan = 0;
    n.scan_retry = 0;
    // A decided RE keeps its channel for the round; the new report only refreshes the stored
    // figures and neighbours.
    if (n.calc_ch_2g) {
        VN_LOG(LOG_ERR, "[ch_adj] ap_index[%d] ip=%s, has set calc_ch_2g=%d, break\n", index, n.ip, n.calc_ch_2g);
        return;
    }
    if (cap_calc_and_adj_best_channel(index) == 1) {
        VN_LOG(LOG_NOTICE, "[ch_adj] ap_index[%d] ip=%s, will adj channel=%d\n", index, n.ip, n.calc_ch_2g);
        push_channel(client, n.ip, n.calc_ch_2g);
    }
}

int mqtt_publish_cap_scan_neighbor_request(mqtt_client *client, const char *ip) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt client is null\n");
        return -1;
    }
    if (!ip || !*ip) {
        VN_LOG(LOG_ERR, "ip addr is null\n");
        return -1;
    }
    msg::json_ptr payload(json_object_new_object());
    msg::json_ptr env;
    if (payload) {
        json_object_object_add(payload.get(), "version", json_object_new_int(0));
        env = mqtt_envelope("cap_neighbor_req", std::move(payload));
    }
    // Catches both a failed payload allocation and a failed envelope, as env stays null in either
    // case.
    if (!env) {
        VN_LOG(LOG_ERR, "new json object failed");
        return -1;
    }
    mqtt_publish_opts opts;
    opts.log_level = LOG_NOTICE;
    opts.log_prefix = "[ch_adj]msg: ";
    if (mqtt_publish_envelope(client, mqtt_topic_re(ip).c_str(), env.get(), opts) != MQTT_PUBLISH_SENT) {
        VN_LOG(LOG_ERR, "mqtt client is not running\n");
        return -1;
    }
    return 0;
}

// Handles one description from the RE at ip, which reports chan_2g, and takes at most one step for
// it: push, scan request or wait. Returns 0 even if the request could not be sent; -1 means a null
// argument.
int channel_adjust_process(mqtt_client *client, const char *ip, uint8_t chan_2g) {
    if (!client || !ip)
        return -1;
    for (int i = 0; i < hw_node_max; ++i) {
        hw_node &n = hws[i];
        if (!n.used) {
            // An RE that went offline loses its decision, so it is scanned and calculated afresh
            // when it returns.
            if (n.calc_ch_2g) {
                n.stop_notify_scan = 0;
                n.scan_retry = 0;
                n.calc_ch_2g = 0;
                VN_LOG(LOG_DEBUG, "[ch_adj]RE %s is offline, clear calc channel.\n", n.ip);
            }
            n.neighbor_ch_used = 0;
            continue;
        }
        if (!n.topo.bssid_2g[0] || strcmp(n.ip, ip) != 0)
            continue;
        // Nothing to do once the RE is on its decided channel. Both are 0 for an undecided RE that
        // reports channel 0, and that one is not asked for a scan.
        if (n.calc_ch_2g == chan_2g)
            break;
        if (n.calc_ch_2g) {
            VN_LOG(LOG_DEBUG, "[ch_adj] ip[%s] set calc_ch_2g=%d \n", ip, n.calc_ch_2g);
            push_channel(client, ip, n.calc_ch_2g);
            break;
        }
        if (!n.stop_notify_scan) {
            VN_LOG(LOG_DEBUG, "[ch_adj] request ip[%s] scan neighbor \n", ip);
            // The wait begins only after a successful send; otherwise the next description tries
            // again.
            if (mqtt_publish_cap_scan_neighbor_request(client, ip) == 0) {
                n.stop_notify_scan = 1;
                n.scan_retry = 0;
            }
            break;
        }
        // Six descriptions after the request raise the count to 6, the seventh makes it 7 and ends
        // the wait, and the eighth sends a new request.
        if (++n.scan_retry > scan_retry_max) {
            n.stop_notify_scan = 0;
            n.scan_retry = 0;
        }
    }
    return 0;
}

// Forgets decisions, masks and waits for all nodes, online or not, but leaves their stored
// neighbours and utilisation in place.
void channel_adjust_clear() {
    for (hw_node &n : hws) {
        n.calc_ch_2g = 0;
        n.neighbor_ch_used = 0;
        n.stop_notify_scan = 0;
        n.scan_retry = 0;
    }
    g_ac_ch_used = 0;
}

int vn_set_ch_adj_en(const bus_call &call) {
    int32_t success = 0;
    if (!call.conn || !call.req || !call.msg) {
        VN_LOG(LOG_ERR, "invalid param");
    } else {
        json_object *tb[std::size(set_ch_adj_policy)];
        msg::parse_policy(set_ch_adj_policy, std::size(set_ch_adj_policy), call.msg, tb);
        if (!tb[0]) {
            VN_LOG(LOG_ERR, "format error");
        } else {
            // atoi() gives 0 for text that is not a number, so such a value switches the
            // adjustment off and clears the round.
            cfg.ch2g_adj_en = static_cast<uint8_t>(atoi(json_object_get_string(tb[0])));
            if (cfg.ch2g_adj_en == 0)
                channel_adjust_clear();
            VN_LOG(LOG_DEBUG, "ch2g_adj_en=%d\n", cfg.ch2g_adj_en);
            success = 1;
        }
    }
    // The outcome travels in the reply only; the return value is 0 in either case.
    send_status_reply(call.conn, call.req, "success", success);
    return 0;
}
