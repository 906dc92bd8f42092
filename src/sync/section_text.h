// The texts of the access-list and backhaul-whitelist sections, built from
// UCI. The digests and the senders share them, so that a CAP's digest is the
// digest of exactly the text it sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// {"policy":P,"list":"MAC;MAC"[,"auth":A]} from the wireless package and,
// with_auth, the devicelist package; false (logged) when a package it needs
// cannot be loaded.
bool build_access_text(std::string *out, bool with_auth);

// The MAC filter of the backhaul access point.
struct backhaul_whitelist {
    std::string mode;
    std::vector<std::string> macs;
};
// The interface is the last value of misc's option iface_option among its
// "backhauls" sections; the first wireless section on it with a filter gives
// the mode (cut to mode_max characters) and the addresses of its list that
// fit in list_room bytes joined with ";" and terminated. False (logged) when
// a package cannot be loaded.
bool read_backhaul_whitelist(const std::string &iface_option, size_t mode_max, size_t list_room,
                             backhaul_whitelist *out);
// {"policy_5g":"...","list_5g":"..."}; addresses that would not fit in
// text_max characters are left out from the end, so the text stays whole JSON.
std::string backhaul_text(backhaul_whitelist w, size_t text_max);
// The digest's backhaul text: the band is misc's own backhaul setting. False
// (logged) when a package cannot be loaded or no band is set.
bool build_backhaul_text(std::string *out);

// Appends value as a JSON string: quoted, with '"', '\' and control
// characters escaped, so that no value can change the text's structure.
void append_json_string(std::string *out, std::string_view value);
