// Owning a file descriptor, and writing a buffer whole.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Closes its descriptor (when it holds one) at the end of its scope.
struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f = -1) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0)
            close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    // Hands the descriptor over (to a close whose result matters).
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Repeats partial writes until all len bytes are written; false when a write
// fails (errno tells why).
inline bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}
