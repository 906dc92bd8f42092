// `ubus_stub [-s SOCKET] OBJECT DIR`: stands in for another daemon's bus
// object. Method METHOD is answered by DIR/METHOD when that is executable
// (argument JSON on its standard input, reply JSON on its standard output,
// non-zero exit: unknown error) or else by the content of DIR/METHOD.json.
// Methods are looked up on every call, so files may come and go. Every call
// is appended to DIR/calls.log as "METHOD ARGS_JSON".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/bus/client.h"

namespace {

// A reply must fit in one frame with room for the envelope.
constexpr size_t MAX_REPLY = simbus::MAX_FRAME - 4096;

// A program started for one call. It holds what reap needs to answer later: the request number,
// the output gathered so far and the path for error messages.
struct job {
    int64_t req = 0;
    std::string path;
    // The non-blocking read end of the program's output; -1 once it has been closed.
    int out_fd = -1;
    std::string out;
    bool too_long = false;
};

struct stub {
    simbus::client bus;
    std::string dir;
    // Keyed by process id, which is also the process group id because the child calls setpgid.
    // start_job adds an entry and reap removes it after answering.
    std::map<pid_t, job> jobs;
};

// The name is joined to the directory to form a path, so a slash or a leading dot is refused; that
// also rules out "." and "..".
bool valid_method(const char *m) {
    return *m && *m != '.' && !strchr(m, '/') && strlen(m) <= 255;
}

// Folders usually have the execute bit too, so the check for a regular file is needed besides
// access.
bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The methods present at start, for the object's listing.
msg::json_ptr scan_methods(const std::string &dir) {
    msg::json_ptr methods = simbus::new_object();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return methods;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (!valid_method(name.c_str()) || name == "calls.log")
            continue;
        std::string path = dir + "/" + name;
        // "status.json" has 11 characters and is cut to 6, giving the method "status". A program
        // is listed under its full file name.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && is_file(path))
            name.resize(name.size() - 5);
        else if (!is_executable(path))
            continue;
        simbus::put(methods.get(), name.c_str(), json_object_new_object());
    }
    closedir(d);
    return methods;
}

// Ends a request: an optional "data" frame first, then the "done" frame with the status, both
// carrying the same request number.
void send_done(stub &s, int64_t req, int status, json_object *data) {
    if (data) {
        msg::json_ptr f = simbus::new_object();
        simbus::put(f.get(), "op", "data");
        simbus::put(f.get(), "req", req);
        // The extra reference belongs to the frame, so the caller's own reference to data stays
        // valid.
        simbus::put(f.get(), "data", json_object_get(data));
        s.bus.send(f.get(), 5000);
    }
    msg::json_ptr f = simbus::new_object();
    simbus::put(f.get(), "op", "done");
    simbus::put(f.get(), "req", req);
    simbus::put(f.get(), "status", int64_t(status));
    s.bus.send(f.get(), 5000);
}

// Empty text: success without data.
void reply_text(stub &s, int64_t req, const std::string &text, const std::string &from) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        send_done(s, req, simbus::OK, nullptr);
        return;
    }
    // Arrays, plain values and broken JSON all end here; the caller still gets an answer instead
    // of waiting.
    msg::json_ptr data = simbus::parse_object(text.data(), text.size());
    if (!data) {
        fprintf(stderr, "ubus_stub: %s: reply is not a JSON object\n", from.c_str());
        send_done(s, req, simbus::UNKNOWN_ERROR, nullptr);
        return;
    }
    send_done(s, req, simbus::OK, data.get());
}

// Called before the method name is checked, so calls to unknown methods are logged as well. A
// failed write is only reported and the call goes on.
void log_call(const stub &s, const char *method, json_object *args) {
    std::string line = std::string(method) + " " + simbus::plain(args) + "\n";
    int fd = open((s.dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
        fprintf(stderr, "ubus_stub: cannot log to %s/calls.log\n", s.dir.c_str());
    if (fd >= 0)
        close(fd);
}

// The program is run directly (no shell) with the arguments as its input.
int start_job(stub &s, int64_t req, const std::string &path, json_object *args) {
    // A memory file takes the whole argument text at once. With a pipe, a long text could block
    // this process until the program reads it.
    int in = memfd_create("args", MFD_CLOEXEC);
    const char *text = simbus::plain(args);
    size_t len = strlen(text);
    int out[2];
    // The child shares the file offset, so without the rewind it would start at the end and read
    // nothing.
    if (in < 0 || write(in, text, len) != ssize_t(len) || lseek(in, 0, SEEK_SET) < 0 ||
        pipe2(out, O_CLOEXEC) < 0) {
        if (in >= 0)
            close(in);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets stop_jobs reach the program together with the processes it
        // starts.
        setpgid(0, 0);
        // The blocked signals set up in main would survive exec, and the SIGTERM from stop_jobs
        // would then stay pending. An ignored SIGPIPE survives exec too, hence the reset below.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2 lack the close-on-exec flag, so they stay open in the program
        // while the originals close.
        dup2(in, 0);
        dup2(out[1], 1);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails; the non-zero code makes reap answer with an unknown error.
        _exit(127);
    }
    close(in);
    // While this process kept the write end open, reading the output would never reach its end.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    // read_job reads until nothing is left, which on a blocking descriptor would stall the whole
    // loop. The program's own end stays blocking.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    // Even a child that has already exited is found later, because exits are collected only by
    // reap, which runs from the main loop.
    job &j = s.jobs[pid];
    j.req = req;
    j.path = path;
    j.out_fd = out[0];
    return 0;
}

// Answers a call at once from a file or starts a program whose answer comes later from reap. A
// frame without a request number or method is dropped, as there is nothing to answer.
void on_invoke(stub &s, json_object *f) {
    int64_t req = simbus::get_int(f, "req", -1);
    const char *method = simbus::get_string(f, "method");
    json_object *args = nullptr;
    json_object_object_get_ex(f, "args", &args);
    if (req < 0 || !method)
        return;
    log_call(s, method, args);
    if (!valid_method(method)) {
        send_done(s, req, simbus::METHOD_NOT_FOUND, nullptr);
        return;
    }
    std::string path = s.dir + "/" + method;
    // The program wins when both METHOD and METHOD.json exist.
    if (is_executable(path)) {
        if (start_job(s, req, path, args) < 0) {
            fprintf(stderr, "ubus_stub: cannot run %s: %s\n", path.c_str(), strerror(errno));
            send_done(s, req, simbus::UNKNOWN_ERROR, nullptr);
        }
        return;
    }
    path += ".json";
    if (!is_file(path)) {
        send_done(s, req, simbus::METHOD_NOT_FOUND, nullptr);
        return;
    }
    std::string text;
    if (FILE *fp = fopen(path.c_str(), "re")) {
        char buf[65536];
        size_t n;
        // Reading ends once the text passes the limit, so it grows by at most one buffer beyond
        // MAX_REPLY before being refused below.
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0 && text.size() <= MAX_REPLY)
            text.append(buf, n);
        fclose(fp);
    }
    if (text.size() > MAX_REPLY) {
        fprintf(stderr, "ubus_stub: %s: reply too large\n", path.c_str());
        send_done(s, req, simbus::UNKNOWN_ERROR, nullptr);
        return;
    }
    reply_text(s, req, text, path);
}

// Takes complete frames until none is left. Frames with another op are dropped.
void serve_buffered(stub &s) {
    msg::json_ptr f;
    while (s.bus.next(&f) == 1) {
        const char *op = simbus::get_string(f.get(), "op");
        if (op && !strcmp(op, "invoke"))
            on_invoke(s, f.get());
    }
}

// Reads what a job wrote; false at end of output.
bool read_job(job &j) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(j.out_fd, buf, sizeof buf);
        if (n > 0) {
            // Past the limit, output is still read but thrown away; otherwise the program could
            // block on a full pipe and never exit.
            if (!j.too_long)
                j.out.append(buf, size_t(n));
            j.too_long = j.too_long || j.out.size() > MAX_REPLY;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // True means the pipe is only empty for now; end of file and other errors give false.
        return n < 0 && errno == EAGAIN;
    }
}

void reap(stub &s) {
    int status;
    pid_t pid;
    // Several exits can merge into one SIGCHLD, so this loops until no finished child is left.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = s.jobs.find(pid);
        if (it == s.jobs.end())
            continue;
        job &j = it->second;
        // Output written before the exit is all in the pipe by now.
        if (j.out_fd >= 0) {
            // The result does not matter: the program is gone, and the pipe is closed even if a
            // process it left behind still holds the other end.
            read_job(j);
            close(j.out_fd);
        }
        // Death by a signal counts as failure too, and whatever was printed is then discarded.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || j.too_long)
            send_done(s, j.req, simbus::UNKNOWN_ERROR, nullptr);
        else
            reply_text(s, j.req, j.out, j.path);
        // Must come last, since j refers into this entry.
        s.jobs.erase(it);
    }
}

void stop_jobs(stub &s) {
    // The minus sign addresses the whole process group.
    for (auto &kv : s.jobs)
        kill(-kv.first, SIGTERM);
}

int usage() {
    fprintf(stderr, "usage: ubus_stub [-s SOCKET] OBJECT DIR\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = simbus::default_socket();
    if (!simbus::socket_option(argc, argv, &path) || argc - optind != 2)
        return usage();
    const char *object = argv[optind];
    stub s;
    s.dir = argv[optind + 1];

    signal(SIGPIPE, SIG_IGN);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGCHLD);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Blocked signals are read through sig_fd, so they are handled between other events and never
    // interrupt the code halfway.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sig_fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd < 0 || s.bus.open(path) < 0) {
        fprintf(stderr, "ubus_stub: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }

    std::vector<msg::json_ptr> early;  // calls that arrive before the add is answered
    msg::json_ptr add = simbus::new_object();
    simbus::put(add.get(), "op", "add");
    simbus::put(add.get(), "object", object);
    simbus::put(add.get(), "methods", scan_methods(s.dir).release());
    simbus::put(add.get(), "open", json_object_new_boolean(1));
    int rc = s.bus.request(add.get(), 10000, nullptr, [&](msg::json_ptr f) { early.push_back(std::move(f)); });
    if (rc != simbus::OK) {
        fprintf(stderr, "ubus_stub: cannot add object %s: %s\n", object, simbus::status_text(rc));
        return 1;
    }
    // Kept calls go first, then the buffered ones, which preserves their order of arrival.
    for (auto &f : early)
        on_invoke(s, f.get());
    // Calls read together with the answer wait in the buffer.
    serve_buffered(s);

    for (;;) {
        // Rebuilt on each round because jobs come and go: slot 0 is the bus, slot 1 the signals,
        // and jobs start at slot 2.
        std::vector<pollfd> fds = {{s.bus.fd(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
        for (auto &kv : s.jobs) {
            if (kv.second.out_fd >= 0)
                fds.push_back({kv.second.out_fd, POLLIN, 0});
        }
        // After EINTR all revents are still zero, so the round does nothing and polls again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents) {
            signalfd_siginfo si;
            bool stop = false;
            // Drains every pending signal; anything but SIGCHLD asks for a stop. reap then runs
            // first, so jobs that have finished are still answered.
            while (read(sig_fd, &si, sizeof si) == ssize_t(sizeof si))
                stop = stop || si.ssi_signo != SIGCHLD;
            reap(s);
            if (stop) {
                stop_jobs(s);
                return 0;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (auto &kv : s.jobs) {
                job &j = kv.second;
                // reap may have closed a descriptor that is still in fds. Matching it against the
                // current jobs skips such stale entries.
                if (j.out_fd == fds[i].fd && !read_job(j)) {
                    close(j.out_fd);  // output ended; the exit comes through SIGCHLD
                    j.out_fd = -1;
                }
            }
        }
        if (fds[0].revents) {
            bool lost = s.bus.read_available() < 0;
            // Frames received before the connection broke are still served.
            serve_buffered(s);
            if (lost) {
                fprintf(stderr, "ubus_stub: connection to the bus lost\n");
                stop_jobs(s);
                return 1;
            }
        }
    }
    stop_jobs(s);
    return 1;
}
