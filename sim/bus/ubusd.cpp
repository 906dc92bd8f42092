// Bus daemon of the sim platform: one per node, on
// $VN_SYSROOT/var/run/ubus.sock unless -s names another socket.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/bus/client.h"
#include "sim/bus/server.h"

namespace {

int usage() {
    fprintf(stderr, "usage: ubusd [-s SOCKET]\n");
    return 1;
}

// Missing folders on the way are created; the socket's own folder owner-only.
void make_folder(const std::string &socket_path) {
    std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos)
        mkdir(dir.substr(0, pos).c_str(), 0755);
    if (!dir.empty())
        mkdir(dir.c_str(), 0700);
}

// A socket left by a daemon that died is replaced; a live one is not.
bool in_use(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return false;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return true;
    }
    simbus::client probe;
    if (probe.open(path) == 0) {
        errno = EADDRINUSE;
        return true;
    }
    unlink(path.c_str());
    return false;
}

int listen_on(const std::string &path) {
    sockaddr_un addr;
    if (!simbus::socket_address(path, &addr))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    mode_t old = umask(0177);  // the socket is owner-only from its first moment
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc < 0 || listen(fd, SOMAXCONN) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = simbus::default_socket();
    if (!simbus::socket_option(argc, argv, &path) || optind != argc)
        return usage();

    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int sig_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

    make_folder(path);
    if (in_use(path)) {
        fprintf(stderr, "ubusd: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    int listen_fd = listen_on(path);
    if (listen_fd < 0 || sig_fd < 0) {
        fprintf(stderr, "ubusd: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    int rc;
    {
        simbus::server srv(listen_fd, sig_fd);
        rc = srv.run();
    }
    unlink(path.c_str());
    if (rc < 0) {
        fprintf(stderr, "ubusd: event loop failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
