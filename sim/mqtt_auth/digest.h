// The credential digest: lower-case hexadecimal SHA-256. Shared by the node
// library and the broker plugin so that both sides hash alike.
#pragma once

#include <string>

namespace mqtt_auth {

// "" when the hash cannot be computed.
std::string sha256_hex(const std::string &data);

}  // namespace mqtt_auth
