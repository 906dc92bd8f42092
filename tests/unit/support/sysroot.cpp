/*
 * Builds a temporary directory tree, points VN_SYSROOT at it, changes PATH for a while, and runs
 * shell commands with their output captured. The environment belongs to the whole process, so
 * programs started while a fixture lives inherit its values. Each fixture restores what it found
 * when it was made, so nested ones must end in reverse order. Scripts go through write(), and
 * calls() reads back the log that a recorder() body appends to.
 */
#include "tests/unit/support/sysroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

void make_parents(const std::string &path) {
    // The search starts at 1 to skip the leading slash, and the last component is not created:
    // "/a/b/c" makes "/a" and "/a/b". For a folder that already exists mkdir fails, and that
    // result is ignored.
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        mkdir(path.substr(0, pos).c_str(), 0755);
}

namespace {

// A failed remove returns non-zero, which ends the nftw walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// Unit tests run at the speed of the behaviour: the daemon's fixed pauses
// (core/clock.h) last 0 ms here and in the daemons the tests start.
const bool instant_pauses = setenv("VN_TEST_INSTANT_PAUSES", "1", 1) == 0;

}  // namespace

sysroot::sysroot() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vn-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable buffer.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    if (const char *old = getenv("VN_SYSROOT")) {
        had_sysroot_ = true;
        old_sysroot_ = old;
    }
    setenv("VN_SYSROOT", root_.c_str(), 1);
}

sysroot::~sysroot() {
    // FTW_DEPTH visits a folder after its contents, since remove() deletes only empty folders;
    // FTW_PHYS keeps symbolic links from being followed out of the tree.
    nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (had_sysroot_)
        setenv("VN_SYSROOT", old_sysroot_.c_str(), 1);
    else
        unsetenv("VN_SYSROOT");
}

void sysroot::write(const std::string &rel, const std::string &content, int mode) const {
    // Whole or not at all: a daemon thread may read the file while a test
    // rewrites it (a half-written file reads as another setting).
    std::string p = path(rel);
    make_parents(p);
    std::string tmp = p + ".writing";
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    // Content and mode are both settled before the rename, so a script is already executable when
    // it appears under its final name.
    chmod(tmp.c_str(), mode);
    rename(tmp.c_str(), p.c_str());
}

void sysroot::script(const std::string &rel, const std::string &body) const {
    write(rel, "#!/bin/sh\n" + body, 0755);
}

// A missing file reads as "", so tests can poll a log before its writer has created it.
std::string sysroot::read(const std::string &rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool sysroot::exists(const std::string &rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

std::string sysroot::recorder(const std::string &name) {
    // The variables are left for the shell that runs the script; its append needs the sim/calls
    // folder to exist by then.
    return "echo \"$*\" >> \"$VN_SYSROOT/sim/calls/" + name + "\"\n";
}

std::string sysroot::calls(const std::string &name) const {
    return exists("/sim/calls/" + name) ? read("/sim/calls/" + name) : "";
}

path_prefix::path_prefix(const std::vector<std::string> &dirs) {
    const char *path = getenv("PATH");
    old_ = path ? path : "/usr/bin:/bin";
    std::string prefixed;
    for (const std::string &d : dirs)
        prefixed += d + ":";
    setenv("PATH", (prefixed + old_).c_str(), 1);
}

path_prefix::~path_prefix() { setenv("PATH", old_.c_str(), 1); }

run_result run(const std::string &cmdline, const std::string &input) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1], or it would not see end of file on its input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execl("/bin/sh", "sh", "-c", cmdline.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
        // the child may not read its input; that is its business
    }
    close(in[1]);

    run_result r;
    // Both pipes are watched together, so a child that fills one while the other is silent does
    // not block.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *bufs[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bufs[i]->append(buf, n);
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // goes on.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string bin_dir() {
    const char *d = getenv("VN_BIN_DIR");
    return d ? d : "";
}

std::string source_dir() {
    const char *d = getenv("VN_SOURCE_DIR");
    return d ? d : "";
}

}  // namespace test
