#include "app/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/paths.h"

namespace {

// Held until the process ends; the kernel drops the lock with it.
fd_owner held;

// The PID the holder wrote, 0 when unreadable.
long holder_pid(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? strtol(text, nullptr, 10) : 0;
}

}  // namespace

bool instance_lock_take() {
    const std::string path = sys_path(INSTANCE_PID_FILE);
    fd_owner fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0) {
        // Without a writable /var/run there is nothing to guard against.
        fprintf(stderr, "vn_info_sync_mqtt: cannot open %s: %s; running without the lock\n", path.c_str(),
                strerror(errno));
        return true;
    }
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "vn_info_sync_mqtt: already running (pid %ld, %s); not starting a second one\n",
                holder_pid(fd.fd), path.c_str());
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.fd, 0) != 0 || !write_all(fd.fd, pid.data(), pid.size()))
        fprintf(stderr, "vn_info_sync_mqtt: cannot write %s: %s\n", path.c_str(), strerror(errno));
    held.fd = fd.release();
    return true;
}
