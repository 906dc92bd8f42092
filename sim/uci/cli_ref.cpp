/*
 * Translates between what a user types on the command line and the sections of a package.
 * split_ref cuts an argument into package, section, option and value without looking inside the
 * package. resolve_section then needs the loaded package to turn a positional "@type[N]" into a
 * name, and shown_name goes the opposite way for output. Both count positions among sections of
 * one type in package order, so their indexes agree.
 */
#include "sim/uci/cli_ref.h"

#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace simuci {

namespace {

// Empty pieces are kept, so "network." gives "network" and "". The result has at least one
// element, even for an empty string.
std::vector<std::string> split_dots(const std::string &s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    return parts;
}

std::string join(const std::vector<std::string> &parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += (i ? "." : "") + parts[i];
    return out;
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// r is reset first and may be partly filled when the result is false.
bool split_ref(const std::string &arg, bool with_value, ref &r) {
    r = ref();
    if (arg.empty())
        return false;
    size_t base = arg[0] == '/' ? arg.rfind('/') + 1 : 0;
    std::string name = arg;
    if (with_value) {
        size_t eq = arg.find('=', base);
        if (eq != std::string::npos) {
            r.has_value = true;
            r.value = arg.substr(eq + 1);
            name = arg.substr(0, eq);
        }
    }
    std::vector<std::string> parts = split_dots(name.substr(base));
    size_t pkg_parts = 1;
    if (base) {
        size_t dots = parts.size() - 1;
        size_t tail = dots < 2 ? dots : 2;
        // Tries the whole name first, then drops one and two trailing parts. With
        // /etc/config/network.lan.ipaddr and only the file network present, n reaches 2, so one
        // part is left for the package and lan and ipaddr follow.
        for (size_t n = 0; n <= tail; ++n) {
            if (is_file(name.substr(0, base) + join(parts, parts.size() - n))) {
                tail = n;
                break;
            }
        }
        pkg_parts = parts.size() - tail;
    } else if (parts.size() > 3) {
        return false;
    }
    r.pkg = name.substr(0, base) + join(parts, pkg_parts);
    if (pkg_parts < parts.size())
        r.sec = parts[pkg_parts];
    if (pkg_parts + 1 < parts.size())
        r.opt = parts[pkg_parts + 1];
    if (r.pkg.empty() || (parts.size() > pkg_parts && r.sec.empty()) ||
        (parts.size() > pkg_parts + 1 && r.opt.empty()))
        return false;
    return true;
}

status resolve_section(const uci::package &pkg, std::string &sec) {
    if (sec.empty() || sec[0] != '@')
        return status::ok;
    size_t open = sec.find('[');
    // open < 2 rejects a missing type, as in "@[0]", where the bracket is at 1.
    if (open == std::string::npos || sec.back() != ']' || open < 2)
        return status::invalid;
    std::string type = sec.substr(1, open - 1);
    std::string num = sec.substr(open + 1, sec.size() - open - 2);
    char *end = nullptr;
    long n = std::strtol(num.c_str(), &end, 10);
    if (num.empty() || *end)
        return status::invalid;
    std::vector<const uci::section *> of_type;
    for (const uci::section &s : pkg.sections)
        if (s.type == type)
            of_type.push_back(&s);
    long count = static_cast<long>(of_type.size());
    // With three sections of the type, -1 becomes 2, the last one; -4 becomes -1 and is not found.
    if (n < 0)
        n += count;
    if (n < 0 || n >= count)
        return status::not_found;
    sec = of_type[n]->name;
    return status::ok;
}

// s must be an element of pkg.sections, since it is recognised by its address. Named sections of
// the type are counted too, as in resolve_section.
std::string shown_name(const uci::package &pkg, const uci::section &s, bool names) {
    if (!s.anonymous || names)
        return s.name;
    int index = 0;
    for (const uci::section &other : pkg.sections) {
        if (&other == &s)
            break;
        if (other.type == s.type)
            ++index;
    }
    return "@" + s.type + "[" + std::to_string(index) + "]";
}

}  // namespace simuci
