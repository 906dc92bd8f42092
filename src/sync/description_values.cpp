#include "sync/description_values.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/cmd.h"
#include "base/paths.h"
#include "platform/uci.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen() never reaches
// fclose().
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

std::optional<std::string> command_printed(const char *cmd, size_t limit) {
    std::string buf(limit + 1, '\0');
    if (!get_cmd_output(cmd, buf.data(), buf.size()))
        return std::nullopt;
    return std::string(buf.c_str());
}

// "uci -q get ... || echo FALLBACK".
std::string uci_or(const uci::package *pkg, const char *section, const char *option, const char *fallback,
                   size_t limit) {
    // The fallback stands in only for a missing option; one that is present but empty stays empty.
    std::optional<std::string> v = uci_printed(pkg, section, option, limit);
    return v ? *v : output_as_read(std::string(fallback) + "\n", limit);
}

}  // namespace

std::string output_as_read(const std::string &printed, size_t limit) {
    // The helper reads one byte past the limit, so that a newline just past
    // the kept text is seen and dropped.
    std::string s = printed.substr(0, limit + 1);
    // Drops a single newline, and before the cut. With limit 4, "1234\n" and "12345\n" both give
    // "1234".
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (s.size() > limit)
        s.resize(limit);
    // Ends the text at the first NUL byte, as reading it as a C string would.
    s.resize(strnlen(s.data(), s.size()));
    return s;
}

std::optional<std::string> uci_printed(const uci::package *pkg, const char *section, const char *option,
                                       size_t limit) {
    // A missing package, section or option all end in nullopt, which lets callers tell "not set"
    // from an empty value.
    const uci::section *sec = pkg ? pkg->find(section) : nullptr;
    const uci::option *opt = sec ? sec->find(option) : nullptr;
    if (!opt)
        return std::nullopt;
    std::string printed;
    for (const std::string &v : opt->values) {
        // The values of a list option are joined by spaces: "a" and "b" give "a b".
        if (!printed.empty())
            printed += ' ';
        printed += v;
    }
    return output_as_read(printed + "\n", limit);
}

std::string file_printed(const std::string &path, size_t limit) {
    // The "e" mode sets close-on-exec, so programs started meanwhile do not inherit the file.
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "re"));
    if (!f)
        return "";
    std::string buf(limit + 1, '\0');
    buf.resize(fread(buf.data(), 1, buf.size(), f.get()));
    return output_as_read(buf, limit);
}

description_fixed description_fixed_read() {
    description_fixed d;
    // These two are unset only when the command cannot be started, and their keys are then left
    // out. The version texts below become empty instead, and their keys are still sent.
    d.color = command_printed("nvram get color", 4);
    d.sn = command_printed("bdata get SN", 17);
    {
        uci::context ctx;
        const uci::package *version = ctx.load(sys_path("/usr/share/vessun/vessun_version"));
        // "uci get" prints nothing for a missing option: an empty text.
        d.channel = uci_printed(version, "version", "CHANNEL", 9).value_or("");
        d.hardware = uci_printed(version, "version", "HARDWARE", 9).value_or("");
        d.version = uci_printed(version, "version", "ROM", 19).value_or("");
    }
    uci::context ctx;
    const uci::package *misc = ctx.load("misc");
    // The defaults differ: without the option the first switch reads as "0" and the second as "1".
    d.wifiaccess = uci_or(misc, "features", "supportWifiAccessCtl", "0", 1);
    d.support_wifi = uci_or(misc, "features", "supportWifi", "1", 1);
    return d;
}
