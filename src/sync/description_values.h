// The values of the RE's description that are no firmware program's output:
// UCI options and plain files, read as "uci get" and "cat" would have printed
// them, and the values fixed for the daemon's lifetime, read once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace uci {
struct package;
}

// A program's output as the command helper gives it with this limit: at most
// limit characters, one trailing newline dropped, up to the first NUL.
std::string output_as_read(const std::string &printed, size_t limit);
// What "uci get PKG.SECTION.OPTION" prints for this package (a list's values
// joined by spaces), as read with this limit; nullopt when the package is
// missing or has no such option.
std::optional<std::string> uci_printed(const uci::package *pkg, const char *section, const char *option,
                                       size_t limit);
// What "cat PATH" prints (nothing for a missing file), as read with this limit.
std::string file_printed(const std::string &path, size_t limit);

// Read at start: nullopt where a program could not be started.
struct description_fixed {
    std::optional<std::string> color, channel, hardware, version, sn;
    std::string wifiaccess, support_wifi;
};
// Reads them: "nvram get color" and "bdata get SN" run once, the version
// file and the two feature switches are read through the UCI port.
description_fixed description_fixed_read();
