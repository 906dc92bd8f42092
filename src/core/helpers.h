// Small stateless helpers: status files, MAC address texts, letter case,
// one UCI option read or set, base64, random numbers and the clock. Paths
// are used as given (callers apply sys_path()).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// Reads exactly size bytes (not terminated): 1 when all were read, 0 when the
// file is shorter, -1 when it cannot be opened.
int f_string_read(const char *path, char *buf, size_t size);
// Creates or truncates the file and writes size bytes: 1 when all were
// written, 0 on a short write, -1 when it cannot be opened.
int f_string_write(const char *path, const char *buf, size_t size);
// Writes value in decimal, padded with NUL bytes to 16 bytes.
int f_string_int(const char *path, int value);

// 12 characters without colons from "aa:bb:cc:dd:ee:ff" or "aabbccddeeff"
// into dst (13 bytes), case kept. NULL for anything else (dst untouched).
char *mac_parse2nocolon(const char *src, char *dst);
// src without its colons, upper case; dst must hold strlen(src) + 1 bytes.
void convert_no_colon_uppermac(const char *src, char *dst);
// A dotted IPv4 address text ("192.168.10.2"), as a topic or a message may
// carry it; false for NULL.
bool is_ipv4_text(const char *text);
// a..z to A..Z in place.
void str2upcase(char *s);
void toupper_string(char *s);

// One plain option into dst (cut to size - 1 characters), with a UCI context
// of its own. dst on success, dst unchanged when the section is missing, NULL
// when the package cannot be loaded or the option is missing or a list.
char *uci_get_option(const char *pkg, const char *section, const char *option, char *dst,
                     size_t size);
// One option set and its package committed, with a UCI context of its own;
// failures are logged under caller's name. 0, or -1 (also when no context
// can be allocated).
int uci_set_option(const char *caller, const char *pkg, const char *section, const char *option,
                   const std::string &value);

// Standard base64 with "=" fill. 0 with the bytes and a NUL after them in
// out and their number in *out_len; -1 for text that is not base64 or that
// does not fit out_size ((strlen(text) / 4) * 3 + 1 bytes are needed). Nothing
// is written to out unless the whole text is valid.
int base64_decode(const char *text, char *out, size_t out_size, size_t *out_len);

// A pseudo-random number that is neither 0 nor avoid.
int get_random(int avoid);
// Wall-clock seconds since the epoch.
time_t timestamp_sec();
