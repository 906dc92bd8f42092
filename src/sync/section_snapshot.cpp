#include "sync/section_snapshot.h"

#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "config/config.h"
#include "core/cmd.h"
#include "base/log.h"
#include "base/paths.h"
#include "radio/cap_state.h"
#include "sync/digest.h"
#include "sync/wifi_sync.h"

namespace {

constexpr char syncbuf_cmd[] = "mesh_cmd syncbuf 2>/dev/null";
// Shorter output is an error text, not settings.
constexpr size_t min_valid_len = 15;

// What the committed wireless file was when a text was made current. A
// commit replaces the file (a new inode), so any change made through UCI
// without the web apply step shows here, and the text is read again.
struct file_stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    timespec ctime = {};

    bool operator==(const file_stamp &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

file_stamp wireless_stamp() {
    file_stamp f;
    struct stat st;
    if (stat(sys_path("/etc/config/wireless").c_str(), &st) != 0)
        return f;
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
}

struct snapshot {
    std::string text;
    char md5[33] = "";
    file_stamp source;
};

snapshot wifi;

// It lives on the event-loop thread, which runs every message, bus request
// and timer in turn: whatever made a text current last is the newest.
void make_current(snapshot &s, std::string text, const file_stamp &source, char (&digest)[33]) {
    doMd5(text.c_str(), s.md5);
    s.source = source;
    memcpy(digest, s.md5, sizeof digest);
    if (!cfg.is_whc_cap) {
        s.text.clear();
        return;
    }
    s.text = std::move(text);
    // New settings may carry new channels.
    cap_state_invalidate();
}

// A digest that another path wrote (a test, a restart of the record), or a
// wireless file committed since, means the text must be had again.
const std::string *held(const snapshot &s, const char (&digest)[33]) {
    return !s.text.empty() && strcmp(s.md5, digest) == 0 && s.source == wireless_stamp() ? &s.text : nullptr;
}

}  // namespace

bool wifi_snapshot_refresh() {
    // Taken before the read: a commit while the text is read makes it stale.
    const file_stamp source = wireless_stamp();
    std::string buf(syncbuf_size, '\0');
    if (!get_cmd_output(syncbuf_cmd, buf.data(), buf.size())) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return false;
    }
    buf.resize(strlen(buf.c_str()));
    if (buf.size() <= min_valid_len) {
        VN_LOG(LOG_ERR, "\tjsonbuf invalid len: %d! ", int(buf.size()));
        return false;
    }
    make_current(wifi, std::move(buf), source, wifi_sync_state.wifi_md5);
    VN_LOG(LOG_NOTICE, "wifi_md5 = %s\n", wifi_sync_state.wifi_md5);
    return true;
}

void wifi_snapshot_take(const char *text) {
    if (text)
        make_current(wifi, text, wireless_stamp(), wifi_sync_state.wifi_md5);
}

const std::string *wifi_snapshot() {
    if (const std::string *t = held(wifi, wifi_sync_state.wifi_md5))
        return t;
    return wifi_snapshot_refresh() ? held(wifi, wifi_sync_state.wifi_md5) : nullptr;
}

void wifi_snapshot_follow_commits() {
    if (!wifi.text.empty() && !(wifi.source == wireless_stamp()))
        wifi_snapshot_refresh();
}
