// `ubus_stub [-s SOCKET] OBJECT DIR`: stands in for another daemon's bus
// object. Method METHOD is answered by DIR/METHOD when that is executable
// (argument JSON on its standard input, reply JSON on its standard output,
// non-zero exit: unknown error) or else by the content of DIR/METHOD.json.
// Methods are looked up on every call, so files may come and go. Every call
// is appended to DIR/calls.log as "METHOD ARGS_JSON".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <string>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/msg.h"
#include "platform/bus.h"
#include "platform/loop.h"

namespace {

// A reply must fit in one bus message (1 MiB) with room for the envelope.
constexpr size_t MAX_REPLY = (size_t(1) << 20) - 4096;

// One running program: its process watch, the read end of its output pipe, the deferred bus
// request and the text gathered so far. It lives from start_job until on_exit removes it. The
// callbacks get only a pointer to the embedded watch and work back to the job from that.
struct job {
    loop::process proc;
    loop::fd_watch out;
    bus::deferred *req = nullptr;
    std::string path;
    std::string text;
    bool too_long = false;
};

// State shared by main and the loop's callbacks, which receive no user pointer of their own.
struct stub {
    bus::connection *conn = nullptr;
    std::string dir;
    std::list<job> jobs;  // stable addresses: the loop holds their watches
    loop::fd_watch signals;
};
stub S;

// The name becomes a path component under the served directory, so a slash or a leading dot is
// refused. That rules out "..", hidden files and other directories.
bool valid_method(const char *m) { return *m && *m != '.' && !strchr(m, '/') && strlen(m) <= 255; }

// The regular-file test matters because directories usually carry execute permission too.
bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text belongs to the JSON object, so it must be used before that object is freed or
// serialised again.
const char *plain(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// The reply for a method's text; empty text: success without data.
int reply_text(bus::deferred *d, bus::request *req, const std::string &text, const std::string &from) {
    msg::json_ptr data;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        data.reset(json_tokener_parse(text.c_str()));
        // A failed parse gives null, which is not of object type either, so this one test covers
        // both bad syntax and other JSON values.
        if (!json_object_is_type(data.get(), json_type_object)) {
            fprintf(stderr, "ubus_stub: %s: reply is not a JSON object\n", from.c_str());
            data.reset();
            if (d)
                bus::complete(S.conn, d, nullptr, bus::STATUS_UNKNOWN_ERROR);
            return bus::STATUS_UNKNOWN_ERROR;
        }
    }
    if (d)
        return bus::complete(S.conn, d, data.get(), bus::STATUS_OK);
    if (data)
        bus::send_reply(S.conn, req, data.get());
    return bus::STATUS_OK;
}

void log_call(const char *method, json_object *args) {
    std::string line = std::string(method) + " " + plain(args) + "\n";
    int fd = open((S.dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
        fprintf(stderr, "ubus_stub: cannot log to %s/calls.log\n", S.dir.c_str());
    if (fd >= 0)
        close(fd);
}

// Reads what a job wrote; false at end of output.
bool read_job(job &j) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(j.out.fd, buf, sizeof buf);
        if (n > 0) {
            if (!j.too_long)
                j.text.append(buf, size_t(n));
            // Past the limit the pipe is still drained but nothing more is stored, so the program
            // can't block on a full pipe and never exit. With a limit of 1044480 bytes and reads
            // of 65536, the text stops growing at 1110016 at most.
            j.too_long = j.too_long || j.text.size() > MAX_REPLY;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the pipe is empty but still open. End of file and other errors both count
        // as the end.
        return n < 0 && errno == EAGAIN;
    }
}

void close_output(job &j) {
    // A descriptor of -1 marks output already closed, which on_exit also checks.
    if (j.out.fd < 0)
        return;
    loop::fd_delete(&j.out);
    close(j.out.fd);
    j.out.fd = -1;
}

void on_output(loop::fd_watch *w, unsigned) {
    job &j = *VN_CONTAINER_OF(w, job, out);
    if (!read_job(j))
        close_output(j);  // the exit comes through the process watch
}

void on_exit(loop::process *p, int status) {
    job &j = *VN_CONTAINER_OF(p, job, proc);
    // Output written before the exit is all in the pipe by now.
    if (j.out.fd >= 0) {
        // The result is ignored: the program has ended, so the pipe is closed even if a descendant
        // still holds its write end.
        read_job(j);
        close_output(j);
    }
    // A signal, a non-zero exit (127 when exec failed) and an oversized reply all give the same
    // error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || j.too_long)
        bus::complete(S.conn, j.req, nullptr, bus::STATUS_UNKNOWN_ERROR);
    else
        reply_text(j.req, nullptr, j.text, j.path);
    // Matching by address removes just this job. It also frees the watch p points into, so neither
    // may be used after this.
    S.jobs.remove_if([&j](const job &x) { return &x == &j; });
}

// The program is run directly (no shell) with the arguments as its input.
int start_job(bus::request *req, const std::string &path, json_object *args) {
    // A memory file takes the whole input before the fork, so no pipe has to be fed while the
    // program runs. The rewind is needed because the child shares the file offset.
    int in = memfd_create("args", MFD_CLOEXEC);
    const char *text = plain(args);
    size_t len = strlen(text);
    int out[2];
    if (in < 0 || write(in, text, len) != ssize_t(len) || lseek(in, 0, SEEK_SET) < 0 ||
        pipe2(out, O_CLOEXEC) < 0) {
        if (in >= 0)
            close(in);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group lets stop_jobs reach the program's children as well.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // The mask main sets for its signalfd and the ignored SIGPIPE would both survive exec;
        // without this reset SIGTERM would stay blocked in the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // The duplicates lose the close-on-exec flag, so only standard input and output pass to
        // the program.
        dup2(in, 0);
        dup2(out[1], 1);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in);
    // While this copy of the write end stayed open, the reader would never see end of file.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    // read_job loops until EAGAIN, so a blocking descriptor would stall the whole loop.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    S.jobs.emplace_back();
    job &j = S.jobs.back();
    j.path = path;
    j.out.fd = out[0];
    j.out.cb = on_output;
    j.proc.pid = pid;
    j.proc.cb = on_exit;
    loop::fd_add(&j.out, loop::READ);
    loop::process_add(&j.proc);
    // The handler returns without an answer; on_exit completes this request later.
    j.req = bus::defer(S.conn, req);
    return 0;
}

int on_call(bus::connection *, bus::request *req, const char *method, json_object *args) {
    log_call(method, args);
    if (!valid_method(method))
        return bus::STATUS_METHOD_NOT_FOUND;
    std::string path = S.dir + "/" + method;
    // An executable wins over a .json file for the same method.
    if (is_executable(path)) {
        if (start_job(req, path, args) == 0)
            return bus::STATUS_OK;
        fprintf(stderr, "ubus_stub: cannot run %s: %s\n", path.c_str(), strerror(errno));
        return bus::STATUS_UNKNOWN_ERROR;
    }
    path += ".json";
    if (!is_file(path))
        return bus::STATUS_METHOD_NOT_FOUND;
    std::string text;
    if (FILE *fp = fopen(path.c_str(), "re")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0 && text.size() <= MAX_REPLY)
            text.append(buf, n);
        fclose(fp);
    }
    if (text.size() > MAX_REPLY) {
        fprintf(stderr, "ubus_stub: %s: reply too large\n", path.c_str());
        return bus::STATUS_UNKNOWN_ERROR;
    }
    return reply_text(nullptr, req, text, path);
}

// The methods present at start, for the object's listing; any other name
// is looked up when it is called.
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
        // A script and a file may serve the same method.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    closedir(d);
    return names;
}

void stop_jobs() {
    for (job &j : S.jobs)
        kill(-j.proc.pid, SIGTERM);
}

void on_signal(loop::fd_watch *w, unsigned) {
    signalfd_siginfo si;
    // Empties the non-blocking descriptor, so several pending signals cause one stop.
    while (read(w->fd, &si, sizeof si) == ssize_t(sizeof si)) {
    }
    stop_jobs();
    loop::cancel();
}

// Exits with status 1, whereas a requested stop lets main return 0.
void on_lost(bus::connection *) {
    fprintf(stderr, "ubus_stub: connection to the bus lost\n");
    stop_jobs();
    _exit(1);
}

int usage() {
    fprintf(stderr, "usage: ubus_stub [-s SOCKET] OBJECT DIR\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = bus::locate_socket(bus::default_socket);
    int c;
    while ((c = getopt(argc, argv, "s:")) != -1) {
        if (c != 's')
            return usage();
        path = optarg;
    }
    if (argc - optind != 2)
        return usage();
    const char *object = argv[optind];
    S.dir = argv[optind + 1];

    signal(SIGPIPE, SIG_IGN);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    S.signals.fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    S.signals.cb = on_signal;
    if (loop::init() != 0 || S.signals.fd < 0 || loop::fd_add(&S.signals, loop::READ) != 0) {
        fprintf(stderr, "ubus_stub: cannot set up the event loop\n");
        return 1;
    }
    S.conn = bus::connect(path.c_str());
    if (!S.conn) {
        fprintf(stderr, "ubus_stub: cannot connect to %s\n", path.c_str());
        return 1;
    }
    std::vector<std::string> names = scan_methods(S.dir);
    std::vector<bus::method> methods;
    for (const std::string &n : names)
        methods.push_back({n.c_str(), nullptr, 0, on_call});
    methods.push_back({nullptr, nullptr, 0, on_call});
    const bus::object_def def = {object, methods.data(), methods.size()};
    bus::set_connection_lost(S.conn, on_lost);
    int rc = bus::add_object(S.conn, &def);
    if (rc != bus::STATUS_OK) {
        fprintf(stderr, "ubus_stub: cannot add object %s: %s\n", object, bus::status_text(rc));
        return 1;
    }
    if (bus::add_to_loop(S.conn) != 0) {
        fprintf(stderr, "ubus_stub: cannot serve %s\n", object);
        return 1;
    }
    loop::run();
    bus::disconnect(S.conn);
    loop::done();
    return 0;
}
