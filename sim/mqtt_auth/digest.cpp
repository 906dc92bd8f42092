/*
 * Returns the SHA-256 of the data as 64 lowercase hex digits, or an empty text when the library
 * reports an error.
 */
#include "sim/mqtt_auth/digest.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

namespace mqtt_auth {

std::string sha256_hex(const std::string &data) {
    unsigned char sum[32];
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    int rc = mbedtls_sha256(in, data.size(), sum, 0);
#else
    int rc = mbedtls_sha256_ret(in, data.size(), sum, 0);
#endif
    if (rc != 0)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof sum);
    for (unsigned char b : sum) {
        // High half first: the byte 0xa7 becomes "a7".
        out += hex[b >> 4];
        out += hex[b & 0x0f];
    }
    return out;
}

}  // namespace mqtt_auth
