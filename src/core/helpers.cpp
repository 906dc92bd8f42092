#include "core/helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/time.h>

#include "base/log.h"
#include "platform/uci.h"

namespace {

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// Option values may be passwords or keys: the log shows this instead.
constexpr const char value_mask[] = "******";

// Upper case as toupper() in the C locale: exactly a..z change.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Both constants lie outside the digit values 0..63, so neither fill nor a bad character can pass
// for data.
constexpr int b64_fill = 64;
constexpr int b64_invalid = -1;

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return b64_fill;
    return b64_invalid;
}

// The whole text is checked before anything is decoded, so a refused text
// leaves the destination as it was.
bool b64_valid(const char *text, size_t len) {
    // An empty text passes: 0 is a multiple of 4 and the loop below does not run, so it decodes to
    // zero bytes.
    if (len % 4 != 0) {
        VN_LOG(LOG_ERR, "\nlength %zu:Not a valid base64 string\n", len);
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        int v = b64_value(text[i]);
        if (v == b64_invalid) {
            VN_LOG(LOG_ERR, "\n%c:Not a valid base64 string\n", text[i]);
            return false;
        }
        // Fill only at the end: "xx==" or "xxx=".
        bool fill_allowed = i == len - 1 || (i == len - 2 && text[len - 1] == '=');
        if (v == b64_fill && !fill_allowed) {
            VN_LOG(LOG_ERR, "\n%c:Not a valid base64 string\n", text[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

int f_string_read(const char *path, char *buf, size_t size) {
    file_ptr f(fopen(path, "rb"));
    if (!f)
        return -1;
    // A longer file also gives 1, as nothing past size is looked at. A shorter one leaves the
    // bytes that were read in buf.
    return fread(buf, 1, size, f.get()) == size ? 1 : 0;
}

int f_string_write(const char *path, const char *buf, size_t size) {
    file_ptr f(fopen(path, "wb"));
    if (!f)
        return -1;
    // A short count does not return at once, because the close is still to be done and may fail as
    // well. release() below keeps the deleter from closing the file a second time.
    bool whole = fwrite(buf, 1, size, f.get()) == size;
    // Buffered bytes may still fail to reach the file on close.
    if (fclose(f.release()) != 0)
        whole = false;
    return whole ? 1 : 0;
}

int f_string_int(const char *path, int value) {
    char buf[16] = {0};
    snprintf(buf, sizeof buf, "%d", value);
    // The whole array is written, not just the text: 42 becomes two digits and fourteen NUL bytes.
    // The longest int, -2147483648, takes 11 characters and fits.
    return f_string_write(path, buf, sizeof buf);
}

char *mac_parse2nocolon(const char *src, char *dst) {
    if (!src || !dst)
        return nullptr;
    size_t len = strlen(src);
    bool has_colon = strchr(src, ':') != nullptr;
    std::string mac;
    if (len == 12 && !has_colon) {
        mac = src;
    } else if (len == 17 && has_colon) {
        for (const char *p = src; *p; ++p)
            if (*p != ':')
                mac += *p;
        // Of 17 characters exactly five must be colons to leave 12. The result is gathered in mac
        // first, so a refusal here leaves dst alone.
        if (mac.size() != 12)
            return nullptr;
    } else {
        return nullptr;
    }
    memcpy(dst, mac.c_str(), mac.size() + 1);
    return dst;
}

void convert_no_colon_uppermac(const char *src, char *dst) {
    if (!src || !dst)
        return;
    // dst never runs ahead of src, so both may point to the same buffer.
    for (; *src; ++src)
        if (*src != ':')
            *dst++ = ascii_upper(*src);
    *dst = '\0';
}

bool is_ipv4_text(const char *text) {
    in_addr a{};
    return text && inet_pton(AF_INET, text, &a) == 1;
}

void str2upcase(char *s) {
    if (!s)
        return;
    for (; *s; ++s)
        *s = ascii_upper(*s);
}

void toupper_string(char *s) { str2upcase(s); }

char *uci_get_option(const char *pkg, const char *section, const char *option, char *dst,
                     size_t size) {
    if (!pkg || !section || !option || !dst || size == 0)
        return nullptr;
    uci::context ctx;
    const uci::package *p = ctx.load(pkg);
    if (!p) {
        VN_LOG(LOG_ERR, "uci_load %s failed!\n", pkg);
        return nullptr;
    }
    const uci::section *sec = nullptr;
    for (const auto &s : p->sections) {
        // Names count as equal when their first 256 characters agree, and the first such section
        // is taken.
        if (strncmp(s.name.c_str(), section, 256) == 0) {
            sec = &s;
            break;
        }
    }
    if (!sec)
        return dst;
    const std::string *value = sec->get(option);
    if (!value) {
        VN_LOG(LOG_ERR, " uci no find opt %s %s.%s\n", option, pkg, section);
        return nullptr;
    }
    size_t n = std::min(value->size(), size - 1);
    memcpy(dst, value->data(), n);
    dst[n] = '\0';
    VN_LOG(LOG_DEBUG, " get uci option %s.%s.%s = %s\n", pkg, section, option, value_mask);
    return dst;
}

int uci_set_option(const char *caller, const char *pkg, const char *section, const char *option,
                   const std::string &value) {
    std::unique_ptr<uci::context> ctx;
    try {
        ctx = std::make_unique<uci::context>();
    } catch (const std::bad_alloc &) {
        VN_LOG_AS(LOG_ERR, caller, "%s notice alloc uci_ctx failed\n", caller);
        return -1;
    }
    // The commit runs only after set() has returned 0, so a refused change is not committed.
    if (ctx->set(pkg, section, option, value) != 0 || ctx->commit(pkg) != 0) {
        VN_LOG_AS(LOG_ERR, caller, "%s %s: %s\n", caller, option, ctx->error().c_str());
        return -1;
    }
    return 0;
}

int base64_decode(const char *text, char *out, size_t out_size, size_t *out_len) {
    if (!text || !out || !out_len) {
        VN_LOG(LOG_ERR, "invalid param");
        return -1;
    }
    size_t len = strlen(text);
    if (!b64_valid(text, len))
        return -1;
    // Counted as if there were no fill, because the loop below writes whole groups of three:
    // "TWE=" needs 4 bytes although it decodes to 2.
    size_t need = len / 4 * 3 + 1;
    if (out_size < need) {
        VN_LOG(LOG_ERR, "base64 text of %zu characters needs %zu bytes, only %zu given", len, need,
               out_size);
        return -1;
    }
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    for (size_t i = 0; i < len; i += 4, o += 3) {
        unsigned v[4];
        for (int k = 0; k < 4; ++k) {
            int b = b64_value(text[i + k]);
            v[k] = b == b64_fill ? 0 : static_cast<unsigned>(b);
        }
        // Four 6-bit values make three bytes. "TWE=" gives 19, 22, 4 and 0 for the fill, hence 77,
        // 97 ("Ma") and a zero byte that the shortened length leaves out.
        o[0] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
        o[1] = static_cast<unsigned char>((v[1] & 0x0f) << 4 | v[2] >> 2);
        o[2] = static_cast<unsigned char>((v[2] & 0x03) << 6 | v[3]);
    }
    size_t n = len / 4 * 3;
    if (len >= 2 && text[len - 2] == '=')
        n -= 2;
    else if (len >= 1 && text[len - 1] == '=')
        n -= 1;
    out[n] = '\0';
    *out_len = n;
    return 0;
}

int get_random(int avoid) {
    int r;
    do {
        // Reseeded on every draw: two calls within one microsecond agree.
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // The cast keeps the low bits of the microsecond count. After a refused draw the loop goes
        // on until the clock yields another seed.
        srand(static_cast<unsigned>(tv.tv_usec + tv.tv_sec * 1000000LL));
        r = rand();
    } while (r == 0 || r == avoid);
    return r;
}

time_t timestamp_sec() { return time(nullptr); }
