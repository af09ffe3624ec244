// ibParser.h: the syntax tree of a Smalltalk method and the parser that builds it.
#pragma once

#include "ibLexer.h"

#include <memory>
#include <string>
#include <vector>

enum class IbNodeKind : uint8_t {
    literal,     // lit
    variable,    // name (also self, super, nil, true, false, thisContext)
    assign,      // name = the variable; children[0] = the value
    send,        // children[0] = receiver (null inside a cascade), children[1..] = arguments
    cascade,     // children[0] = receiver, children[1..] = sends whose receiver is null
    block,       // params, temps, children = statements
    brace,       // children = elements
    ret          // children[0] = the returned value
};

struct IbVar;
struct IbScope;

// A declared name with its position.
struct IbDecl {
    std::string name;
    IbSourcePos pos;
};

struct IbNode {
    IbNodeKind kind = IbNodeKind::literal;
    IbSourcePos pos;
    IbLiteral lit;
    std::string name;            // variable name, or the selector of a send
    std::vector<IbNode*> children;
    std::vector<IbDecl> params;  // block arguments
    std::vector<IbDecl> temps;   // block temporaries
    // filled by the compiler's analysis
    IbVar* var = nullptr;        // resolved variable (variable, assign)
    IbScope* scope = nullptr;    // a block's scope
    bool inlined = false;        // a block inlined into its enclosing code, or a send compiled inline
};

// A parsed method: pattern, temporaries, primitive and statements.
struct IbMethodNode {
    std::string selector;
    std::vector<IbDecl> params;
    std::vector<IbDecl> temps;
    int primitive = -1;
    IbDecl errorTemp;            // name empty when the primitive names none
    bool unwind = false;         // <unwind>: a non-local return passing it is reported to the image
    std::string cFunction;       // <cFunction: 'name'>: a C primitive method bound to that named function
    std::vector<IbNode*> statements;
    std::vector<std::unique_ptr<IbNode>> pool;  // owns every node
    IbSourcePos pos;
};

// Parses one method's source; on failure answers false and sets err to "file:line:col: text".
// line and column give where the text begins in its file.
bool ibParseMethod(const std::string& text, const std::string& file, int line, int column,
                   IbMethodNode* out, std::string* err);

// Parses the text as a doit: statements (with optional temporaries) of a method named selector.
bool ibParseExpression(const std::string& text, const std::string& file, int line, int column,
                       const std::string& selector, IbMethodNode* out, std::string* err);

// Formats a source position and message as "file:line:col: message".
std::string ibFormatError(const IbSourcePos& pos, const std::string& message);
