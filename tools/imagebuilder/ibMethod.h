// ibMethod.h: plain description of one compiled method, as the compiler hands it to the image writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Where a piece of source text stands: file name, 1-based line and column.
struct IbSourcePos {
    std::string file;
    int line = 0;
    int column = 0;
};

// Kinds of literal a method's literal frame can hold.
enum class IbLitKind : uint8_t {
    smallInteger,   // intValue (30-bit signed); also used for the header-extension word of short methods
    largeInteger,   // negative + bytes (magnitude, least significant byte first, top byte non-zero);
                    // class LargePositiveInteger / LargeNegativeInteger, header isImmutable set
    floatValue,     // number: a 4-byte float (class Float), stored as its IEEE single bytes
    doubleValue,    // number: an 8-byte float (class Double), stored as its IEEE double bytes
    character,      // intValue = code (immediate 4c + 1)
    string,         // bytes = the characters (class String)
    symbol,         // text = the characters (class Symbol, interned: one object per text)
    array,          // elements (class Array)
    byteArray,      // bytes (class ByteArray)
    nil,
    trueValue,
    falseValue,
    binding,        // text = variable name; bindingClass = "" for a global, else the class whose
                    // class pool defines the class variable; the object is the one Association
                    // (key Symbol, value) shared by every method naming that variable
    classObject,    // text = class name; intValue 1 for its metaclass (the class of a super send)
    blockMethod,    // block = a nested block method (pushed by the closure-making bytecodes)
    cleanBlock      // block = a nested block method; the literal is a BlockClosure object
                    // {method, nil, nil} made once by the image writer
};

struct IbMethod;

// One literal value; nested for literal arrays and block methods.
struct IbLiteral {
    IbLitKind kind = IbLitKind::nil;
    int32_t intValue = 0;
    bool negative = false;
    double number = 0.0;
    std::string text;
    std::vector<uint8_t> bytes;
    std::vector<IbLiteral> elements;
    std::string bindingClass;
    std::shared_ptr<IbMethod> block;
};

// One compiled method (or block method) ready to be turned into a CompiledMethod object.
//
// The CompiledMethod object the writer builds: named fields `header`, `mclass`, `selector`
// (in that order, as the kernel's CompiledMethod class declares them), then the literals as its
// indexed slots, in the order of `literals`. `header` is either the SmallInteger whose raw oop
// is `headerWord` (smallHeader set), or a ByteArray holding `headerBytes` (flags byte and
// bytecodes). `mclass` is the class the method was compiled for (the metaclass for class-side
// methods); a block method gets its home method's class. `selector` is the Symbol, nil for a
// block method.
struct IbMethod {
    std::string selector;         // empty for a block method
    std::string className;        // class the method is compiled for (instance side name)
    bool classSide = false;       // compiled for the metaclass
    bool isBlock = false;
    uint8_t numArgs = 0;
    uint8_t numTemps = 0;         // temporaries after the arguments
    int32_t primitive = -1;       // -1 without primitive
    bool unwind = false;          // extended header bit 3
    bool handler = false;         // extended header bit 2
    bool contextReceiver = false; // extended header bit 4
    std::string cFunction;        // when set, the method is a CPrimitiveMethod {function nil, this name}
    uint8_t frameSize = 0;        // frame size stated by an extended header (0: let the engine choose)
    bool smallHeader = false;     // header is a SmallInteger
    uint32_t headerWord = 0;      // raw oop of the SmallInteger header (tag bits 11)
    std::vector<uint8_t> headerBytes;  // ByteArray header: flags byte, [3 bytes], bytecodes
    std::vector<IbLiteral> literals;   // the literal slots, in order
    std::vector<uint8_t> bytecodes;    // the whole bytecode sequence, for checks and listings
    IbSourcePos pos;              // where the method's source begins
};
