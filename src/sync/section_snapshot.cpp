#include "sync/section_snapshot.h"

#include <cstring>
#include <utility>

#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "radio/cap_state.h"
#include "sync/digest.h"

namespace {

constexpr char syncbuf_cmd[] = "mesh_cmd syncbuf 2>/dev/null";
// Shorter output is an error text, not settings.
constexpr size_t min_valid_len = 15;

struct snapshot {
    std::string text;
    char md5[33] = "";
};

snapshot wifi;

// It lives on the event-loop thread, which runs every message, bus request
// and timer in turn: whatever made a text current last is the newest.
void make_current(snapshot &s, std::string text, char (&digest)[33]) {
    doMd5(text.c_str(), s.md5);
    memcpy(digest, s.md5, sizeof digest);
    if (!cfg.is_whc_cap) {
        s.text.clear();
        return;
    }
    s.text = std::move(text);
    // New settings may carry new channels.
    cap_state_invalidate();
}

// A digest that another path wrote (a test, a restart of the record) means
// the text must be had again.
const std::string *held(const snapshot &s, const char (&digest)[33]) {
    return !s.text.empty() && strcmp(s.md5, digest) == 0 ? &s.text : nullptr;
}

}  // namespace

bool wifi_snapshot_refresh() {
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
    make_current(wifi, std::move(buf), cfg.wifi_md5);
    VN_LOG(LOG_NOTICE, "wifi_md5 = %s\n", cfg.wifi_md5);
    return true;
}

void wifi_snapshot_take(const char *text) {
    if (text)
        make_current(wifi, text, cfg.wifi_md5);
}

const std::string *wifi_snapshot() {
    if (const std::string *t = held(wifi, cfg.wifi_md5))
        return t;
    return wifi_snapshot_refresh() ? held(wifi, cfg.wifi_md5) : nullptr;
}
