// ibCompiler.h: compiles parsed Smalltalk methods to bytecodes and headers, and checks compiled methods.
#pragma once

#include "ibMethod.h"
#include "ibParser.h"

#include <string>
#include <utility>
#include <vector>

// What the compiler must know of the class a method is compiled for.
struct IbClassScope {
    std::string className;        // instance-side class name
    bool classSide = false;       // compiling for the metaclass
    bool contextReceiver = false; // receivers may be contexts: instance variables go through the engine
    std::vector<std::string> instVars;  // every named field of the receiver, inherited ones first
    // class variables visible from the class: (variable name, name of the class that defines it)
    std::vector<std::pair<std::string, std::string>> classVars;
    // further class variables, asked by name (they then belong to className's pools)
    const void* lookupContext = nullptr;
    bool (*isClassVar)(const void* context, const std::string& name) = nullptr;
};

// One special selector: the pair the image's special-selector Array holds at that index.
struct IbSpecialSelector {
    const char* name;
    int numArgs;
};

constexpr int ibSpecialSelectorCount = 32;
// The primitive of a method bound to a C function of the engine's primitive convention.
constexpr int ibCFunctionPrimitive = 394;

// The byte ('C') that follows a primitive's number when the method has a return point.
constexpr int ibPrimitiveReturnMarker = 67;
// The special selectors, by index (the image writer builds the Array of pairs from this table).
extern const IbSpecialSelector ibSpecialSelectors[ibSpecialSelectorCount];
// Special-selector indices the compiler itself relies on.
constexpr int ibSpecialValue = 25;       // sent by "push literal variable" to read a binding
constexpr int ibSpecialValueColon = 24;  // sent to a binding to store into it
constexpr int ibSpecialIdentical = 22;
constexpr int ibSpecialNotIdentical = 19;
constexpr int ibSpecialLessOrEqual = 4;
constexpr int ibSpecialGreaterOrEqual = 5;
constexpr int ibSpecialNew = 27;

// Compiles a parsed method for the class; on failure answers false with "file:line:col: text".
bool ibCompileMethod(IbMethodNode& node, const IbClassScope& cls, IbMethod* out, std::string* err);

// Parses and compiles one method's source text.
bool ibCompileSource(const std::string& text, const std::string& file, int line, int column,
                     const IbClassScope& cls, IbMethod* out, std::string* err);

// Parses and compiles statements as a unary method named selector (a doit).
bool ibCompileExpression(const std::string& text, const std::string& file, const std::string& selector,
                         const IbClassScope& cls, IbMethod* out, std::string* err);

// The fields a method's header and literal frame decode to, read back as the engine reads them.
struct IbDecodedHeader {
    int numArgs = 0;
    int numTemps = 0;
    int frameSize = 0;     // 0, 12 or the explicit size of an extended header
    bool block = false;
    bool extended = false;
    bool unwind = false;
    bool handler = false;
    bool contextReceiver = false;
    int literalCount = 0;  // literals proper (without a header-extension SmallInteger)
    std::vector<uint8_t> bytecodes;
};

// Decodes a compiled method's header (both forms) and its header-extension literal.
IbDecodedHeader ibDecodeHeader(const IbMethod& m);

// Checks a compiled method (and its nested block methods) against the bytecode set: valid
// bytecodes and operands, literal and temporary indices, send arities, jump targets on
// instruction starts, loop heads before backward jumps, a balanced stack at every join, a stated
// frame large enough, and the header decoding back to the method's counts and bytecodes.
// namedFields is the receiver's named field count. Answers false with a description.
bool ibCheckMethod(const IbMethod& m, int namedFields, std::string* err);

// Lists a method for people: counts, literals, one line per instruction, block methods indented.
std::string ibListMethod(const IbMethod& m);

// Answers the words a frame of the method needs below its receiver slot (arguments,
// temporaries, the deepest evaluation stack and the failure value), the size stated by an
// extended header.
int ibFrameWords(int numArgs, int numTemps, int maxDepth);
