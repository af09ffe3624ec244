// ibLexer.cpp: the scanner of Smalltalk method source: identifiers, keywords, literals, punctuation.
#include "ibLexer.h"

#include <cmath>
#include <cstdlib>

namespace {

// Scanner state over one text.
struct Scanner {
    // Borrowed, not owned: the text must outlive the scanner. ibScan sets it before the first
    // peek.
    const std::string* text;
    size_t pos = 0;
    int line = 1;
    int column = 1;
};

// Answers the character k places ahead, or -1 past the end.
int peekAt(const Scanner& s, size_t k) {
    size_t i = s.pos + k;
    // The cast to unsigned char keeps bytes from 128 up positive, so that none of them can be
    // mistaken for the -1 that marks the end.
    return i < s.text->size() ? (unsigned char)(*s.text)[i] : -1;
}

// Advances one character, keeping line and column.
void advance(Scanner& s) {
    // Advancing at the end does nothing, so pos never passes the text's size.
    if (s.pos >= s.text->size()) return;
    if ((*s.text)[s.pos] == '\n') {
        s.line++;
        s.column = 1;
    } else {
        // Columns count bytes, so a tab or one byte of a longer encoded character moves the column
        // by one.
        s.column++;
    }
    s.pos++;
}

bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// Tells the characters that binary selectors are made of.
bool isBinaryChar(int c) {
    // Both '-' and '|' are listed here, but ibScan gives them special treatment when it scans
    // operators; only symbols such as #| take them like the rest.
    switch (c) {
    case '+': case '-': case '*': case '/': case '\\': case '<': case '>': case '=':
    case '~': case '@': case '%': case '&': case '?': case ',': case '|': case '!':
        return true;
    default:
        return false;
    }
}

// Value of a digit in radices up to 36, or -1.
int digitValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only capitals are digits. That leaves the small letters 'r', 'e' and 'd' free as radix and
    // exponent marks: in 16r1Fe2 the digits end at 'F'.
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// magnitude := magnitude * factor + add (little-endian bytes).
void magMulAdd(std::vector<uint8_t>& mag, unsigned factor, unsigned add) {
    // The added digit enters as the carry of the lowest byte. With factor 10, 30 is the byte 30;
    // adding the digit 0 gives 300, stored as 44 with carry 1, and the loop below appends the 1.
    unsigned carry = add;
    for (auto& b : mag) {
        unsigned v = b * factor + carry;
        b = (uint8_t)(v & 255);
        carry = v >> 8;
    }
    // Nothing is appended for a zero carry, so zero built from an empty magnitude stays empty.
    while (carry) {
        mag.push_back((uint8_t)(carry & 255));
        carry >>= 8;
    }
}

// Skips white space and comments; answers false (with an error text) on an open comment.
bool skipBlanks(Scanner& s, std::string* err) {
    for (;;) {
        int c = peekAt(s, 0);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
            advance(s);
        } else if (c == '"') {
            advance(s);
            // A doubled quote needs no case of its own: the first quote closes the comment, and
            // the outer loop opens the next one at the second.
            while (peekAt(s, 0) != '"') {
                if (peekAt(s, 0) < 0) {
                    *err = "unterminated comment";
                    // The scanner now stands at the end of the text, so the caller reports that
                    // position and not the opening quote.
                    return false;
                }
                advance(s);
            }
            advance(s);
        } else {
            return true;
        }
    }
}

// Scans a number starting at a digit; fills tok or answers false with an error text.
bool scanNumber(Scanner& s, IbToken& tok, std::string* err) {
    // Kept so that an out-of-range message can quote the literal as it was written.
    const size_t start = s.pos;
    unsigned radix = 10;
    std::vector<uint8_t> mag;
    std::string digits;
    // These decimal digits are either the number itself or, when an 'r' follows, its radix.
    while (isDigit(peekAt(s, 0))) {
        digits.push_back((char)peekAt(s, 0));
        advance(s);
    }
    bool negativeMantissa = false;
    if (peekAt(s, 0) == 'r') {
        radix = (unsigned)std::atoi(digits.c_str());
        if (radix < 2 || radix > 36) {
            *err = "bad radix";
            return false;
        }
        advance(s);
        // In a radix number the sign may stand after the 'r', as in 16r-1F. A minus before the
        // whole number is a token of its own.
        if (peekAt(s, 0) == '-') {
            negativeMantissa = true;
            advance(s);
        }
        digits.clear();
        // The first character that is no digit of this radix ends the number without an error:
        // 2r102 gives 2r10, and the 2 starts the next token.
        while (digitValue(peekAt(s, 0)) >= 0 && (unsigned)digitValue(peekAt(s, 0)) < radix) {
            digits.push_back((char)peekAt(s, 0));
            advance(s);
        }
        if (digits.empty()) {
            *err = "digit expected after radix";
            return false;
        }
    }
    std::string fraction;
    // A period belongs to the number only when a digit of the radix follows directly; otherwise it
    // is left to end the statement. So 3.5 is one number, while "3. x" is a number and a period.
    if (peekAt(s, 0) == '.' && digitValue(peekAt(s, 1)) >= 0 && (unsigned)digitValue(peekAt(s, 1)) < radix) {
        advance(s);
        while (digitValue(peekAt(s, 0)) >= 0 && (unsigned)digitValue(peekAt(s, 0)) < radix) {
            fraction.push_back((char)peekAt(s, 0));
            advance(s);
        }
    }
    bool isFloat = !fraction.empty();
    bool isDouble = false;
    long exponent = 0;
    bool hasExponent = false;
    int e = peekAt(s, 0);
    // The letter is consumed only once a digit, or a minus and a digit, is seen behind it.
    // Otherwise it stays in the text for the next token.
    if ((e == 'e' || e == 'd') &&
        (isDigit(peekAt(s, 1)) || (peekAt(s, 1) == '-' && isDigit(peekAt(s, 2))))) {
        advance(s);
        bool neg = false;
        if (peekAt(s, 0) == '-') {
            neg = true;
            advance(s);
        }
        std::string ed;
        while (isDigit(peekAt(s, 0))) {
            ed.push_back((char)peekAt(s, 0));
            advance(s);
        }
        exponent = std::atol(ed.c_str());
        if (exponent > 100000) exponent = 100000;
        if (neg) exponent = -exponent;
        hasExponent = true;
        if (e == 'd') isDouble = true;
    } else if (e == 'd' && !isLetter(peekAt(s, 1)) && !isDigit(peekAt(s, 1))) {
        advance(s);
        isDouble = true;
    }
    if (isDouble) isFloat = true;
    // A negative exponent makes a Float even without a fraction: 5e-1 becomes 0.5. This also means
    // that the integer branch below never meets a negative exponent.
    if (hasExponent && exponent < 0 && !isFloat) isFloat = true;
    if (!isFloat) {
        for (char c : digits) magMulAdd(mag, radix, (unsigned)digitValue(c));
        // The exponent counts powers of the radix, not of ten: 2r1e3 doubles 1 three times and
        // gives 8, and 16r1e2 gives 256.
        for (long i = 0; i < exponent; i++) magMulAdd(mag, radix, 0);
        tok.lit = ibMakeInteger(negativeMantissa, mag);
        return true;
    }
    double v = 0;
    if (radix == 10) {
        // The decimal parts are rejoined for one conversion by strtod, which avoids the rounding
        // of digit-by-digit arithmetic. A 'd' exponent is written as 'e' here, the form strtod
        // reads.
        std::string t = digits + "." + (fraction.empty() ? "0" : fraction) + "e" + std::to_string(exponent);
        v = std::strtod(t.c_str(), nullptr);
    } else {
        for (char c : digits) v = v * radix + digitValue(c);
        // Each fraction digit weighs one radix-th of the one before it: 16r1.8 is 1 + 8/16 = 1.5.
        double scale = 1.0 / radix;
        for (char c : fraction) {
            v += digitValue(c) * scale;
            scale /= radix;
        }
        v *= std::pow((double)radix, (double)exponent);
    }
    if (negativeMantissa) v = -v;
    // A literal its kind cannot hold is refused: it would silently become an infinity or zero.
    bool nonZero = (digits + fraction).find_first_not_of('0') != std::string::npos;
    // From (2 - 2^-24) * 2^127 on a double rounds to a Float's infinity (its cast is undefined).
    const double floatOverflow = 0x1.ffffffp127;
    // held is the value as the literal's kind would store it, and serves only the range test. The
    // comparison comes before the narrowing cast, so the cast sees only values that a Float can
    // take.
    double held = isDouble ? v : std::fabs(v) >= floatOverflow ? HUGE_VAL : static_cast<double>(static_cast<float>(v));
    // Zero is accepted only when every digit is 0. 1e-50 narrows to a Float zero although it has a
    // 1, so it is refused, while 0.0 passes.
    if (!std::isfinite(held) || (nonZero && held == 0)) {
        std::string text = s.text->substr(start, s.pos - start);
        *err = std::string(isDouble ? "the Double" : "the Float") + " literal " + text + " is out of range";
        // The Double spelling is offered only if a Double can hold the value: 1e39 is answered
        // with 1d39, but 1e400 gets the plain message.
        if (!isDouble && std::isfinite(v) && !(nonZero && v == 0)) {
            // Small letters are never digits, so the last 'e' is the exponent mark. A literal
            // without an exponent gets a 'd' at its end instead.
            size_t at = hasExponent ? text.rfind('e') : std::string::npos;
            *err += " (a Float has 4 bytes; the Double " +
                    (at == std::string::npos ? text + "d" : text.substr(0, at) + "d" + text.substr(at + 1)) + " holds it)";
        }
        return false;
    }
    tok.lit.kind = isDouble ? IbLitKind::doubleValue : IbLitKind::floatValue;
    // The full double is kept even for a Float; ibFloat narrows it when the object is made.
    tok.lit.number = v;
    return true;
}

}  // namespace

// Builds a SmallInteger or LargeInteger literal from sign and magnitude.
IbLiteral ibMakeInteger(bool negative, std::vector<uint8_t> magnitude) {
    while (!magnitude.empty() && magnitude.back() == 0) magnitude.pop_back();
    // The high zero bytes are gone by now, so the byte count tells the size of the value, and a
    // large integer keeps the non-zero top byte that IbLitKind promises.
    IbLiteral lit;
    if (magnitude.size() <= 4) {
        uint32_t m = 0;
        for (size_t i = 0; i < magnitude.size(); i++) m |= (uint32_t)magnitude[i] << (8 * i);
        // SmallIntegers run from -2^29 to 2^29 - 1, so the negative test below allows one more.
        // 536870912 is large when positive and small when negative.
        if (!negative && m <= 536870911u) {
            lit.kind = IbLitKind::smallInteger;
            lit.intValue = (int32_t)m;
            return lit;
        }
        if (negative && m <= 536870912u) {
            lit.kind = IbLitKind::smallInteger;
            // The unsigned subtraction wraps to the two's complement pattern: for m = 5 it is
            // 0xFFFFFFFB, which reads as -5. A negative zero becomes plain 0.
            lit.intValue = (int32_t)(0u - m);
            return lit;
        }
    }
    lit.kind = IbLitKind::largeInteger;
    lit.negative = negative;
    lit.bytes = std::move(magnitude);
    return lit;
}

// Negates an integer or float literal.
void ibNegateNumber(IbLiteral& lit) {
    if (lit.kind == IbLitKind::floatValue || lit.kind == IbLitKind::doubleValue) {
        lit.number = -lit.number;
        return;
    }
    // Integers are rebuilt from their magnitude because a new sign can change the kind: the large
    // 536870912 negates to the SmallInteger -536870912.
    std::vector<uint8_t> mag;
    bool neg;
    if (lit.kind == IbLitKind::smallInteger) {
        int64_t v = lit.intValue;
        // Zero counts as not negative, so it stays 0.
        neg = v > 0;
        uint64_t m = v < 0 ? (uint64_t)(-v) : (uint64_t)v;
        while (m) {
            mag.push_back((uint8_t)(m & 255));
            m >>= 8;
        }
    } else {
        // Whatever is no float and no SmallInteger is treated as a large integer here, so the
        // caller must pass number literals only.
        neg = !lit.negative;
        mag = lit.bytes;
    }
    lit = ibMakeInteger(neg, mag);
}

// Scans a whole text into tokens.
std::vector<IbToken> ibScan(const std::string& text, int line, int column) {
    std::vector<IbToken> out;
    Scanner s;
    s.text = &text;
    // Line and column start where the text lies in its file, while the start and stop offsets of
    // tokens count from the beginning of the text itself.
    s.line = line;
    s.column = column;
    for (;;) {
        std::string err;
        if (!skipBlanks(s, &err)) {
            IbToken t;
            t.kind = IbTok::error;
            t.text = err;
            t.line = s.line;
            t.column = s.column;
            out.push_back(t);
            return out;
        }
        IbToken t;
        // The position is taken before anything is consumed, so errors found later in this round,
        // such as an unterminated string, point at the token's first character.
        t.line = s.line;
        t.column = s.column;
        t.start = (int)s.pos;
        int c = peekAt(s, 0);
        if (c < 0) {
            t.kind = IbTok::end;
            t.stop = t.start;
            out.push_back(t);
            return out;
        }
        if (isLetter(c)) {
            std::string id;
            while (isLetter(peekAt(s, 0)) || isDigit(peekAt(s, 0))) {
                id.push_back((char)peekAt(s, 0));
                advance(s);
            }
            // The look at the second character keeps "x:=3" an identifier and an assignment
            // instead of the keyword "x:".
            if (peekAt(s, 0) == ':' && peekAt(s, 1) != '=') {
                advance(s);
                id.push_back(':');
                t.kind = IbTok::keyword;
                // further keyword parts written without blanks belong to the same token
                for (;;) {
                    // k runs ahead without consuming, since a following word joins only if it ends
                    // in a colon. "at:put:" becomes one token, but in "at:x" the x is left to be
                    // an identifier.
                    size_t k = 0;
                    if (!isLetter(peekAt(s, 0))) break;
                    while (isLetter(peekAt(s, k)) || isDigit(peekAt(s, k))) k++;
                    if (peekAt(s, k) != ':' || peekAt(s, k + 1) == '=') break;
                    // The bound includes k itself, so the colon is taken along with the word.
                    for (size_t i = 0; i <= k; i++) {
                        id.push_back((char)peekAt(s, 0));
                        advance(s);
                    }
                }
            } else {
                t.kind = IbTok::identifier;
            }
            t.text = id;
        } else if (isDigit(c)) {
            t.kind = IbTok::number;
            if (!scanNumber(s, t, &err)) {
                t.kind = IbTok::error;
                t.text = err;
                out.push_back(t);
                return out;
            }
        } else if (c == '$') {
            advance(s);
            if (peekAt(s, 0) < 0) {
                t.kind = IbTok::error;
                t.text = "character expected after $";
                out.push_back(t);
                return out;
            }
            t.kind = IbTok::character;
            t.lit.kind = IbLitKind::character;
            // Any byte is accepted, a blank or a quote included, so this must not skip white space
            // first. The code is the byte's value, 0 to 255.
            t.lit.intValue = peekAt(s, 0);
            advance(s);
        } else if (c == '\'') {
            advance(s);
            std::string str;
            for (;;) {
                int d = peekAt(s, 0);
                if (d < 0) {
                    t.kind = IbTok::error;
                    t.text = "unterminated string";
                    out.push_back(t);
                    return out;
                }
                advance(s);
                if (d == '\'') {
                    // A doubled quote stands for one quote and the string goes on: 'it''s' yields
                    // it's. A single quote ends it.
                    if (peekAt(s, 0) == '\'') {
                        advance(s);
                        str.push_back('\'');
                        continue;
                    }
                    break;
                }
                str.push_back((char)d);
            }
            t.kind = IbTok::string;
            t.lit.kind = IbLitKind::string;
            // String characters go into bytes while symbols use text; makeLiteral reads them from
            // there.
            t.lit.bytes.assign(str.begin(), str.end());
        } else if (c == '#') {
            advance(s);
            int d = peekAt(s, 0);
            // Only the opening is consumed. The elements and the closing parenthesis or bracket
            // follow as ordinary tokens.
            if (d == '(') {
                advance(s);
                t.kind = IbTok::literalArray;
            } else if (d == '[') {
                advance(s);
                t.kind = IbTok::byteArray;
            } else if (d == '\'') {
                advance(s);
                std::string str;
                for (;;) {
                    int e = peekAt(s, 0);
                    if (e < 0) {
                        t.kind = IbTok::error;
                        t.text = "unterminated symbol";
                        out.push_back(t);
                        return out;
                    }
                    advance(s);
                    if (e == '\'') {
                        if (peekAt(s, 0) == '\'') {
                            advance(s);
                            str.push_back('\'');
                            continue;
                        }
                        break;
                    }
                    str.push_back((char)e);
                }
                t.kind = IbTok::symbol;
                t.lit.kind = IbLitKind::symbol;
                t.lit.text = str;
            } else if (isLetter(d)) {
                std::string id;
                // Colons are taken inside the symbol, so #at:put: is one token; a colon that
                // begins ":=" is left for the assignment.
                while (isLetter(peekAt(s, 0)) || isDigit(peekAt(s, 0)) ||
                       (peekAt(s, 0) == ':' && peekAt(s, 1) != '=')) {
                    id.push_back((char)peekAt(s, 0));
                    advance(s);
                }
                t.kind = IbTok::symbol;
                t.lit.kind = IbLitKind::symbol;
                t.lit.text = id;
            } else if (isBinaryChar(d)) {
                std::string op;
                // Unlike an operator, a symbol takes every binary character in the run, so #-> and
                // #|| stay whole.
                while (isBinaryChar(peekAt(s, 0))) {
                    op.push_back((char)peekAt(s, 0));
                    advance(s);
                }
                t.kind = IbTok::symbol;
                t.lit.kind = IbLitKind::symbol;
                t.lit.text = op;
            } else {
                t.kind = IbTok::error;
                t.text = "bad literal after #";
                out.push_back(t);
                return out;
            }
        } else if (c == ':') {
            advance(s);
            if (peekAt(s, 0) == '=') {
                advance(s);
                t.kind = IbTok::assign;
            } else {
                t.kind = IbTok::colon;
            }
        } else if (c == '^') {
            advance(s);
            t.kind = IbTok::caret;
        } else if (c == '.') {
            advance(s);
            t.kind = IbTok::period;
        } else if (c == ';') {
            advance(s);
            t.kind = IbTok::semicolon;
        } else if (c == '(') {
            advance(s);
            t.kind = IbTok::lparen;
        } else if (c == ')') {
            advance(s);
            t.kind = IbTok::rparen;
        } else if (c == '[') {
            advance(s);
            t.kind = IbTok::lbracket;
        } else if (c == ']') {
            advance(s);
            t.kind = IbTok::rbracket;
        } else if (c == '{') {
            advance(s);
            t.kind = IbTok::lbrace;
        } else if (c == '}') {
            advance(s);
            t.kind = IbTok::rbrace;
        } else if (c == '|' ) {
            // Each bar is a token of its own, so "||" gives two. An operator's scan also stops
            // before a bar.
            advance(s);
            t.kind = IbTok::bar;
            t.text = "|";
        } else if (isBinaryChar(c)) {
            std::string op;
            op.push_back((char)c);
            advance(s);
            // a minus after the first character starts a negative literal, not the operator
            while (isBinaryChar(peekAt(s, 0)) && peekAt(s, 0) != '-' && peekAt(s, 0) != '|') {
                op.push_back((char)peekAt(s, 0));
                advance(s);
            }
            t.kind = IbTok::binary;
            t.text = op;
        } else {
            // Bytes outside ASCII land here as well, since they are accepted only within comments,
            // strings, quoted symbols and after '$'.
            t.kind = IbTok::error;
            t.text = std::string("unexpected character '") + (char)c + "'";
            out.push_back(t);
            return out;
        }
        // The scanner stands just past the token, so stop - start is its length in the source.
        // Error tokens return earlier and keep stop at 0.
        t.stop = (int)s.pos;
        out.push_back(t);
    }
}
