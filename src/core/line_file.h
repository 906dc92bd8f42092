// Files that collect one text per line, appended as the texts arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

enum class append_result { ok, open_failed, write_failed };  // errno tells why

// Appends text and a newline to path (created with mode); a line break in
// text becomes a blank, so that one text is always one line. With bound > 0
// the file starts anew when the line would take it past bound bytes.
append_result append_line(const std::string &path, std::string_view text, mode_t mode, size_t bound = 0);
