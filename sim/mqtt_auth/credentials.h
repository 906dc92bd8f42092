// What the broker accepts: the user name "VN<random>_<device field>_<MAC>" and
// the secret that a node derives from its random part and the backhaul key.
#pragma once

#include <cstddef>
#include <string>

namespace mqtt_auth {

constexpr size_t random_len = 14;        // what the daemon asks the library for
constexpr size_t device_field_len = 10;
// The node cuts the secret material "<random>_<key>" to this many characters.
constexpr size_t material_max = 255;

// The random part of a well-formed user name; false when malformed. The MAC
// part is a MAC address text (12 hex digits, bare or in pairs separated by
// ':' or '-') or, when the node could not read its MAC, the device field.
bool user_name_random(const std::string &user, std::string *random);

// The secret of a node whose user name carries that random part; "" when it
// cannot be computed.
std::string expected_secret(const std::string &random, const std::string &key);

// Compares in time that does not depend on where the texts differ.
bool secret_equal(const std::string &expected, const std::string &given);

}  // namespace mqtt_auth
