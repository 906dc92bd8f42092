// `stand_in_object [-s SOCKET] OBJECT DIR`: stands in for another daemon's
// bus object on the node's ubusd. Method METHOD is answered by DIR/METHOD
// when that is executable (argument JSON on its standard input, reply JSON
// on its standard output, non-zero exit: unknown error) or else by the
// content of DIR/METHOD.json. Answers are looked up on every call, so files
// may come and go. Every call is appended to DIR/calls.log as
// "METHOD ARGS_JSON". The socket defaults to the node's
// $VN_SYSROOT/var/run/ubus.sock.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/msg.h"
#include "core/paths.h"
#include "platform/bus.h"
#include "platform/loop.h"

namespace {

// A reply must fit in one bus message (1 MiB) once encoded.
constexpr size_t MAX_REPLY = size_t(1) << 19;

std::string g_dir;
bool g_lost = false;

bool valid_method(const char *m) { return *m && *m != '.' && !strchr(m, '/') && strlen(m) <= 255; }

bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char *plain(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

void log_call(const char *method, json_object *args) {
    std::string line = std::string(method) + " " + plain(args) + "\n";
    int fd = open((g_dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
        fprintf(stderr, "stand_in_object: cannot log to %s/calls.log\n", g_dir.c_str());
    if (fd >= 0)
        close(fd);
}

// Reads fd to its end; false when it holds more than MAX_REPLY.
bool read_all(int fd, std::string *text) {
    char buf[65536];
    bool fits = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fits;
        if (fits)
            text->append(buf, size_t(n));
        fits = fits && text->size() <= MAX_REPLY;
    }
}

// Runs the program directly (no shell) with the arguments as its input and
// waits for it; the bus port answers a call within its handler. The program
// stays in this process group, so whoever ends the server ends it too.
bool run_program(const std::string &path, json_object *args, std::string *out) {
    int in = memfd_create("args", MFD_CLOEXEC);
    const char *text = plain(args);
    size_t len = strlen(text);
    int pipe_fds[2];
    if (in < 0 || write(in, text, len) != ssize_t(len) || lseek(in, 0, SEEK_SET) < 0 ||
        pipe2(pipe_fds, O_CLOEXEC) < 0) {
        if (in >= 0)
            close(in);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(in, 0);
        dup2(pipe_fds[1], 1);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in);
    close(pipe_fds[1]);
    bool fits = pid > 0 && read_all(pipe_fds[0], out);
    close(pipe_fds[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0)
        fprintf(stderr, "stand_in_object: cannot run %s: %s\n", path.c_str(), strerror(errno));
    else if (!fits)
        fprintf(stderr, "stand_in_object: %s: reply too large\n", path.c_str());
    return pid > 0 && fits && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool read_file(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool fits = read_all(fd, text);
    close(fd);
    if (!fits)
        fprintf(stderr, "stand_in_object: %s: reply too large\n", path.c_str());
    return fits;
}

// Empty text: success without data.
int reply_text(bus::connection *conn, bus::request *req, const std::string &text, const std::string &from) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return bus::STATUS_OK;
    msg::json_ptr data = msg::parse(text.data(), text.size());
    if (!data) {
        fprintf(stderr, "stand_in_object: %s: reply is not a JSON object\n", from.c_str());
        return bus::STATUS_UNKNOWN_ERROR;
    }
    int rc = bus::send_reply(conn, req, data.get());
    return rc == bus::STATUS_OK ? rc : bus::STATUS_UNKNOWN_ERROR;
}

int on_call(bus::connection *conn, bus::request *req, const char *method, json_object *args) {
    log_call(method, args);
    if (!valid_method(method))
        return bus::STATUS_METHOD_NOT_FOUND;
    std::string path = g_dir + "/" + method, text;
    if (is_executable(path))
        return run_program(path, args, &text) ? reply_text(conn, req, text, path) : bus::STATUS_UNKNOWN_ERROR;
    path += ".json";
    if (!is_file(path))
        return bus::STATUS_METHOD_NOT_FOUND;
    return read_file(path, &text) ? reply_text(conn, req, text, path) : bus::STATUS_UNKNOWN_ERROR;
}

// The methods with an answer at start, for the object's listing.
std::vector<std::string> scan_methods(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (!valid_method(name.c_str()) || name == "calls.log")
            continue;
        std::string path = dir + "/" + name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && is_file(path))
            name.resize(name.size() - 5);
        else if (!is_executable(path))
            continue;
        names.push_back(name);
    }
    closedir(d);
    return names;
}

void on_signal(loop::fd_watch *w, unsigned) {
    signalfd_siginfo si;
    while (read(w->fd, &si, sizeof si) == ssize_t(sizeof si)) {
    }
    loop::cancel();
}

void on_lost(bus::connection *) {
    fprintf(stderr, "stand_in_object: connection to the bus lost\n");
    g_lost = true;
    loop::cancel();
}

int usage() {
    fprintf(stderr, "usage: stand_in_object [-s SOCKET] OBJECT DIR\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string sock = sys_path("/var/run/ubus.sock");
    int opt;
    while ((opt = getopt(argc, argv, "s:")) != -1) {
        if (opt != 's')
            return usage();
        sock = optarg;
    }
    if (argc - optind != 2)
        return usage();
    const char *object = argv[optind];
    g_dir = argv[optind + 1];

    signal(SIGPIPE, SIG_IGN);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    loop::fd_watch sig;
    sig.fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    sig.cb = on_signal;
    if (sig.fd < 0 || loop::init() < 0 || loop::fd_add(&sig, loop::READ) < 0) {
        fprintf(stderr, "stand_in_object: cannot set up the event loop\n");
        return 1;
    }

    std::vector<std::string> names = scan_methods(g_dir);
    std::vector<bus::method> methods;
    for (const std::string &name : names)
        methods.push_back({name.c_str(), nullptr, 0, on_call});
    const bus::object_def def{object, methods.data(), methods.size()};

    bus::connection *conn = bus::connect(sock.c_str());
    if (!conn) {
        fprintf(stderr, "stand_in_object: cannot connect to %s\n", sock.c_str());
        return 1;
    }
    bus::set_connection_lost(conn, on_lost);
    int rc = bus::add_object(conn, &def);
    if (rc != bus::STATUS_OK || bus::add_to_loop(conn) < 0) {
        fprintf(stderr, "stand_in_object: cannot add object %s: %s\n", object, bus::status_text(rc));
        bus::disconnect(conn);
        return 1;
    }
    loop::run();
    bus::disconnect(conn);
    loop::fd_delete(&sig);
    loop::done();
    return g_lost ? 1 : 0;
}
