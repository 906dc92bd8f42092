#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/paths.h"

namespace {

constexpr char cut_mark[] = "...";
constexpr char ident[] = "vn_info_sync_mqtt";

// Under a sysroot the node's own syslog listens at its root's /dev/log,
// which the C library's syslog() cannot name: lines go there as datagrams
// in the C library's own format. -1: the C library's syslog().
int node_log_fd = -1;
sockaddr_un node_log_addr{};
// In a forked child the C library's syslog() is never called: its
// descriptor was closed with the others (the number may be reused), and its
// lock may be held by a thread that did not come along.
bool own_socket_only = false;

void open_node_log() {
    const std::string path = sys_path("/dev/log");
    if ((path == "/dev/log" && !own_socket_only) || path.size() >= sizeof node_log_addr.sun_path)
        return;
    node_log_addr.sun_family = AF_UNIX;
    memcpy(node_log_addr.sun_path, path.c_str(), path.size() + 1);
    node_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text"; a node whose syslog is not
// listening loses the line, as syslog() would.
void send_node_log(int level, const char *line) {
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm parts{};
    if (localtime_r(&now, &parts))
        strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &parts);
    std::string datagram = "<" + std::to_string(LOG_DAEMON | level) + ">" + stamp + " " + ident + "[" +
                           std::to_string(getpid()) + "]: " + line;
    sendto(node_log_fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&node_log_addr), sizeof node_log_addr);
}

}  // namespace

std::atomic<int> log_level{LOG_NOTICE};
std::atomic<int> log_mode{LOG_MODE_SYSLOG};

int log_init() {
    openlog(ident, LOG_PID, LOG_DAEMON);
    open_node_log();
    return 0;
}

void log_reopen() {
    own_socket_only = true;
    node_log_fd = -1;
    open_node_log();
}

void log_(int level, const char *func, int line, const char *fmt, ...) {
    if (log_level < level) {
        fputs("cmd;log level error\n ", stderr);
        return;
    }
    // The caller's text is expanded first and the "name(line):" prefix is
    // added as plain text, so a name can never be read as a format. A line
    // shows at most a bounded prefix of what it quotes: a received message
    // may be megabytes long.
    char text[LOG_LINE_MAX + sizeof cut_mark];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, LOG_LINE_MAX + 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        text[0] = '\0';
    else if (static_cast<size_t>(n) > LOG_LINE_MAX)
        memcpy(text + LOG_LINE_MAX, cut_mark, sizeof cut_mark);
    if (log_mode == LOG_MODE_SYSLOG && node_log_fd >= 0)
        send_node_log(level, (std::string(func) + "(" + std::to_string(line) + "):" + text).c_str());
    else if (log_mode == LOG_MODE_SYSLOG && !own_socket_only)
        syslog(LOG_DAEMON | level, "%s(%d):%s\n", func, line, text);
    else
        fprintf(stderr, "%s(%d):%s\n", func, line, text);
}

int log_level_set(int level) {
    if (level < LOG_EMERG || level > LOG_DEBUG) {
        VN_LOG(LOG_ERR, "Set log level to %d error", level);
        return -1;
    }
    log_level = level;
    return 0;
}

int log_mode_set(int mode) {
    if (mode != LOG_MODE_SYSLOG && mode != LOG_MODE_STDERR) {
        VN_LOG(LOG_ERR, "set log mode to %d[%s] error\n", mode, "LOG_MODE_STDERR");
        return -1;
    }
    log_mode = mode;
    return 0;
}
