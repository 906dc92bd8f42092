// Replacing a file whole: readers see the old content or the new, never half.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Gives name (relative to the folder dirfd, or a path with AT_FDCWD) the
// bytes, or leaves it as it was: they go to a new hidden file beside it
// (created with mode whatever the umask, never through a link), reach
// storage, and only then take its name; the folder entry is synced too.
// 0, or the errno of the step that failed.
int replace_file(int dirfd, const std::string &name, const void *data, size_t len, mode_t mode);
