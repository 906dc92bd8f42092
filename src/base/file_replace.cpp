/*
 * Writes the new content under a temporary name, then renames it over the target. Both names share
 * a folder because a rename cannot cross filesystems. Once the temporary file exists, a failure up
 * to and including the rename unlinks it.
 */
#include "base/file_replace.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

namespace {

// Threads share the PID, so this count keeps their temporary names apart.
std::atomic<unsigned> tmp_counter{0};

// ".<base>.<pid>.<n>" in name's own folder.
std::string temporary_name(const std::string &name) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(++tmp_counter);
}

void sync_folder(int dirfd, const std::string &name) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    fd_owner d(openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0)
        fsync(d.fd);
}

}  // namespace

int replace_file(int dirfd, const std::string &name, const void *data, size_t len, mode_t mode) {
    std::string tmp;
    fd_owner f;
    // A leftover file may hold the name; each attempt raises the counter and so tries another.
    for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
        tmp = temporary_name(name);
        f.fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST)
            return errno;
    }
    if (f.fd < 0)
        return EEXIST;
    int err = 0;
    // A write that returns 0 sets no errno; the cleared value then becomes EIO below.
    errno = 0;
    if (fchmod(f.fd, mode) != 0 || !write_all(f.fd, data, len) || fsync(f.fd) != 0)
        err = errno ? errno : EIO;
    if (close(f.release()) != 0 && !err)
        err = errno;
    if (!err && renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
        err = errno;
    if (err) {
        unlinkat(dirfd, tmp.c_str(), 0);
        return err;
    }
    // The new content is already in place, so a failed folder sync is not reported.
    sync_folder(dirfd, name);
    return 0;
}
