// Test fixtures: a temporary node root (VN_SYSROOT) and running programs.
#pragma once

#include <string>
#include <vector>

namespace test {

// Creates the folders above path (a file's or a socket's).
void make_parents(const std::string &path);

// A temporary folder that becomes $VN_SYSROOT for the fixture's lifetime.
class sysroot {
public:
    sysroot();
    ~sysroot();
    sysroot(const sysroot &) = delete;
    sysroot &operator=(const sysroot &) = delete;

    const std::string &root() const { return root_; }
    // rel is an absolute platform path such as "/etc/config/vessun".
    std::string path(const std::string &rel) const { return root_ + rel; }
    void write(const std::string &rel, const std::string &content, int mode = 0644) const;
    // Writes an executable shell script (the "#!/bin/sh" line is added).
    void script(const std::string &rel, const std::string &body) const;
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    // A script body that appends its arguments ("$*") as one line to the
    // call log of name, as the firmware stubs do.
    static std::string recorder(const std::string &name);
    // The call log of name ("" when nothing was called).
    std::string calls(const std::string &name) const;

private:
    std::string root_;
    std::string old_sysroot_;
    bool had_sysroot_ = false;
};

// Puts dirs before $PATH (unset: "/usr/bin:/bin") while it exists, so that
// the node's own programs are found first, as on the router.
class path_prefix {
public:
    explicit path_prefix(const std::vector<std::string> &dirs);
    ~path_prefix();
    path_prefix(const path_prefix &) = delete;
    path_prefix &operator=(const path_prefix &) = delete;

private:
    std::string old_;
};

struct run_result {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs a shell command line, feeding input on standard input.
run_result run(const std::string &cmdline, const std::string &input = "");

// Folder of the built programs ($VN_BIN_DIR, set by ctest).
std::string bin_dir();
std::string source_dir();

}  // namespace test
