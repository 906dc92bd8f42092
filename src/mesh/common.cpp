#include "mesh/mac_key.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

bool mesh_mac_key(const char *mac, std::string *key) {
    if (!mac || !key)
        return false;
    const size_t len = strlen(mac);
    const bool colons = len == 17;
    if (len != 12 && !colons)
        return false;
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(mac[i]);
        if (colons && i % 3 == 2) {
            if (c != ':')
                return false;
            continue;
        }
        if (!isxdigit(c))
            return false;
        out += static_cast<char>(toupper(c));
    }
    *key = out;
    return true;
}

bool mesh_is_ipv4(const char *text) {
    in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}
