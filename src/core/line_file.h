// Files that collect one text per line, appended as the texts arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

enum class append_result { ok, full, open_failed, write_failed };  // errno tells why of the failures

// What a bounded file does with a line that would take it past its bound.
enum class when_full { start_anew, refuse };

// Appends text and a newline to path (created with mode); a line break in
// text becomes a blank, so that one text is always one line. With bound > 0
// a line that would take the file past bound bytes either starts the file
// anew or is refused (append_result::full).
append_result append_line(const std::string &path, std::string_view text, mode_t mode, size_t bound = 0,
                          when_full full = when_full::start_anew);
