#include "radio/neighbor_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <unistd.h>

#include "config/config.h"
#include "base/fd.h"
#include "core/cmd.h"
#include "core/worker.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "platform/loop.h"
#include "platform/wifi.h"
#include "radio/scan_status.h"
#include "radio/spread.h"
#include "radio/util_byte.h"

namespace {

// Weaker BSSes than -95 dBm are not counted as heard.
constexpr uint8_t signal_min = 161;
constexpr size_t chutil_output_max = 4096;
constexpr int slot_count = 3;  // channels 1, 6, 11

constexpr msg::policy_entry request_policy[] = {{"version", msg::type::int32}};

// A 2.4 GHz scan takes a few seconds on a router. The longest wait the
// router's scan library bounds itself is its wpa_supplicant path (75 replies
// of up to 256 ms, 19.2 s), after which it falls back to a scan of its own
// whose end it waits for without bound; a driver that never reports that
// end would keep the radio's scan busy for good. 30 s lets every scan the
// library can finish finish, and frees the radio well before the CAP asks
// again (seven descriptions without a report).
constexpr uint32_t scan_time_limit_s = 30;

static_assert(std::is_trivially_copyable<mesh_scan_result>::value, "sent through a pipe as it is");

// The scan under way: its worker, the pipe its result comes through and
// what has arrived of it. Touched only by the loop thread.
struct scan_run {
    worker *w = nullptr;
    mqtt_client *client = nullptr;
    std::string ifname;
    loop::fd_watch result_pipe;
    mesh_scan_result result{};
    size_t received = 0;
};
scan_run scan;

// The text takes 17 characters and a terminator. The array reference makes the compiler refuse a
// buffer of any size but 19.
void mac_upper(const uint8_t *m, char (&out)[19]) {
    snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void log_scan_failed(int ret) { VN_LOG_AS(LOG_ERR, "start_scan", "[ch_adj] get ap neighbor failed, ret = %d\n", ret); }

// Last stage, on the loop thread. info is taken by value because the copy held by the posted
// lambda is const and the utilisation still has to be filled in. Without utilisation figures the
// neighbours are not reported either.
void report(mqtt_client *client, scan_neighbor_info info) {
    uint8_t util[slot_count];
    const int ret = get_2g_chutil_info(util, slot_count);
    if (ret != 0) {
        VN_LOG(LOG_ERR, "[ch_adj] get ap ch_util failed, ret = %d\n", ret);
        return;
    }
    info.ch1_util = util[0];
    info.ch6_util = util[1];
    info.ch11_util = util[2];
    mqtt_publish_re_scan_neighbor_info_reply(client, info);
}

// Takes what the pipe holds now; false once the writer is gone or the
// result is whole, and the pipe then needs no more watching.
bool read_result() {
    char *into = reinterpret_cast<char *>(&scan.result);
    while (scan.received < sizeof scan.result) {
        const ssize_t n = read(scan.result_pipe.fd, into + scan.received, sizeof scan.result - scan.received);
        if (n > 0)
            scan.received += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
    return false;
}

void close_result_pipe() {
    if (scan.result_pipe.fd < 0)
        return;
    loop::fd_delete(&scan.result_pipe);
    close(scan.result_pipe.fd);
    scan.result_pipe.fd = -1;
}

void on_result(loop::fd_watch *, unsigned) {
    if (!read_result())
        loop::fd_delete(&scan.result_pipe);
}

// The scan worker's end: its exit, its cut-off at the time limit, or the
// pool's release at shutdown. What it wrote is all in the pipe by now.
void scan_done(loop::process *p, int status) {
    worker *w = VN_CONTAINER_OF(p, worker, proc);
    task_complete(p, status);
    if (w != scan.w)
        return;  // stopped: nobody waits for it any more
    scan.w = nullptr;
    if (scan.result_pipe.fd >= 0)
        read_result();
    close_result_pipe();
    if (!wk)
        return;  // the pool's release: the daemon is ending, and the scan with it
    scan_neighbor_info info{};
    const bool whole = status == 0 && scan.received == sizeof scan.result;
    const int ret = whole ? get_ap_neighbor_info(scan.ifname.c_str(), scan.result, &info) : -1;
    if (ret != 0)
        log_scan_failed(ret);
    else
        report(scan.client, info);
}

// The child writes its result to its standard output (the pipe) and ends.
int scan_child(const char *ifname, const wifi_ssid &ssid) {
    const mesh_scan_result r = scan_mesh_bsses(ifname, ssid);
    return write_all(STDOUT_FILENO, &r, sizeof r) ? 0 : 1;
}

void start_scan(mqtt_client *client) {
    if (scan.w) {
        VN_LOG(LOG_NOTICE, "[ch_adj] a scan is under way\n");
        return;
    }
    wifi_ssid ssid;
    int fds[2];
    worker *w = nullptr;
    if (get_front_haul_ssid(ssid) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
        log_scan_failed(-1);
        return;
    }
    fd_owner out(fds[1]);
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 || !(w = worker_get())) {
        close(fds[0]);
        log_scan_failed(-1);
        return;
    }
    scan.w = w;
    scan.client = client;
    scan.ifname = cfg.ifname_2G;
    scan.received = 0;
    scan.result_pipe.fd = fds[0];
    scan.result_pipe.cb = on_result;
    loop::fd_add(&scan.result_pipe, loop::READ);
    const std::string ifname = scan.ifname;
    const std::function<int()> call = [&ifname, &ssid] { return scan_child(ifname.c_str(), ssid); };
    worker_call(w, "neighbor_scan", call, out.fd, scan_time_limit_s, scan_done);
}

// Ends a scan under way: its child is killed with its process group and
// reaped by the loop; nothing is reported.
void stop() {
    worker *w = scan.w;
    scan.w = nullptr;
    close_result_pipe();
    if (w)
        kill_process(w);
}

constexpr mqtt_method_row rows[] = {
    {"cap_neighbor_req", mqtt_role::re, nullptr, nullptr,
     [](mqtt_inbound &m) { re_handle_cap_scan_neighbor_request(m.client, m.payload); }},
};

}  // namespace

constexpr feature neighbor_scan_feature{"neighbor_scan", rows, {}, nullptr, nullptr, stop};

int get_front_haul_ssid(wifi_ssid &ssid) {
    // The extra byte leaves room for a terminator after an SSID of full length.
    char text[wifi_ssid_size + 1] = {};
    const std::string cmd = sys_path("/usr/sbin/mesh_connect.sh") + " ap_pruduct_wifi get_ssid 2>/dev/null";
    if (!get_cmd_result(cmd.c_str(), text, sizeof text)) {
        VN_LOG(LOG_DEBUG, "[ch_adj]get ssid fail\n");
        return -1;
    }
    // The padding matters: get_ap_neighbor_info compares all wifi_ssid_size bytes, so leftover
    // bytes behind a short name would keep it from matching.
    ssid.fill(0);
    memcpy(ssid.data(), text, strnlen(text, wifi_ssid_size));
    return 0;
}

mesh_scan_result scan_mesh_bsses(const char *ifname, const wifi_ssid &ssid) {
    mesh_scan_result r{};
    r.rc = wifi_scan(
        ifname,
        [&ssid](const wifi_scan_entry &e) {
            return memcmp(e.ssid, ssid.data(), wifi_ssid_size) == 0 && e.signal >= signal_min;
        },
        r.list);
    return r;
}

int get_ap_neighbor_info(const char *ifname, const mesh_scan_result &found, scan_neighbor_info *info) {
    const int rc = found.rc;
    const wifi_scan_list &list = found.list;
    if (rc == WIFI_ERR_NO_IFACE) {
        VN_LOG(LOG_DEBUG, "IWINFO No such interface ifname[%s]\n", ifname);
        return -1;
    }
    if (rc != WIFI_OK) {
        VN_LOG(LOG_DEBUG, "IWINFO Scanning not possible\n");
        return -1;
    }
    if (list.heard == 0)
        VN_LOG(LOG_DEBUG, "[ch_adj]No scan results\n\n");
    for (size_t i = 0; i < list.count && i < std::size(info->neighbor); ++i) {
        hw_neighbor &n = info->neighbor[i];
        mac_upper(list.entries[i].bssid, n.mac);
        n.channel = list.entries[i].channel;
        n.rssi = list.entries[i].signal - 256;
        VN_LOG(LOG_DEBUG, "[ch_adj]i=%d ch=%d mac=%s rssi=%d\n", static_cast<int>(i), n.channel, n.mac, n.rssi);
        info->neighbor_num = static_cast<uint8_t>(i + 1);
    }
    return 0;
}

void parse_2g_chutil(const char *text, uint8_t *util, int len) {
    const char *line = text;
    while (line && *line) {
        int channel = 0;
        long a = 0, b = 0;
        // Lines that do not begin with three numbers, such as a heading, fail here and are passed
        // over.
        if (sscanf(line, "%d,%ld,%ld,", &channel, &a, &b) == 3) {
            const int slot = spread_slot(channel);
            if (slot >= 0 && slot < len) {
                const double busy = static_cast<unsigned long>(b), total = static_cast<unsigned long>(a);
                // "6,200,50," gives slot 1 and 50 * 100 / 200 = 25. "6,100,300," gives 300, which
                // is capped at 255 before the conversion to an integer.
                const double pct = total == 0 ? 0 : busy * 100 / total;
                util[slot] = util_byte(pct >= 255 ? 255 : static_cast<long long>(pct));
            }
        }
        // A last line without a newline has been read by now; strchr then returns null and the
        // loop ends.
        line = strchr(line, '\n');
        if (line)
            ++line;
    }
}

int get_2g_chutil_info(uint8_t *util, int len) {
    std::string out(chutil_output_max, '\0');
    const std::string cmd = sys_path("/sbin/vnwhc_channel.sh") + " get_chan_util if2G";
    if (!get_cmd_result(cmd.c_str(), out.data(), out.size()))
        return -1;
    // Channels the script does not list are reported as 0. On the failure path above util is left
    // unwritten, so callers must check the result before reading it.
    memset(util, 0, static_cast<size_t>(len));
    parse_2g_chutil(out.c_str(), util, len);
    return 0;
}

int mqtt_publish_re_scan_neighbor_info_reply(mqtt_client *client, const scan_neighbor_info &info) {
    if (!client) {
        VN_LOG(LOG_ERR, "mqtt client is null\n");
        return MQTT_PUBLISH_NOT_SENT;
    }
    msg::json_ptr payload(json_object_new_object());
    json_object *list = json_object_new_array();
    if (!payload || !list) {
        json_object_put(list);
        VN_LOG(LOG_ERR, "new json object failed");
        return MQTT_PUBLISH_NOT_SENT;
    }
    // p is borrowed and ends with the move of payload below. list has no owner until it is added
    // as neighborinfo, so a return placed in between would have to release it.
    json_object *p = payload.get();
    json_object_object_add(p, "ip", json_object_new_string(cfg.lan_ip));
    json_object_object_add(p, "ch1_util", json_object_new_int(info.ch1_util));
    json_object_object_add(p, "ch6_util", json_object_new_int(info.ch6_util));
    json_object_object_add(p, "ch11_util", json_object_new_int(info.ch11_util));
    json_object_object_add(p, "neighborCnt", json_object_new_int(info.neighbor_num));
    for (int i = 0; i < info.neighbor_num; ++i) {
        json_object *n = json_object_new_object();
        json_object_object_add(n, "mac", json_object_new_string(info.neighbor[i].mac));
        json_object_object_add(n, "channel", json_object_new_int(info.neighbor[i].channel));
        json_object_object_add(n, "rssi", json_object_new_int(info.neighbor[i].rssi));
        json_object_array_add(list, n);
    }
    json_object_object_add(p, "neighborinfo", list);
    msg::json_ptr env = mqtt_envelope("scan_info_list", std::move(payload));
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_level = LOG_ERR;
    opts.log_prefix = "[ch_adj] msg: ";
    const int rc = mqtt_publish_envelope(client, mqtt_topic_cap().c_str(), env.get(), opts);
    if (rc != MQTT_PUBLISH_SENT)
        VN_LOG(LOG_ERR, "mqtt client is not running\n");
    return rc;
}

void re_handle_cap_scan_neighbor_request(mqtt_client *client, const char *payload) {
    msg::json_ptr obj = payload ? msg::parse(payload) : nullptr;
    const char *result = "re_get_neibor_info_policy blobmsg_parse error";
    if (obj && json_object_is_type(obj.get(), json_type_object)) {
        json_object *tb[1];
        msg::parse_policy(request_policy, 1, obj.get(), tb);
        // version only has to be present; its value is not looked at.
        if (!tb[0]) {
            result = "parse param failed";
        } else {
            result = "success";
            // The announcement goes out before start_scan and does not depend on it: a request
            // that arrives during a scan is announced too, but starts no second scan.
            mqtt_publish_set_re_scan_status(client, 1, RE_SCAN_NEIGHBOR);
            start_scan(client);
        }
    }
    VN_LOG(LOG_NOTICE, "[ch_adj] resm: %s !\n", result);
}
