// UCI text from outside (package files, staged-change files): any bytes must
// give a package or a parse error, and what a parsed package writes must read
// back to the same text; staged changes must read back from their own lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/uci/change.h"
#include "sim/uci/syntax.h"

namespace {

void check_package(const std::string &text) {
    uci::package pkg;
    pkg.name = "fuzz";
    simuci::parse_error err;
    if (!simuci::parse(text, pkg, err)) {
        if (err.reason.empty() || err.line < 1 || err.byte < 1)
            __builtin_trap();
        return;
    }
    std::string written = simuci::format(pkg, true);
    uci::package again;
    again.name = "fuzz";
    if (!simuci::parse(written, again, err) || simuci::format(again, true) != written)
        __builtin_trap();
}

void check_changes(const std::string &text) {
    for (const simuci::change &c : simuci::read_changes(text)) {
        std::vector<simuci::change> back = simuci::read_changes(simuci::save_line(c));
        if (back.size() != 1 || back[0].what != c.what || back[0].sec != c.sec ||
            back[0].opt != c.opt || back[0].value != c.value)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    check_package(text);
    check_changes(text);
    return 0;
}
