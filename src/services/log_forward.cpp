#include "services/log_forward.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/cmd.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "mqtt/feature.h"
#include "mqtt/publish.h"
#include "platform/loop.h"

namespace {

constexpr size_t syslog_buf_size = 4096;  // one read: at most 4095 bytes and the terminator
// The CAP takes at most 63 characters of tag and of priority: a line start
// without both blanks by then has no prefix to repeat.
constexpr size_t prefix_max = 128;
constexpr char reload_cmd[] = "/etc/init.d/syslog-ng reload";
constexpr char include_folder[] = "/etc/syslog-ng.d";  // where the snippet goes

// The snippet as syslog-ng reads it; the two numbers are the daemon's pid and
// the pipe's write end.
constexpr char snippet_format[] =
    "filter f_json { match(\"\\\\{\" value(\"MESSAGE\")); };\n"
    "filter f_local7 { facility(local7);};\n"
    "template ozlog_template {\n"
    "    template(\"re.${PROGRAM} ${LEVEL} ${MSG}\\n\");\n"
    "    template_escape(no);\n"
    "};\n"
    "log {\n"
    "    source(src);\n"
    "    filter(f_local7);\n"
    "    filter(f_json);\n"
    "    destination(d_ozlog);\n"
    "};\n"
    "destination d_ozlog { pipe(\"/proc/%d/fd/%d\" template(ozlog_template)); };\n"
    "log {\n"
    "    source(kernel);\n"
    "    filter(f_json);\n"
    "    destination(d_ozlog);\n"
    "};\n";

char syslog_buf[syslog_buf_size];
loop::fd_watch syslog_collect;
// The write end stays open here: syslog-ng opens it through /proc.
fd_owner pipe_write;
fd_owner pipe_read;
mqtt_client *log_client = nullptr;
log_line_splitter splitter;

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};

void reload_syslog_ng() { shell_cmd(sys_path(reload_cmd).c_str()); }

void syslog_read_cb(loop::fd_watch *w, unsigned) {
    for (;;) {
        ssize_t n = read(w->fd, syslog_buf, sizeof syslog_buf - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Never while the daemon holds the write end; a watch on a pipe
            // that stays readable would otherwise spin the loop.
            VN_LOG(LOG_ERR, "syslog pipe closed: %s", n < 0 ? strerror(errno) : "end of file");
            loop::fd_delete(w);
            return;
        }
        syslog_buf[n] = '\0';
        splitter.feed(log_client, syslog_buf, size_t(n));
    }
}

void start(const feature_context &ctx) {
    if (cfg.is_whc_re)
        syslog_sync_init(ctx.client);
}

}  // namespace

constexpr feature log_forward_feature{"log_forward", {}, {}, nullptr, start, syslog_sync_done};

// Runs once per forwarded line, hence the silenced logging. syslog_forward_lines ignores the
// result, so a line that could not be sent is not tried again.
int mqtt_publish_log(mqtt_client *client, const char *line) {
    msg::json_ptr env = mqtt_envelope("re_log", line);
    if (!env)
        return MQTT_PUBLISH_NOT_SENT;
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    opts.log_failure = false;
    return mqtt_publish_envelope(client, MQTT_TOPIC_CAP, env.get(), opts);
}

namespace {

// Length of "re.PROG LEVEL " at the start of line, or npos.
size_t prefix_length(const std::string &line) {
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    return second == std::string::npos ? second : second + 1;
}

}  // namespace

void log_line_splitter::piece(mqtt_client *client, const std::string &text, bool line_ends) {
    if (in_line_) {
        if (!text.empty())
            mqtt_publish_log(client, (prefix_ + text).c_str());
    } else if (line_ends) {
        if (!text.empty())
            mqtt_publish_log(client, text.c_str());
    } else {
        size_t prefix = prefix_length(text);
        if (prefix == std::string::npos && text.size() < prefix_max) {
            head_ = text;  // sent with what follows
            return;
        }
        mqtt_publish_log(client, text.c_str());
        prefix_ = prefix == std::string::npos ? "" : text.substr(0, prefix);
        in_line_ = true;
    }
    if (line_ends) {
        in_line_ = false;
        prefix_.clear();
    }
}

void log_line_splitter::feed(mqtt_client *client, const char *text, size_t len) {
    const char *end = text + len;
    while (text < end) {
        const char *nl = static_cast<const char *>(memchr(text, '\n', size_t(end - text)));
        const char *stop = nl ? nl : end;
        std::string part = head_ + std::string(text, stop);
        head_.clear();
        piece(client, part, nl != nullptr);
        text = stop + 1;
    }
}

void log_line_splitter::reset() {
    in_line_ = false;
    prefix_.clear();
    head_.clear();
}

int syslog_sync_init(mqtt_client *client) {
    syslog_sync_done();
    std::unique_ptr<FILE, file_close> snippet(fopen(sys_path(SYSLOG_SNIPPET).c_str(), "w"));
    if (!snippet) {
        // OpenWrt's default logger is logd: forwarding needs syslog-ng in the image.
        struct stat folder;
        if (stat(sys_path(include_folder).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
            VN_LOG(LOG_ERR, "RE log forwarding off: syslog-ng is not installed (no %s)", include_folder);
        VN_LOG(LOG_ERR, "Can't edit syslog conf!");
        return -1;
    }
    int fds[2];
    // Close-on-exec: the workers' programs have no business with the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VN_LOG(LOG_ERR, "Can't create syslog pipe!");
        return -1;
    }
    pipe_read.fd = fds[0];
    pipe_write.fd = fds[1];
    fcntl(pipe_read.fd, F_SETFL, fcntl(pipe_read.fd, F_GETFL) | O_NONBLOCK);
    bool written = fprintf(snippet.get(), snippet_format, int(getpid()), pipe_write.fd) > 0;
    if (fclose(snippet.release()) != 0 || !written)
        VN_LOG(LOG_ERR, "Can't edit syslog conf!");
    reload_syslog_ng();
    log_client = client;
    splitter.reset();
    syslog_collect.fd = pipe_read.fd;
    syslog_collect.cb = syslog_read_cb;
    loop::fd_add(&syslog_collect, loop::READ);
    return 0;
}

void syslog_sync_done() {
    if (pipe_read.fd < 0)
        return;
    loop::fd_delete(&syslog_collect);
    // Deleted before the reload, so that the configuration syslog-ng then reads no longer names
    // the pipe.
    unlink(sys_path(SYSLOG_SNIPPET).c_str());
    // syslog-ng lets go of the pipe before the daemon closes it.
    reload_syslog_ng();
    close(pipe_read.release());
    close(pipe_write.release());
    syslog_collect.fd = -1;
    log_client = nullptr;
}
