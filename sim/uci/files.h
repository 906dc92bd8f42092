// File helpers of the UCI store: whole-file reads, atomic replacement, locks.
#pragma once

#include <string>

namespace simuci {

// 0 or an errno value.
int read_whole(const std::string &path, std::string &out);
// Writes a temporary file beside path, syncs it and renames it over path;
// the mode of an existing file is kept. 0 or an errno value; path is
// untouched on failure.
int replace_file(const std::string &path, const std::string &content, int mode);
// Appends in one write. 0 or an errno value.
int append_file(const std::string &path, const std::string &content);
// Creates the folder (with mode) and its missing parents. 0 or an errno value.
int make_dirs(const std::string &dir, int mode);

// flock on a lock file, held for the object's lifetime.
class file_lock {
public:
    enum mode { shared, exclusive };
    file_lock(const std::string &path, mode m);
    ~file_lock();
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;

    // 0 when held, else the errno value of opening the lock file.
    int error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

}  // namespace simuci
