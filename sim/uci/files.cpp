/*
 * Wraps POSIX file calls for callers that want an errno value instead of a global errno.
 * replace_file gives readers either the old or the new content, never a mix, but it does not lock;
 * callers that read, change and write back hold a file_lock around the whole sequence.
 */
#include "sim/uci/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"

namespace simuci {

namespace {

// 0, or the errno of the write that failed.
int write_whole(int fd, const std::string &s) {
    // Cleared first so that a failure that sets no errno is reported as EIO and not as a stale
    // code.
    errno = 0;
    return write_all(fd, s.data(), s.size()) ? 0 : (errno ? errno : EIO);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// A failed open leaves out alone; a failed read may leave it holding part of the file.
int read_whole(const std::string &path, std::string &out) {
    fd_owner f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return errno;
    struct stat st;
    if (fstat(f.fd, &st) == 0 && !S_ISREG(st.st_mode))
        return EISDIR;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

int replace_file(const std::string &path, const std::string &content, int mode) {
    size_t slash = path.rfind('/');
    // The temporary file sits in the same folder because rename cannot cross file systems.
    std::string tmpl = parent_of(path) + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) +
                       ".XXXXXX";
    fd_owner f(mkostemp(tmpl.data(), O_CLOEXEC));
    if (f.fd < 0)
        return errno;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly. Content and
    // mode are synced before the rename, so a crash should not expose a half-written file under
    // the final name.
    int err = write_whole(f.fd, content);
    if (!err && fchmod(f.fd, mode) != 0)
        err = errno;
    if (!err && fsync(f.fd) != 0)
        err = errno;
    if (!err && close(f.release()) != 0)
        err = errno;
    if (!err && rename(tmpl.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmpl.c_str());
        return err;
    }
    fd_owner dir(open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        fsync(dir.fd);  // the rename itself reaches the disk
    return 0;
}

int append_file(const std::string &path, const std::string &content) {
    fd_owner f(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (f.fd < 0)
        return errno;
    return write_whole(f.fd, content);
}

// Starting at 1 skips a leading slash. For /tmp/.uci it makes /tmp with 0755, then /tmp/.uci with
// mode; a folder that exists keeps its own mode.
int make_dirs(const std::string &dir, int mode) {
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST)
            return errno;
        if (pos == std::string::npos)
            return 0;
    }
}

file_lock::file_lock(const std::string &path, mode m) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        err_ = errno;
        return;
    }
    // Waits until the lock is free and starts again when a signal interrupts the wait.
    while (flock(fd_, m == shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno != EINTR) {
            err_ = errno;
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

// Closing the descriptor releases the flock; the lock file itself stays on disk.
file_lock::~file_lock() {
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace simuci
