#include "sync/digest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <mbedtls/md5.h>
#include <mbedtls/version.h>

#include "config/config.h"
#include "config/fixed_text.h"
#include "core/cmd.h"
#include "core/helpers.h"
#include "base/log.h"
#include "base/paths.h"
#include "mqtt/feature.h"
#include "mqtt/feature_hub.h"
#include "platform/uci.h"
#include "sync/access_sync.h"
#include "sync/backhaul_sync.h"
#include "sync/ozled_sync.h"
#include "sync/section_snapshot.h"
#include "sync/section_text.h"
#include "sync/smart_sync.h"
#include "sync/wifictl_sync.h"

std::string md5_of(std::string_view bytes) {
    unsigned char sum[16];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_md5(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sum);
#else
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sum);
#endif
    // Each snprintf below writes two digits and a NUL that the next pair overwrites; the last NUL
    // lands at index 32, hence 33 bytes.
    char hex[2 * sizeof sum + 1];
    for (size_t i = 0; i < sizeof sum; ++i)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return std::string(hex, 2 * sizeof sum);
}

namespace {

constexpr size_t short_digits = 31;
constexpr size_t full_digits = 32;
// Shorter command output is an error text, not settings or a digest.
constexpr size_t min_valid_len = 15;

void md5_hex(const char *text, char *out, size_t digits) {
    if (!text || !out)
        return;
    const std::string hex = md5_of(std::string_view(text));
    // md5_of() returns 32 digits, so neither length reads past hex. out must hold digits + 1
    // bytes: 32 for the short form, 33 for the full one.
    memcpy(out, hex.data(), digits);
    out[digits] = '\0';
}

}  // namespace

void doMd5(const char *text, char *out) { md5_hex(text, out, short_digits); }

void doFullMd5(const char *text, char *out) { md5_hex(text, out, full_digits); }

void init_wifi_md5() { wifi_snapshot_refresh(); }

void init_wifictl_md5() {
    char buf[64];
    const std::string cmd = "lua " + sys_path("/sbin/WifiAccessCtl.lua") + " md5sum";
    if (!get_cmd_output(cmd.c_str(), buf, sizeof buf)) {
        VN_LOG(LOG_ERR, "get cmd pipe fail(lua /sbin/WifiAccessCtl.lua md5sum)! ");
        return;
    }
    size_t len = strlen(buf);
    if (len <= min_valid_len) {
        VN_LOG(LOG_ERR, "wiffictl md5 invalid len: %d! ", int(len));
        return;
    }
    copy_text(wifictl_sync_state.wifictl_md5, std::string_view(buf, std::min(len, full_digits)));
    VN_LOG(LOG_ERR, "wifictl_md5 = %s\n", wifictl_sync_state.wifictl_md5);
}

void init_access_md5() {
    std::string text;
    if (!build_access_text(&text, true))
        return;
    doMd5(text.c_str(), access_sync_state.access_md5);
    VN_LOG(LOG_NOTICE, "access_md5 = %s\n", access_sync_state.access_md5);
}

void init_backhaul_md5() {
    std::string text;
    if (!build_backhaul_text(&text))
        return;
    doMd5(text.c_str(), backhaul_sync_state.backhaul_md5);
    VN_LOG(LOG_NOTICE, "backhaul_md5 = %s\n", backhaul_sync_state.backhaul_md5);
}

void init_smartcontroller_md5() {
    const std::string cmd =
        "md5sum " + sys_path("/etc/smartcontroller/SmartTask.sc") + " |awk '{print $1}' 2>/dev/null";
    // 32 bytes: the first 31 digits, as the other short digests.
    char buf[32];
    if (!get_cmd_output(cmd.c_str(), buf, sizeof buf)) {
        VN_LOG(LOG_ERR, " get cmd pipe fail! ");
        return;
    }
    copy_text(smart_sync_state.smart_md5, buf);
    VN_LOG(LOG_NOTICE, "smart_md5 = %s\n", smart_sync_state.smart_md5);
}

void init_section_digests() {
    for (const section_walk_step &s : hub_sections(section_order::start))
        if (s.section->init_digest)
            s.section->init_digest();
}

void revert_staged_wireless() {
    uci::context ctx;
    bool discarded = false;
    if (ctx.revert("wireless", &discarded) != 0)
        VN_LOG(LOG_ERR, "revert staged wireless changes: %s\n", ctx.error().c_str());
    else if (discarded)
        VN_LOG(LOG_NOTICE, "staged wireless changes of an unfinished apply discarded\n");
}

int uci_set_ozled_value(const char *option, const char *value) {
    if (!option || !value)
        return -1;
    return uci_set_option(__func__, "ozled", "settings", option, value);
}

void ozled_tag_renew() {
    // Seeded by the second; a later draw in the same second goes on with the
    // sequence instead of starting it again, and the tag always differs from
    // the last one: an RE holding a tag ignores settings that carry it.
    static time_t seeded_at = -1;
    time_t now = time(nullptr);
    if (now != seeded_at) {
        srand(static_cast<unsigned>(now));
        seeded_at = now;
    }
    const std::string last = ozled_sync_state.ozled_md5;
    char tag[33];
    do {
        char number[16];
        snprintf(number, sizeof number, "%d", rand());
        doMd5(number, tag);
    } while (last == tag);
    copy_text(ozled_sync_state.ozled_md5, tag);
    copy_text(ozled_sync_state.ozled_md5_timer, tag);
    uci_set_ozled_value("ozled_md5", tag);
    uci_set_ozled_value("ozled_md5_timer", tag);
}

namespace {

void prepare(const feature_context &) {
    // An apply cut off by a crash or a restart of the daemon: this RE runs
    // its committed settings, and reports them.
    if (cfg.is_whc_re)
        revert_staged_wireless();
    if (cfg.mesh_version > 1)
        init_section_digests();
}

}  // namespace

constexpr feature digest_feature{"digest", {}, {}, prepare, nullptr, nullptr};
