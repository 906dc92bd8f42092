// MAC texts that name files: only a real MAC address gets a file name.
#pragma once

#include <string>

// 12 hexadecimal digits, or six pairs of them joined by colons, in any case.
// The 12 digits in upper case without colons in *key; false for anything
// else (*key untouched).
bool mesh_mac_key(const char *mac, std::string *key);
// A dotted IPv4 address text, as a topic may carry it.
bool mesh_is_ipv4(const char *text);
