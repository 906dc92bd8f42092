#include "mqtt/link_check.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/log.h"

namespace {

// Probes start after 5 idle seconds, every 3 s; with the user timeout the
// connection ends 20 s after the last thing the broker sent (a probe's answer
// counts), well inside the MQTT keep-alive.
constexpr int idle_s = 5;
constexpr int interval_s = 3;
constexpr int probes = 5;
constexpr unsigned user_timeout_ms = 20000;

bool set_option(int fd, int level, int name, int value, const char *what) {
    if (setsockopt(fd, level, name, &value, sizeof value) == 0)
        return true;
    VN_LOG(LOG_WARNING, "Unable to set %s on the broker socket: %s", what, strerror(errno));
    return false;
}

}  // namespace

bool mqtt_set_link_checks(int fd) {
    if (fd < 0)
        return false;
    bool ok = set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    ok = set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s, "TCP_KEEPIDLE") && ok;
    ok = set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s, "TCP_KEEPINTVL") && ok;
    ok = set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT") && ok;
    return set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms), "TCP_USER_TIMEOUT") &&
           ok;
}
