/*
 * Moves absolute paths below the directory in VN_SYSROOT, leaving process entries in /proc where
 * they are.
 */
#include "base/paths.h"

#include <cctype>
#include <cstdlib>

namespace {

// /proc/<pid>/... names a real process, never a node's file.
bool is_process_path(const std::string &path) {
    if (path.compare(0, 6, "/proc/") != 0 || path.size() < 7)
        return false;
    return std::isdigit(static_cast<unsigned char>(path[6])) || path.compare(6, 4, "self") == 0;
}

}  // namespace

std::string sys_path(const std::string &path) {
    const char *root = getenv("VN_SYSROOT");
    if (!root || !*root || path.empty() || path[0] != '/' || is_process_path(path))
        return path;
    std::string r(root);
    // Root /tmp/n1/ and path /etc/config give /tmp/n1/etc/config; a root of / leaves the path
    // unchanged.
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r + path;
}
