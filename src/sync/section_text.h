// The texts of the access-list and backhaul-whitelist sections, built from
// UCI. The digests and the senders share them, so that a CAP's digest is the
// digest of exactly the text it sends.
#pragma once

#include <string>

// {"policy":P,"list":"MAC;MAC",...} from the wireless and devicelist
// packages; false (logged) when a package cannot be loaded.
bool build_access_text(std::string *out);
// {"policy_5g":"...","list_5g":"..."} from misc and wireless; false (logged)
// when a package cannot be loaded or no backhaul is configured.
bool build_backhaul_text(std::string *out);
