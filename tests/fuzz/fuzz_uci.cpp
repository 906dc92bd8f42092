// UCI text from outside (package files, staged-change files), read through
// libuci by the UCI port and the daemon's configuration loaders: any bytes
// must give a package or an error; a package read must survive a commit and
// read back the same; staged changes are replayed or refused.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "config/config.h"
#include "base/log.h"
#include "platform/uci.h"
#include "sync/ozled_sync.h"

namespace {

// The loaders' packages; each gets the same text.
constexpr const char *packages[] = {"vessun", "misc", "bind", "ozled", "port_map", "port_service", "fuzz"};

std::string make_root() {
    char tmpl[] = "/tmp/vn-fuzz-uci-XXXXXX";
    if (!mkdtemp(tmpl))
        __builtin_trap();
    std::string root = tmpl;
    setenv("VN_SYSROOT", root.c_str(), 1);
    for (const char *dir : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"})
        mkdir((root + dir).c_str(), 0755);
    log_level_set(LOG_EMERG);
    return root;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool plain_types(const uci::package &p) {
    for (const uci::section &s : p.sections)
        for (char c : s.type)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
                return false;
    return true;
}

// The added section goes last, so b holds a's sections first.
bool same_package(const uci::package &a, const uci::package &b) {
    if (b.sections.size() != a.sections.size() + 1)
        return false;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const uci::section &s = a.sections[i], &t = b.sections[i];
        if (s.type != t.type || s.anonymous != t.anonymous || (!s.anonymous && s.name != t.name) ||
            s.options.size() != t.options.size())
            return false;
        for (size_t k = 0; k < s.options.size(); ++k) {
            const uci::option &o = s.options[k], &p = t.options[k];
            if (o.name != p.name || o.is_list != p.is_list || o.values != p.values)
                return false;
        }
    }
    return true;
}

void check_package(const std::string &root, const std::string &text) {
    for (const char *name : packages)
        write_file(root + "/etc/config/" + name, text);
    write_file(root + "/tmp/.uci/fuzz", "");
    uci::context ctx;
    const uci::package *pkg = ctx.load("fuzz");
    if (!pkg) {
        if (ctx.error().empty())
            __builtin_trap();
    } else {
        uci::package before = *pkg;
        if (ctx.add_section("fuzz", "fuzz_added", nullptr) != 0 || ctx.commit("fuzz") != 0)
            __builtin_trap();
        uci::context again;
        const uci::package *back = again.load("fuzz");
        if (plain_types(before) && (!back || !same_package(before, *back)))
            __builtin_trap();
    }
    config_get_netmode();
    config_get_model();
    config_get_misc();
    config_get_bind();
    config_get_mesh_version();
    config_get_xled_md5();
    config_get_iptv();
}

void check_changes(const std::string &root, const std::string &text) {
    write_file(root + "/etc/config/fuzz", "config common 'common'\n\toption CAP_IP '10.0.0.1'\n");
    write_file(root + "/tmp/.uci/fuzz", text);
    uci::context ctx;
    if (!ctx.load("fuzz") && ctx.error().empty())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = make_root();
    std::string text(reinterpret_cast<const char *>(data), size);
    check_package(root, text);
    check_changes(root, text);
    return 0;
}
