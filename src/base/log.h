// One logging function for the whole daemon: syslog (default) or standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <syslog.h>

#define LOG_MODE_SYSLOG 0
#define LOG_MODE_STDERR 1

// Read by every thread, changed at run time by the bus method: atomic, so a
// change is seen without a lock.
extern std::atomic<int> log_level;  // threshold, syslog numbering 0..7, default 5
extern std::atomic<int> log_mode;   // LOG_MODE_SYSLOG or LOG_MODE_STDERR

// The longest text of one line; a longer one is cut there and marked "...".
constexpr size_t LOG_LINE_MAX = 4096;

int log_init();
// In a forked child that has closed the descriptors it inherited, before it
// logs: its lines go to the system log through a socket of its own, so that
// none goes out through a descriptor number it has since opened for
// something else.
void log_reopen();
void log_(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int log_level_set(int level);
int log_mode_set(int mode);

// The level is tested before any argument is evaluated.
#define VN_LOG(level, ...) VN_LOG_AS((level), __func__, __VA_ARGS__)

// For a shared helper whose lines belong to the public function that called it.
#define VN_LOG_AS(level, func, ...)                            \
    do {                                                       \
        if (log_level >= (level))                              \
            log_((level), (func), __LINE__, __VA_ARGS__);      \
    } while (0)
