/*
 * Checks a broker login in three steps. user_name_random validates the user name and extracts its
 * random part, expected_secret hashes that part with the key, and secret_equal compares the result
 * with the secret given. A failed hash yields an empty text, which secret_equal refuses.
 */
#include "sim/mqtt_auth/credentials.h"

// Some mbedtls releases ship this header without C linkage of their own.
extern "C" {
#include <mbedtls/constant_time.h>
}

#include "sim/mqtt_auth/digest.h"

namespace mqtt_auth {

namespace {

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Bytes from 0x80 up fail whether char is signed or not.
bool is_graph(char c) {
    return c > ' ' && c < 0x7f;
}

bool is_mac_text(const std::string &mac) {
    if (mac.size() == 12) {
        for (char c : mac)
            if (!is_hex(c))
                return false;
        return true;
    }
    if (mac.size() != 17 || (mac[2] != ':' && mac[2] != '-'))
        return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must repeat the first separator, so mixed ':' and '-' are
        // refused.
        if (i % 3 == 2 ? mac[i] != mac[2] : !is_hex(mac[i]))
            return false;
    }
    return true;
}

}  // namespace

bool user_name_random(const std::string &user, std::string *random) {
    // With the current lengths the device field starts at 17 and the MAC at 28. Fixed positions
    // allow the device field to contain '_' itself.
    const size_t device_at = 2 + random_len + 1;
    const size_t mac_at = device_at + device_field_len + 1;
    if (user.size() <= mac_at || user.compare(0, 2, "VN") != 0 ||
        user[device_at - 1] != '_' || user[mac_at - 1] != '_')
        return false;
    for (size_t i = 2; i < device_at - 1; ++i)
        if (!is_alnum(user[i]))
            return false;
    std::string device = user.substr(device_at, device_field_len);
    for (char c : device)
        if (!is_graph(c))
            return false;
    std::string mac = user.substr(mac_at);
    if (mac != device && !is_mac_text(mac))
        return false;
    *random = user.substr(2, random_len);
    return true;
}

std::string expected_secret(const std::string &random, const std::string &key) {
    std::string material = random + "_" + key;
    // The random part and '_' take 15 characters, leaving room for 240 of the key.
    if (material.size() > material_max)
        material.resize(material_max);
    return sha256_hex(material);
}

bool secret_equal(const std::string &expected, const std::string &given) {
    // The length of a digest text is no secret; only its contents are.
    if (expected.empty() || expected.size() != given.size())
        return false;
    return mbedtls_ct_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace mqtt_auth
