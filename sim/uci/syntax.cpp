/*
 * Reads package text into sections and options and writes them back as text. parse() takes one
 * word list per statement from the lexer and hands it to the parser, which builds a scratch
 * package; the caller's sections are replaced only once the whole text has been accepted. The
 * parser keeps track of the section that later option and list lines belong to. An unnamed section
 * gets its generated name when the next config statement or the end of the text shows that its
 * content is complete. format() leaves generated names out, so the next parse derives them again
 * from position and content.
 */
#include "sim/uci/syntax.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "sim/uci/edit.h"
#include "sim/uci/lexer.h"

namespace simuci {

namespace {

// An empty string fails, so every validity check built on this also rejects empty names. The cast
// matters because isalnum is undefined for negative values, which a signed char gives for bytes
// above 127.
bool all_of(const std::string &s, bool (*ok)(unsigned char)) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!ok(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool name_char(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool package_char(unsigned char c) { return name_char(c) || c == '-'; }
// Accepts bytes 33 to 126, so blanks, control characters and non-ASCII bytes are refused, while
// punctuation such as '.' passes.
bool type_char(unsigned char c) { return c > ' ' && c < 127; }

class parser {
public:
    explicit parser(uci::package &pkg) : pkg_(pkg) {}

    // w must hold at least one word, since w[0] is read without a check. Errors about a missing
    // word point at the command, errors about a surplus or bad word at that word.
    bool statement(const std::vector<word> &w, parse_error &err) {
        const std::string &cmd = w[0].text;
        if (cmd == "package")
            return package(w, err);
        if (cmd == "config")
            return config(w, err);
        if (cmd == "option" || cmd == "list")
            return option(w, cmd == "list", err);
        return fail(err, "invalid command", w[0]);
    }

    // The last section has no config statement after it to trigger its naming, so parse() must
    // call this after the final statement.
    void finish() { name_anonymous(); }

private:
    static bool fail(parse_error &err, const char *reason, const word &at) {
        err = {reason, at.line, at.byte};
        return false;
    }

    // Checks the name but does not store it: the package keeps the name its caller gave it.
    bool package(const std::vector<word> &w, parse_error &err) {
        if (w.size() < 2)
            return fail(err, "missing package name", w[0]);
        if (w.size() > 2)
            return fail(err, "too many arguments", w[2]);
        if (!pkg_.sections.empty())
            return fail(err, "package after the first section", w[0]);
        if (!all_of(w[1].text, type_char))
            return fail(err, "invalid package name", w[1]);
        return true;
    }

    bool config(const std::vector<word> &w, parse_error &err) {
        if (w.size() < 2)
            return fail(err, "missing section type", w[0]);
        if (w.size() > 3)
            return fail(err, "too many arguments", w[3]);
        if (!valid_type(w[1].text))
            return fail(err, "invalid section type", w[1]);
        const std::string name = w.size() > 2 ? w[2].text : "";
        if (!name.empty() && !valid_name(name))
            return fail(err, "invalid section name", w[2]);
        // Must run before current_ changes, because it names the section current_ still points to.
        // It also clears the pending flag, which the early return below relies on.
        name_anonymous();
        if (!name.empty()) {
            for (size_t i = 0; i < pkg_.sections.size(); ++i) {
                if (pkg_.sections[i].name == name) {
                    // The section is reopened at its first position and takes the latest type; the
                    // options that follow are added to those it already has.
                    pkg_.sections[i].type = w[1].text;
                    current_ = static_cast<int>(i);
                    return true;
                }
            }
        }
        pkg_.sections.push_back({w[1].text, name, name.empty(), {}});
        current_ = static_cast<int>(pkg_.sections.size()) - 1;
        pending_anonymous_ = name.empty();
        return true;
    }

    bool option(const std::vector<word> &w, bool list, parse_error &err) {
        if (current_ < 0)
            return fail(err, "option/list command found before the first section", w[0]);
        if (w.size() < 2)
            return fail(err, "missing option name", w[0]);
        if (w.size() > 3)
            return fail(err, "too many arguments", w[3]);
        if (!valid_name(w[1].text))
            return fail(err, "invalid option name", w[1]);
        // A missing value is handled as an empty one, so "option x" and "option x ''" have the
        // same effect.
        const std::string value = w.size() > 2 ? w[2].text : "";
        uci::section &s = pkg_.sections[current_];
        if (list)
            add_list_value(s, w[1].text, value);
        else
            set_option(s, w[1].text, value);
        return true;
    }

    // Named once complete, so that the name follows the section's content.
    void name_anonymous() {
        if (!pending_anonymous_)
            return;
        pending_anonymous_ = false;
        uci::section &s = pkg_.sections[current_];
        s.name = anonymous_name(pkg_, current_, content_hash(s));
    }

    uci::package &pkg_;
    // Index of the section that receives options, -1 before the first config statement. An index
    // stays valid when push_back moves the sections, which a pointer would not.
    int current_ = -1;
    // True while the section at current_ is unnamed and may still gain options.
    bool pending_anonymous_ = false;
};

// One FNV-1a round per byte. The closing separator keeps field borders in the hash, so "ab" then
// "c" differs from "a" then "bc".
void fnv(uint32_t &h, const std::string &s) {
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h ^= 0xff;  // field separator
    h *= 16777619u;
}

}  // namespace

bool valid_name(const std::string &name) { return all_of(name, name_char); }
bool valid_type(const std::string &type) { return all_of(type, type_char); }
bool valid_package_name(const std::string &name) { return all_of(name, package_char); }

bool parse(const std::string &text, uci::package &pkg, parse_error &err) {
    uci::package out;
    out.name = pkg.name;
    parser p(out);
    lexer lex(text);
    std::vector<word> words;
    while (lex.next(words))
        if (!p.statement(words, err))
            return false;
    // next() returns false both at the end of the text and on a lexical error; failed() tells the
    // two apart.
    if (lex.failed()) {
        err = {lex.reason(), lex.line(), lex.byte()};
        return false;
    }
    p.finish();
    pkg.sections = std::move(out.sections);
    return true;
}

// Covers the type, option names and values in their order. The section name and is_list are left
// out, so a list with one value hashes like an option with that value.
uint32_t content_hash(const uci::section &s) {
    uint32_t h = 2166136261u;
    fnv(h, s.type);
    for (const uci::option &o : s.options) {
        fnv(h, o.name);
        for (const std::string &v : o.values)
            fnv(h, v);
    }
    return h;
}

// Folds the hash to 16 bits: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444c, so index 10 yields
// "cfg0a444c". A name already taken moves on to the next number, wrapping from ffff to 0000. Only
// the low byte of the index is shown, so index 256 prints as 00.
std::string anonymous_name(const uci::package &pkg, size_t index, uint32_t hash) {
    uint32_t h = (hash ^ (hash >> 16)) & 0xffff;
    for (;; h = (h + 1) & 0xffff) {
        char buf[16];
        snprintf(buf, sizeof buf, "cfg%02x%04x", static_cast<unsigned>(index & 0xff), h);
        if (!pkg.find(buf))
            return buf;
    }
}

std::string quote(const std::string &value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string format(const uci::package &pkg, bool header) {
    std::string out;
    if (header)
        out = "package " + pkg.name + "\n";
    for (const uci::section &s : pkg.sections) {
        out += "\nconfig ";
        // Types made of letters, digits, '_' and '-' are written bare; others are quoted so that
        // they read back as one word.
        out += all_of(s.type, package_char) ? s.type : quote(s.type);
        if (!s.anonymous)
            out += " " + quote(s.name);
        out += "\n";
        // A list gives one line per value, and an option without values gives no line.
        for (const uci::option &o : s.options)
            for (const std::string &v : o.values)
                out += (o.is_list ? "\tlist " : "\toption ") + o.name + " " + quote(v) + "\n";
    }
    return out;
}

}  // namespace simuci
