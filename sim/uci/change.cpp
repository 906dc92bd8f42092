/*
 * Carries out edits on an in-memory package and turns them to and from text. apply checks the
 * section name, then passes the change to apply_section or apply_option, depending on whether an
 * option is named. save_line and read_changes form a pair around one table of prefix characters,
 * so what one writes the other can read. change_text uses a separate notation meant for listings.
 */
#include "sim/uci/change.h"

#include "sim/uci/edit.h"
#include "sim/uci/lexer.h"
#include "sim/uci/syntax.h"

namespace simuci {

namespace {

// The section pointer points into pkg.sections, so subtracting data() gives the index to erase;
// any erase or push_back there may leave it dangling, which is why each case returns straight
// afterwards.
status apply_section(uci::package &pkg, const change &c) {
    uci::section *s = find_section(pkg, c.sec);
    switch (c.what) {
    case change::set:
        if (c.value.empty()) {
            if (s)
                pkg.sections.erase(pkg.sections.begin() + (s - pkg.sections.data()));
            return status::ok;
        }
        // The type is checked before the section is touched, so a rejected change leaves the
        // package as it was.
        if (!valid_type(c.value))
            return status::invalid;
        if (s)
            s->type = c.value;
        else
            pkg.sections.push_back({c.value, c.sec, false, {}});
        return status::ok;
    case change::add:
        // Unlike set, add refuses a section that already exists, and it marks the new one as
        // anonymous.
        if (s || !valid_type(c.value))
            return status::invalid;
        pkg.sections.push_back({c.value, c.sec, true, {}});
        return status::ok;
    case change::remove:
        if (!s)
            return status::not_found;
        pkg.sections.erase(pkg.sections.begin() + (s - pkg.sections.data()));
        return status::ok;
    default:
        return status::invalid;
    }
}

status apply_option(uci::package &pkg, const change &c) {
    if (!valid_name(c.opt))
        return status::invalid;
    uci::section *s = find_section(pkg, c.sec);
    // Clearing an option of a missing section already has the wanted result, so only that case
    // succeeds: setting lan.dns to "" without a section lan is ok, while removing it is not_found.
    if (!s)
        return c.what == change::set && c.value.empty() ? status::ok : status::not_found;
    switch (c.what) {
    case change::set:
        set_option(*s, c.opt, c.value);
        return status::ok;
    case change::remove:
        return remove_option(*s, c.opt) ? status::ok : status::not_found;
    case change::add_list:
        add_list_value(*s, c.opt, c.value);
        return status::ok;
    case change::del_list:
        del_list_value(*s, c.opt, c.value);
        return status::ok;
    default:
        return status::invalid;
    }
}

// The index must equal the enum value: add_list is 3, so its mark is '|'. Reordering the enum or
// this table changes the meaning of save files already written.
constexpr char prefixes[] = {'=', '-', '+', '|', '~'};  // by change::kind; '=' stands for none

}  // namespace

const char *status_text(status st) {
    switch (st) {
    case status::ok:
        return "Success";
    case status::not_found:
        return "Entry not found";
    case status::invalid:
        return "Invalid argument";
    case status::io:
        return "I/O error";
    case status::parse:
        return "Parse error";
    }
    return "Unknown error";
}

status apply(uci::package &pkg, const change &c) {
    if (!valid_name(c.sec))
        return status::invalid;
    return c.opt.empty() ? apply_section(pkg, c) : apply_option(pkg, c);
}

std::string save_line(const change &c) {
    std::string line;
    if (c.what != change::set)
        line += prefixes[c.what];
    line += c.sec;
    if (!c.opt.empty())
        line += "." + c.opt;
    // A removal carries no value, and read_changes relies on the missing '=' to accept it.
    if (c.what != change::remove)
        line += "=" + quote(c.value);
    return line + "\n";
}

std::vector<change> read_changes(const std::string &text) {
    std::vector<change> out;
    lexer lex(text);
    std::vector<word> words;
    while (lex.next(words)) {
        if (words.size() != 1 || words[0].text.empty())
            continue;
        std::string t = words[0].text;
        change c;
        for (int k = change::remove; k <= change::del_list; ++k)
            if (t[0] == prefixes[k])
                c.what = static_cast<change::kind>(k);
        if (c.what != change::set)
            t.erase(0, 1);
        // The first '=' ends the key, so a value may itself contain '='.
        size_t eq = t.find('=');
        if ((eq == std::string::npos) != (c.what == change::remove))
            continue;
        std::string key = t.substr(0, eq);
        if (eq != std::string::npos)
            c.value = t.substr(eq + 1);
        size_t dot = key.find('.');
        c.sec = key.substr(0, dot);
        if (dot != std::string::npos)
            c.opt = key.substr(dot + 1);
        bool needs_opt = c.what == change::add_list || c.what == change::del_list;
        bool no_opt = c.what == change::add;
        if (!valid_name(c.sec) || (dot != std::string::npos && !valid_name(c.opt)) ||
            (needs_opt && c.opt.empty()) || (no_opt && !c.opt.empty()))
            continue;
        out.push_back(std::move(c));
    }
    return out;
}

std::string change_text(const std::string &pkg, const change &c) {
    std::string key = pkg + "." + c.sec + (c.opt.empty() ? "" : "." + c.opt);
    switch (c.what) {
    case change::remove:
        return "-" + key;
    case change::add_list:
        return key + "+=" + quote(c.value);
    case change::del_list:
        return key + "-=" + quote(c.value);
    default:
        return key + "=" + quote(c.value);
    }
}

}  // namespace simuci
