// Workstation stand-in of the maker's node-credential library: interface
// fields come from the node's wireless UCI package, the digest is SHA-256.
#include "platform/mqtt_auth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>

#include "platform/uci.h"
#include "sim/mqtt_auth/digest.h"

namespace {

constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned alphabet_size = sizeof alphabet - 1;
// Bytes at or above the largest multiple of the alphabet size are drawn again,
// so that every character is equally likely.
constexpr unsigned accept_below = 256 / alphabet_size * alphabet_size;
constexpr int max_random_len = 4096;

bool fill_random(unsigned char *buf, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(buf, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The library's results are freed by C callers with free().
char *dup_text(const std::string &s) {
    auto *p = static_cast<char *>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int hand_out(const std::string &s, char **out) {
    char *p = dup_text(s);
    if (!p)
        return -1;
    *out = p;
    return 0;
}

}  // namespace

extern "C" int orvane_gen_random(char **out, int len) {
    if (!out || len <= 0 || len > max_random_len)
        return -1;
    try {
        std::string text;
        text.reserve(static_cast<size_t>(len));
        unsigned char pool[64];
        while (text.size() < static_cast<size_t>(len)) {
            if (!fill_random(pool, sizeof pool))
                return -1;
            for (unsigned char b : pool) {
                if (b < accept_below && text.size() < static_cast<size_t>(len))
                    text += alphabet[b % alphabet_size];
            }
        }
        return hand_out(text, out);
    } catch (...) {
        return -1;
    }
}

extern "C" char *orvane_get_ifz_field(const char *ifname, const char *field) {
    if (!ifname || !field || !*ifname || !*field)
        return nullptr;
    try {
        uci::context ctx;
        const uci::package *pkg = ctx.load("wireless");
        if (!pkg)
            return nullptr;
        const uci::section *sec = pkg->find(ifname);
        if (!sec)
            return nullptr;
        // An empty key or MAC is of no use to the caller: treated as absent.
        const std::string *value = sec->get(field);
        if (!value || value->empty())
            return nullptr;
        return dup_text(*value);
    } catch (...) {
        return nullptr;
    }
}

extern "C" int orvane_gen_sha(const char *material, char **out) {
    if (!material || !out)
        return -1;
    try {
        std::string hex = mqtt_auth::sha256_hex(material);
        if (hex.empty())
            return -1;
        return hand_out(hex, out);
    } catch (...) {
        return -1;
    }
}
