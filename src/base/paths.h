// Every platform path goes through sys_path(): on a router VN_SYSROOT is unset
// and paths are used as they are; on a workstation each node has its own root.
#pragma once

#include <string>

// Prefixes an absolute path with $VN_SYSROOT (read on every call, so tests
// may change it). Relative paths and /proc/<pid> paths are returned as given.
std::string sys_path(const std::string &path);
