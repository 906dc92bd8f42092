#include "core/line_file.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

append_result append_line(const std::string &path, std::string_view text, mode_t mode, size_t bound,
                          when_full full) {
    fd_owner fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (fd.fd < 0)
        return append_result::open_failed;
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    line += '\n';
    struct stat st {};
    // With bound 100, a 90-byte file still takes 10 bytes, newline included, but not 11.
    if (bound > 0 && fstat(fd.fd, &st) == 0 && size_t(st.st_size) + line.size() > bound) {
        if (full == when_full::refuse)
            return append_result::full;
        // O_APPEND puts the next write at the new end, offset 0, without a seek.
        if (ftruncate(fd.fd, 0) != 0)
            return append_result::write_failed;
    }
    return write_all(fd.fd, line.data(), line.size()) ? append_result::ok : append_result::write_failed;
}
