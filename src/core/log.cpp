#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char cut_mark[] = "...";

}  // namespace

std::atomic<int> log_level{LOG_NOTICE};
std::atomic<int> log_mode{LOG_MODE_SYSLOG};

int log_init() {
    openlog("vn_info_sync_mqtt", LOG_PID, LOG_DAEMON);
    return 0;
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
    if (log_mode == LOG_MODE_SYSLOG)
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
