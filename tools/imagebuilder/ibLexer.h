// ibLexer.h: tokens of Smalltalk method source and the scanner that produces them.
#pragma once

#include "ibMethod.h"

#include <string>
#include <vector>

enum class IbTok : uint8_t {
    end,
    identifier,     // text
    keyword,        // text, with its colon(s): "at:" or, written without spaces, "at:put:"
    binary,         // text: one or more binary characters
    number,         // lit: smallInteger, largeInteger, floatValue or doubleValue
    character,      // lit
    string,         // lit
    symbol,         // lit
    literalArray,   // "#("
    byteArray,      // "#["
    assign,         // ":="
    caret,
    period,
    semicolon,
    lparen,
    rparen,
    lbracket,
    rbracket,
    lbrace,
    rbrace,
    colon,
    bar,
    error           // text = the message
};

struct IbToken {
    IbTok kind = IbTok::end;
    std::string text;
    IbLiteral lit;
    int line = 0;
    int column = 0;
    int start = 0;  // offset of the first character in the source
    int stop = 0;   // offset just past the last character
};

// Scans the whole text into tokens (ending with an end token, or an error token at the fault).
// line and column give the position of the text's first character in its file.
std::vector<IbToken> ibScan(const std::string& text, int line, int column);

// Makes the integer literal of a sign and a magnitude (least significant byte first):
// a SmallInteger when it fits 30 bits, else a LargePositive/NegativeInteger.
IbLiteral ibMakeInteger(bool negative, std::vector<uint8_t> magnitude);

// Negates a number literal in place (integers renormalised, floats by sign).
void ibNegateNumber(IbLiteral& lit);
