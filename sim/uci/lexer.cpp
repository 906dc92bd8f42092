/*
 * Splits configuration text into statements, each a list of words with their positions. next skips
 * blanks, comments and empty statements and calls read_word for the rest; both advance the same
 * cursor and line counters, so every consumed newline must be counted for error positions to stay
 * right. The lexer keeps a reference to the text, which has to outlive it. After the first error
 * it stays failed and next returns false.
 */
#include "sim/uci/lexer.h"

#include <cctype>

namespace simuci {

namespace {

// Newline is left out because it ends a statement. The cast is needed since isspace is undefined
// for negative char values.
bool blank(char c) {
    return c != '\n' && std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

bool lexer::fail(const char *reason, int line, int byte) {
    reason_ = reason;
    err_line_ = line;
    err_byte_ = byte;
    return false;
}

bool lexer::next(std::vector<word> &words) {
    words.clear();
    if (failed())
        return false;
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '\n') {
            ++i_;
            newline();
            if (!words.empty())
                return true;
        } else if (blank(c)) {
            ++i_;
        } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
            i_ += 2;  // a line continued between words
            newline();
        } else if (c == '#') {
            while (i_ < s_.size() && s_[i_] != '\n')
                ++i_;
        } else if (c == ';') {
            ++i_;
            if (!words.empty())
                return true;
        } else {
            word w;
            if (!read_word(w))
                return false;
            words.push_back(std::move(w));
        }
    }
    // The last statement need not end with a newline or ';'.
    return !words.empty();
}

// Stops in front of the byte that ends the word and leaves it for next to handle. Pieces join
// without a gap: a'b c'"d" becomes ab cd, and '' alone gives a word with empty text.
bool lexer::read_word(word &w) {
    w.line = line_;
    w.byte = column();
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '\0')
            return fail("invalid character", line_, column());
        if (std::isspace(static_cast<unsigned char>(c)) || c == '#' || c == ';')
            return true;
        if (c == '\'') {
            // The opening quote's position is kept, so an unterminated string is reported where it
            // began and not at the end of the text.
            int line = line_, byte = column();
            for (++i_;; ++i_) {
                if (i_ >= s_.size())
                    return fail("unterminated '", line, byte);
                if (s_[i_] == '\'')
                    break;
                if (s_[i_] == '\0')
                    return fail("invalid character", line_, column());
                w.text += s_[i_];
                if (s_[i_] == '\n')
                    newline_after();
            }
            ++i_;
        } else if (c == '"') {
            int line = line_, byte = column();
            for (++i_;; ++i_) {
                if (i_ >= s_.size())
                    return fail("unterminated \"", line, byte);
                char q = s_[i_];
                if (q == '"')
                    break;
                if (q == '\0')
                    return fail("invalid character", line_, column());
                if (q == '\\') {
                    if (i_ + 1 >= s_.size())
                        return fail("unterminated \"", line, byte);
                    // The backslash is dropped and the next byte taken literally, so \n written in
                    // quotes gives the letter n.
                    q = s_[++i_];
                    if (q == '\n') {
                        // The cursor is still on the newline here; the loop's ++i_ steps over it,
                        // hence newline_after and not newline.
                        newline_after();
                        continue;
                    }
                    if (q == '\0')
                        return fail("invalid character", line_, column());
                }
                w.text += q;
                if (q == '\n')
                    newline_after();
            }
            ++i_;
        } else if (c == '\\') {
            if (i_ + 1 >= s_.size())
                return fail("unfinished escape", line_, column());
            char e = s_[i_ + 1];
            i_ += 2;
            if (e == '\n')
                newline();
            else if (e == '\0')
                return fail("invalid character", line_, column() - 1);
            else
                w.text += e;
        } else {
            w.text += c;
            ++i_;
        }
    }
    return true;
}

}  // namespace simuci
