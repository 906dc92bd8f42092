// Statement reader shared by the package parser and the staged-change reader:
// words separated by blanks, statements ended by a newline or ';', '#' comments,
// single quotes literal, backslash escapes in double quotes and bare words,
// adjacent quoted and bare pieces joined into one word.
#pragma once

#include <string>
#include <vector>

namespace simuci {

struct word {
    std::string text;
    int line = 0;
    int byte = 0;  // 1-based position of the word's first byte in its line
};

class lexer {
public:
    explicit lexer(const std::string &text) : s_(text) {}

    // Reads the next non-empty statement into words. false at the end of the
    // text or on a syntax error (then failed() is true and reason(), line(),
    // byte() say where).
    bool next(std::vector<word> &words);
    bool failed() const { return !reason_.empty(); }
    const std::string &reason() const { return reason_; }
    int line() const { return err_line_; }
    int byte() const { return err_byte_; }

private:
    bool read_word(word &w);
    bool fail(const char *reason, int line, int byte);
    int column() const { return static_cast<int>(i_ - line_start_) + 1; }
    // At the byte after a newline.
    void newline() {
        ++line_;
        line_start_ = i_;
    }
    // At a newline inside a quoted piece.
    void newline_after() {
        ++line_;
        line_start_ = i_ + 1;
    }

    const std::string &s_;
    size_t i_ = 0;
    size_t line_start_ = 0;
    int line_ = 1;
    std::string reason_;
    int err_line_ = 0;
    int err_byte_ = 0;
};

}  // namespace simuci
