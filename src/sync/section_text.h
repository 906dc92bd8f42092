// The texts of the access-list and backhaul-whitelist sections, built from
// UCI. The digests and the senders share them, so that a CAP's digest is the
// digest of exactly the text it sends.
#pragma once

#include <string>
#include <string_view>

// {"policy":P,"list":"MAC;MAC"[,"auth":A]} from the wireless and devicelist
// packages; false (logged) when a package cannot be loaded.
bool build_access_text(std::string *out);
// {"policy_5g":"...","list_5g":"..."}: the MAC filter of the backhaul access
// point named by misc's option "backhaul_<band>_ap_iface". Without a band,
// the band is misc's own backhaul setting. False (logged) when a package
// cannot be loaded or no band is set.
bool build_backhaul_text(std::string *out, const char *band = nullptr);

// Appends value as a JSON string: quoted, with '"', '\' and control
// characters escaped, so that no value can change the text's structure.
void append_json_string(std::string *out, std::string_view value);
