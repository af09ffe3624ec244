// ibCompiler.cpp: variable analysis, bytecode generation, header encoding for parsed methods.
#include "ibCompiler.h"

#include <cstring>
#include <deque>
#include <memory>

const IbSpecialSelector ibSpecialSelectors[ibSpecialSelectorCount] = {
    {"+", 1}, {"-", 1}, {"<", 1}, {">", 1}, {"<=", 1}, {">=", 1}, {"=", 1}, {"~=", 1},
    {"*", 1}, {"/", 1}, {"\\\\", 1}, {"@", 1}, {"bitShift:", 1}, {"//", 1}, {"bitAnd:", 1}, {"bitOr:", 1},
    {"at:", 1}, {"at:put:", 2}, {"size", 0}, {"~~", 1}, {"class", 0}, {"isNil", 0}, {"==", 1}, {"notNil", 0},
    {"value:", 1}, {"value", 0}, {"value:value:", 2}, {"new", 0}, {"new:", 1}, {"x", 0}, {"y", 0}, {"bitXor:", 1},
};

// A variable declared in source: an argument or a temporary of a real (non-inlined) scope.
struct IbVar {
    std::string name;
    IbSourcePos pos;
    bool isArg = false;
    bool isErrorTemp = false;
    bool isParam = false;     // an argument of an inlined block: set by the loop, never by code
    IbScope* real = nullptr;  // the method or block scope whose frame holds it
    bool assigned = false;
    bool captured = false;
    bool inVector = false;    // lives in a shared temporary vector
    IbScope* declScope = nullptr;  // the scope that declares it (an inlined block's, or the real one)
    IbScope* vectorOwner = nullptr;  // the scope whose vector holds it
    int index = -1;           // temporary index, or field index in the vector
};

// A lexical scope: the method, a block, or an inlined block.
struct IbScope {
    IbScope* parent = nullptr;
    bool real = true;
    IbScope* realScope = nullptr;
    int depth = 0;  // real block nesting below the method
    std::vector<IbVar*> names;
    // real scopes only
    std::vector<IbVar*> args;
    std::vector<IbVar*> temps;  // declared and hoisted temporaries, in order
    bool needsOuter = false;    // a non-local return lies in it or in a nested block
    // an inlined block's own vector, made afresh at every entry (real scopes keep theirs in Fn)
    int vecTemp = -1;
    int vecSize = 0;
};

namespace {

// What a block reads from its creator: the home receiver, a variable's value, or a vector.
struct Capture {
    int kind;          // 0 self, 1 value of var, 2 vector of scope
    IbVar* var;
    IbScope* owner;
    int temp;          // the block's temporary that holds it
};

// Generation state of one method or block method.
struct Fn {
    IbScope* scope = nullptr;
    std::vector<IbLiteral> lits;
    int nextTemp = 0;
    int depth = 0;
    int maxDepth = 0;
    int vectorTemp = -1;
    int vectorSize = 0;
    std::vector<Capture> caps;
};

using Code = std::vector<uint8_t>;

enum class Inline {
    none, ifTrue, ifFalse, ifTrueIfFalse, ifFalseIfTrue, andOp, orOp, whileTrue, whileFalse,
    whileTrue0, whileFalse0, toDo, toByDo, ifNil, ifNotNil, ifNilIfNotNil, ifNotNilIfNil, timesRepeat
};

// The compilation of one method.
struct Compiler {
    const IbClassScope* cls = nullptr;
    IbMethodNode* method = nullptr;
    std::deque<IbVar> vars;
    std::deque<IbScope> scopes;
    std::string err;
    std::string file;
};

// Records the first error with its position; always answers false.
bool failAt(Compiler& c, const IbSourcePos& pos, const std::string& message) {
    if (c.err.empty()) c.err = ibFormatError(pos, message);
    return false;
}

// Tells a literal block with the given number of arguments (what inlining needs).
bool isBlockWithArgs(const IbNode* n, size_t args) {
    return n && n->kind == IbNodeKind::block && n->params.size() == args;
}

bool isCascadeHolder(const IbNode* n) { return n->kind == IbNodeKind::variable && n->name.empty(); }

// Which inline form a send compiles to, by selector and literal-block arguments.
Inline inlineKind(const IbNode* s) {
    if (s->kind != IbNodeKind::send) return Inline::none;
    const IbNode* r = s->children[0];
    if (isCascadeHolder(r) || (r->kind == IbNodeKind::variable && r->name == "super")) return Inline::none;
    const std::string& sel = s->name;
    auto arg = [&](size_t i) { return s->children[i + 1]; };
    if (sel == "ifTrue:" && isBlockWithArgs(arg(0), 0)) return Inline::ifTrue;
    if (sel == "ifFalse:" && isBlockWithArgs(arg(0), 0)) return Inline::ifFalse;
    if (sel == "ifTrue:ifFalse:" && isBlockWithArgs(arg(0), 0) && isBlockWithArgs(arg(1), 0)) return Inline::ifTrueIfFalse;
    if (sel == "ifFalse:ifTrue:" && isBlockWithArgs(arg(0), 0) && isBlockWithArgs(arg(1), 0)) return Inline::ifFalseIfTrue;
    if (sel == "and:" && isBlockWithArgs(arg(0), 0)) return Inline::andOp;
    if (sel == "or:" && isBlockWithArgs(arg(0), 0)) return Inline::orOp;
    if (sel == "whileTrue:" && isBlockWithArgs(r, 0) && isBlockWithArgs(arg(0), 0)) return Inline::whileTrue;
    if (sel == "whileFalse:" && isBlockWithArgs(r, 0) && isBlockWithArgs(arg(0), 0)) return Inline::whileFalse;
    if (sel == "whileTrue" && isBlockWithArgs(r, 0)) return Inline::whileTrue0;
    if (sel == "whileFalse" && isBlockWithArgs(r, 0)) return Inline::whileFalse0;
    if (sel == "to:do:" && isBlockWithArgs(arg(1), 1)) return Inline::toDo;
    if (sel == "to:by:do:" && isBlockWithArgs(arg(2), 1) && arg(1)->kind == IbNodeKind::literal &&
        arg(1)->lit.kind == IbLitKind::smallInteger && arg(1)->lit.intValue != 0)
        return Inline::toByDo;
    if (sel == "ifNil:" && isBlockWithArgs(arg(0), 0)) return Inline::ifNil;
    if (sel == "ifNotNil:" && arg(0)->kind == IbNodeKind::block && arg(0)->params.size() <= 1) return Inline::ifNotNil;
    if (sel == "ifNil:ifNotNil:" && isBlockWithArgs(arg(0), 0) && arg(1)->kind == IbNodeKind::block &&
        arg(1)->params.size() <= 1)
        return Inline::ifNilIfNotNil;
    if (sel == "ifNotNil:ifNil:" && isBlockWithArgs(arg(1), 0) && arg(0)->kind == IbNodeKind::block &&
        arg(0)->params.size() <= 1)
        return Inline::ifNotNilIfNil;
    if (sel == "timesRepeat:" && isBlockWithArgs(arg(0), 0)) return Inline::timesRepeat;
    return Inline::none;
}

// Tells the pseudo-variables, which cannot be declared or assigned.
bool isReserved(const std::string& n) {
    return n == "self" || n == "super" || n == "nil" || n == "true" || n == "false" || n == "thisContext";
}

// Finds a lexically visible variable.
IbVar* lookupVar(IbScope* s, const std::string& name) {
    for (; s; s = s->parent)
        for (auto it = s->names.rbegin(); it != s->names.rend(); ++it)
            if ((*it)->name == name) return *it;
    return nullptr;
}

// Answers the field index of an instance variable of the receiver, or -1.
int instVarIndex(const Compiler& c, const std::string& name) {
    for (size_t i = c.cls->instVars.size(); i-- > 0;)
        if (c.cls->instVars[i] == name) return (int)i;
    return -1;
}

// Answers the class whose pool holds a class variable, or null when the name is none.
const std::string* classVarOwner(const Compiler& c, const std::string& name) {
    for (const auto& cv : c.cls->classVars)
        if (cv.first == name) return &cv.second;
    if (c.cls->isClassVar && c.cls->isClassVar(c.cls->lookupContext, name)) return &c.cls->className;
    return nullptr;
}

// Declares a name in a scope (a temporary of its real scope unless isArg).
IbVar* declare(Compiler& c, IbScope* s, const IbDecl& d, bool isArg) {
    for (IbVar* v : s->names)
        if (v->name == d.name) {
            failAt(c, d.pos, "'" + d.name + "' declared twice");
            return nullptr;
        }
    if (isReserved(d.name)) {
        failAt(c, d.pos, "'" + d.name + "' cannot be declared");
        return nullptr;
    }
    c.vars.emplace_back();
    IbVar* v = &c.vars.back();
    v->name = d.name;
    v->pos = d.pos;
    v->isArg = isArg;
    v->real = s->realScope;
    v->declScope = s;
    s->names.push_back(v);
    if (isArg) s->realScope->args.push_back(v);
    else s->realScope->temps.push_back(v);
    return v;
}

// Makes a scope: real for the method and for blocks that become block methods.
IbScope* newScope(Compiler& c, IbScope* parent, bool real) {
    c.scopes.emplace_back();
    IbScope* s = &c.scopes.back();
    s->parent = parent;
    s->real = real;
    s->realScope = real ? s : parent->realScope;
    s->depth = real ? (parent ? parent->realScope->depth + 1 : 0) : parent->realScope->depth;
    return s;
}

bool analyse(Compiler& c, IbNode* n, IbScope* s);

// Checks that a non-lexical name means something: instance, class or global variable.
bool checkFreeName(Compiler& c, const IbNode* n) {
    if (instVarIndex(c, n->name) >= 0 || classVarOwner(c, n->name)) return true;
    if (!n->name.empty() && n->name[0] >= 'A' && n->name[0] <= 'Z') return true;
    return failAt(c, n->pos, "undeclared variable '" + n->name + "'");
}

// Notes a reference from scope s to a lexical variable.
void noteUse(IbVar* v, IbScope* s) {
    if (v->real != s->realScope) v->captured = true;
}

// Analyses an inlined block: its parameters and temporaries become temporaries of the real scope.
bool analyseInlined(Compiler& c, IbNode* b, IbScope* s) {
    b->inlined = true;
    IbScope* is = newScope(c, s, false);
    b->scope = is;
    for (const IbDecl& d : b->params) {
        IbVar* v = declare(c, is, d, false);
        if (!v) return false;
        v->isParam = true;
    }
    for (const IbDecl& d : b->temps)
        if (!declare(c, is, d, false)) return false;
    for (IbNode* st : b->children)
        if (!analyse(c, st, is)) return false;
    return true;
}

// Resolves names, finds captured and assigned variables, marks inlined sends and blocks.
bool analyse(Compiler& c, IbNode* n, IbScope* s) {
    switch (n->kind) {
    case IbNodeKind::literal:
        return true;
    case IbNodeKind::variable: {
        if (n->name.empty() || isReserved(n->name)) return true;
        IbVar* v = lookupVar(s, n->name);
        if (v) {
            n->var = v;
            noteUse(v, s);
            return true;
        }
        return checkFreeName(c, n);
    }
    case IbNodeKind::assign: {
        if (isReserved(n->name)) return failAt(c, n->pos, "cannot assign to '" + n->name + "'");
        IbVar* v = lookupVar(s, n->name);
        if (v) {
            if (v->isArg || v->isParam) return failAt(c, n->pos, "cannot assign to argument '" + n->name + "'");
            n->var = v;
            v->assigned = true;
            noteUse(v, s);
        } else if (!checkFreeName(c, n)) {
            return false;
        }
        return analyse(c, n->children[0], s);
    }
    case IbNodeKind::send: {
        Inline k = inlineKind(n);
        if (k == Inline::none) {
            for (IbNode* ch : n->children)
                if (!analyse(c, ch, s)) return false;
            return true;
        }
        n->inlined = true;
        IbNode* r = n->children[0];
        if (k == Inline::whileTrue || k == Inline::whileFalse || k == Inline::whileTrue0 || k == Inline::whileFalse0) {
            if (!analyseInlined(c, r, s)) return false;
        } else if (!analyse(c, r, s)) {
            return false;
        }
        for (size_t i = 1; i < n->children.size(); i++) {
            IbNode* a = n->children[i];
            bool inl = k == Inline::toDo ? i == 2 : k == Inline::toByDo ? i == 3 : a->kind == IbNodeKind::block;
            if (inl) {
                if (!analyseInlined(c, a, s)) return false;
            } else if (!analyse(c, a, s)) {
                return false;
            }
        }
        return true;
    }
    case IbNodeKind::cascade: case IbNodeKind::brace: case IbNodeKind::ret:
        if (n->kind == IbNodeKind::ret && s->realScope->depth > 0)
            for (IbScope* r = s->realScope; r && r->depth > 0; r = r->parent ? r->parent->realScope : nullptr)
                r->needsOuter = true;
        for (IbNode* ch : n->children)
            if (!analyse(c, ch, s)) return false;
        return true;
    case IbNodeKind::block: {
        IbScope* bs = newScope(c, s, true);
        n->scope = bs;
        for (const IbDecl& d : n->params)
            if (!declare(c, bs, d, true)) return false;
        for (const IbDecl& d : n->temps)
            if (!declare(c, bs, d, false)) return false;
        for (IbNode* st : n->children)
            if (!analyse(c, st, bs)) return false;
        return true;
    }
    }
    return true;
}

// Lays out a real scope's temporaries: arguments, plain temporaries, then the shared vectors
// (the scope's own, then one per inlined block that declares shared variables).
void layoutScope(Compiler& c, IbScope* s, Fn& f) {
    int next = 0;
    for (IbVar* v : s->args) v->index = next++;
    int vec = 0;
    std::vector<IbScope*> inlinedOwners;
    for (IbVar* v : s->temps) {
        if (v->captured && v->assigned && !v->isErrorTemp) {
            v->inVector = true;
            IbScope* owner = v->declScope && !v->declScope->real ? v->declScope : s;
            v->vectorOwner = owner;
            if (owner == s) {
                v->index = vec++;
            } else {
                if (owner->vecSize == 0) inlinedOwners.push_back(owner);
                v->index = owner->vecSize++;
            }
        } else {
            v->index = next++;
        }
    }
    f.scope = s;
    if (vec > 0) {
        f.vectorTemp = next++;
        f.vectorSize = vec;
    }
    for (IbScope* o : inlinedOwners) o->vecTemp = next++;
    f.nextTemp = next;
}

// ---- emission helpers ----

// Follows the stack depth and keeps its maximum for the frame size.
void adjust(Fn& f, int delta) {
    f.depth += delta;
    if (f.depth > f.maxDepth) f.maxDepth = f.depth;
}

// Appends one byte.
void emit1(Code& code, int b) { code.push_back((uint8_t)b); }
// Appends two bytes.
void emit2(Code& code, int a, int b) {
    code.push_back((uint8_t)a);
    code.push_back((uint8_t)b);
}

// Tells literals that may share one slot of the literal frame.
bool sameLiteral(const IbLiteral& a, const IbLiteral& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case IbLitKind::smallInteger: case IbLitKind::character:
        return a.intValue == b.intValue;
    case IbLitKind::symbol:
        return a.text == b.text;
    case IbLitKind::binding:
        return a.text == b.text && a.bindingClass == b.bindingClass;
    case IbLitKind::classObject:
        return a.text == b.text && a.intValue == b.intValue;
    case IbLitKind::largeInteger:
        return a.negative == b.negative && a.bytes == b.bytes;
    case IbLitKind::floatValue: case IbLitKind::doubleValue:
        return std::memcmp(&a.number, &b.number, sizeof(double)) == 0;
    case IbLitKind::nil: case IbLitKind::trueValue: case IbLitKind::falseValue:
        return true;
    default:
        return false;
    }
}

// Answers the literal-frame index of a literal (shared when equal), or -1 when the frame is full.
int literalIndex(Fn& f, const IbLiteral& lit) {
    for (size_t i = 0; i < f.lits.size(); i++)
        if (sameLiteral(f.lits[i], lit)) return (int)i;
    if (f.lits.size() >= 256) return -1;
    f.lits.push_back(lit);
    return (int)f.lits.size() - 1;
}

// Makes a Symbol literal.
IbLiteral symbolLit(const std::string& s) {
    IbLiteral l;
    l.kind = IbLitKind::symbol;
    l.text = s;
    return l;
}

// Answers the special-selector index of a selector, or -1.
int specialIndex(const std::string& sel, int nargs) {
    for (int i = 0; i < ibSpecialSelectorCount; i++)
        if (sel == ibSpecialSelectors[i].name && nargs == ibSpecialSelectors[i].numArgs) return i;
    return -1;
}

// Pushes a temporary in the shortest form.
void pushTemp(Fn& f, Code& code, int t) {
    if (t < 12) emit1(code, 16 + t);
    else emit2(code, 209, t);
    adjust(f, 1);
}

// Pops into a temporary in the shortest form.
void popTemp(Fn& f, Code& code, int t) {
    if (t < 8) emit1(code, 76 + t);
    else emit2(code, 219, t);
    adjust(f, -1);
}

// Pushes field i of the object held in temporary t.
void pushField(Fn& f, Code& code, int t, int i) {
    if (t < 16 && i < 16) emit2(code, 217, (t << 4) | i);
    else {
        emit1(code, 245);
        emit2(code, t, i);
    }
    adjust(f, 1);
}

// Pops into field i of the object held in temporary t.
void popField(Fn& f, Code& code, int t, int i) {
    if (t < 16 && i < 16) emit2(code, 220, (t << 4) | i);
    else {
        emit1(code, 246);
        emit2(code, t, i);
    }
    adjust(f, -1);
}

// Pushes a literal: constants and small numbers and characters inline, others from the frame.
bool pushLiteral(Compiler& c, Fn& f, Code& code, const IbLiteral& lit, const IbSourcePos& pos) {
    switch (lit.kind) {
    case IbLitKind::nil: emit1(code, 70); adjust(f, 1); return true;
    case IbLitKind::trueValue: emit1(code, 71); adjust(f, 1); return true;
    case IbLitKind::falseValue: emit1(code, 72); adjust(f, 1); return true;
    case IbLitKind::smallInteger:
        if (lit.intValue >= 0 && lit.intValue <= 2) emit1(code, 73 + lit.intValue);
        else if (lit.intValue >= 0 && lit.intValue <= 255) emit2(code, 216, lit.intValue);
        else if (lit.intValue >= -32768 && lit.intValue <= 32767) {
            emit1(code, 249);
            emit2(code, (lit.intValue >> 8) & 255, lit.intValue & 255);
        } else break;
        adjust(f, 1);
        return true;
    case IbLitKind::character:
        if (lit.intValue >= 0 && lit.intValue <= 255) {
            emit2(code, 215, lit.intValue);
            adjust(f, 1);
            return true;
        }
        break;
    default:
        break;
    }
    int idx = literalIndex(f, lit);
    if (idx < 0) return failAt(c, pos, "too many literals");
    if (idx < 16) emit1(code, 28 + idx);
    else emit2(code, 210, idx);
    adjust(f, 1);
    return true;
}

// Makes the binding literal of a class variable or global.
IbLiteral bindingLit(Compiler& c, const std::string& name) {
    IbLiteral l;
    l.kind = IbLitKind::binding;
    l.text = name;
    if (const std::string* owner = classVarOwner(c, name)) l.bindingClass = *owner;
    return l;
}

// Pushes a global's or class variable's value.
bool pushLiteralVariable(Compiler& c, Fn& f, Code& code, const std::string& name, const IbSourcePos& pos) {
    int idx = literalIndex(f, bindingLit(c, name));
    if (idx < 0) return failAt(c, pos, "too many literals");
    if (idx < 12) emit1(code, 52 + idx);
    else emit2(code, 211, idx);
    adjust(f, 1);
    return true;
}

// Emits a send of selector with nargs arguments of the given kind (0 checked, 1 unchecked, 2 object).
bool emitSend(Compiler& c, Fn& f, Code& code, const std::string& sel, int nargs, int kind, const IbSourcePos& pos) {
    if (nargs > 255) return failAt(c, pos, "too many arguments");
    int sp = specialIndex(sel, nargs);
    if (sp >= 0) {
        if (kind == 0) emit1(code, 160 + sp);
        else emit2(code, kind == 1 ? 223 : 206, sp);
    } else {
        int l = literalIndex(f, symbolLit(sel));
        if (l < 0) return failAt(c, pos, "too many literals");
        if (kind == 0) {
            if (nargs == 0 && l < 16) emit1(code, 112 + l);
            else if (nargs == 1 && l < 16) emit1(code, 128 + l);
            else if (nargs == 2 && l < 8) emit1(code, 144 + l);
            else if (l < 32 && nargs < 8) emit2(code, 241, (nargs << 5) | l);
            else {
                emit1(code, 252);
                emit2(code, nargs, l);
            }
        } else if (l < 32 && nargs < 8) {
            emit2(code, kind == 1 ? 204 : 205, (nargs << 5) | l);
        } else {
            emit1(code, kind == 1 ? 244 : 243);
            emit2(code, nargs, l);
        }
    }
    adjust(f, -nargs);
    return true;
}

// The send kind for a receiver node: unchecked for the unique constants, object for literal objects.
int sendKindFor(const IbNode* r) {
    if (r->kind == IbNodeKind::variable && (r->name == "nil" || r->name == "true" || r->name == "false")) return 1;
    if (r->kind == IbNodeKind::literal) {
        switch (r->lit.kind) {
        case IbLitKind::smallInteger: case IbLitKind::character:
            return 0;
        default:
            return 2;
        }
    }
    if (r->kind == IbNodeKind::block || r->kind == IbNodeKind::brace) return 2;
    return 0;
}

// Forward jump over distance d (0 emits nothing); answers the bytes.
Code jumpCode(int d) {
    Code j;
    if (d == 0) return j;
    if (d <= 5) j.push_back((uint8_t)(107 + d - 1));
    else {
        j.push_back((uint8_t)(228 + (d >> 8)));
        j.push_back((uint8_t)(d & 255));
    }
    return j;
}

// Answers a pop-and-jump-if-false over distance d.
Code jumpFalseCode(int d) {
    Code j;
    if (d >= 1 && d <= 8) j.push_back((uint8_t)(192 + d - 1));
    else {
        j.push_back((uint8_t)(232 + (d >> 8)));
        j.push_back((uint8_t)(d & 255));
    }
    return j;
}

// Answers a pop-and-jump-if-true over distance d (there is only the long form).
Code jumpTrueCode(int d) {
    Code j;
    j.push_back((uint8_t)(236 + (d >> 8)));
    j.push_back((uint8_t)(d & 255));
    return j;
}

void append(Code& a, const Code& b) { a.insert(a.end(), b.begin(), b.end()); }

// Refuses a forward distance the jump bytecodes cannot state.
bool checkJump(Compiler& c, int d, const IbSourcePos& pos) {
    if (d > 1023) return failAt(c, pos, "code too large for a jump");
    return true;
}

// Emits a backward jump to the loop head at offset head of code.
bool emitLoopBack(Compiler& c, Code& code, size_t head, const IbSourcePos& pos) {
    int off = (int)head - (int)(code.size() + 2);
    if (off < -1024) return failAt(c, pos, "loop too large for a jump");
    emit2(code, 228 + (off >> 8), off & 255);
    return true;
}

bool gen(Compiler& c, Fn& f, IbNode* n, Code& code, bool value);

// ---- variables ----

// Answers the temporary holding a copied value of the block, adding the copy on first use.
int captureTemp(Fn& f, int kind, IbVar* var, IbScope* owner) {
    for (const Capture& cp : f.caps)
        if (cp.kind == kind && cp.var == var && cp.owner == owner) return cp.temp;
    Capture cp{kind, var, owner, f.nextTemp++};
    f.caps.push_back(cp);
    return cp.temp;
}

// Pushes the home receiver: self in the method, a copied value in a block.
void pushSelfValue(Fn& f, Code& code) {
    if (f.scope->depth == 0) {
        emit1(code, 68);
        adjust(f, 1);
    } else {
        pushTemp(f, code, captureTemp(f, 0, nullptr, nullptr));
    }
}

// The temporary that holds the shared vector of scope owner, seen from f.
int vectorTempFor(Fn& f, IbScope* owner) {
    if (owner == f.scope) return f.vectorTemp;
    if (!owner->real && owner->realScope == f.scope) return owner->vecTemp;
    return captureTemp(f, 2, nullptr, owner);
}

// Pushes a declared variable: own temporary, copied value or vector field.
void pushVar(Fn& f, Code& code, IbVar* v) {
    if (v->inVector) {
        pushField(f, code, vectorTempFor(f, v->vectorOwner), v->index);
    } else if (v->real == f.scope) {
        pushTemp(f, code, v->index);
    } else {
        pushTemp(f, code, captureTemp(f, 1, v, nullptr));
    }
}

// Pops into a declared variable (never a copied one: those are never assigned).
void popVar(Fn& f, Code& code, IbVar* v) {
    if (v->inVector) popField(f, code, vectorTempFor(f, v->vectorOwner), v->index);
    else popTemp(f, code, v->index);
}

// Pushes the value a block captures, as its creator f sees it.
void pushCaptureSource(Fn& f, Code& code, const Capture& cp) {
    if (cp.kind == 0) pushSelfValue(f, code);
    else if (cp.kind == 1) pushVar(f, code, cp.var);
    else pushTemp(f, code, vectorTempFor(f, cp.owner));
}

// Pushes a variable named by a node that is not lexical: self, constants, inst, class or global.
bool pushNamed(Compiler& c, Fn& f, IbNode* n, Code& code) {
    const std::string& nm = n->name;
    if (nm == "self" || nm == "super") {
        pushSelfValue(f, code);
        return true;
    }
    if (nm == "nil") { emit1(code, 70); adjust(f, 1); return true; }
    if (nm == "true") { emit1(code, 71); adjust(f, 1); return true; }
    if (nm == "false") { emit1(code, 72); adjust(f, 1); return true; }
    if (nm == "thisContext") { emit1(code, 84); adjust(f, 1); return true; }
    int iv = instVarIndex(c, nm);
    if (iv >= 0) {
        if (f.scope->depth == 0) {
            if (iv < 16) emit1(code, iv);
            else if (iv < 256) emit2(code, 208, iv);
            else return failAt(c, n->pos, "instance variable index too large");
            adjust(f, 1);
        } else {
            if (iv > 255) return failAt(c, n->pos, "instance variable index too large");
            pushField(f, code, captureTemp(f, 0, nullptr, nullptr), iv);
        }
        return true;
    }
    return pushLiteralVariable(c, f, code, nm, n->pos);
}

// Compiles an assignment.
bool genAssign(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    if (n->var) {
        if (!gen(c, f, n->children[0], code, true)) return false;
        popVar(f, code, n->var);
        if (value) pushVar(f, code, n->var);
        return true;
    }
    int iv = instVarIndex(c, n->name);
    if (iv >= 0) {
        if (iv > 255) return failAt(c, n->pos, "instance variable index too large");
        if (!gen(c, f, n->children[0], code, true)) return false;
        if (f.scope->depth == 0) {
            if (iv < 8) emit1(code, 88 + iv);
            else emit2(code, 218, iv);
            adjust(f, -1);
            if (value) {
                if (iv < 16) emit1(code, iv);
                else emit2(code, 208, iv);
                adjust(f, 1);
            }
        } else {
            int st = captureTemp(f, 0, nullptr, nullptr);
            popField(f, code, st, iv);
            if (value) pushField(f, code, st, iv);
        }
        return true;
    }
    int idx = literalIndex(f, bindingLit(c, n->name));
    if (idx < 0) return failAt(c, n->pos, "too many literals");
    if (idx < 16) emit1(code, 28 + idx);
    else emit2(code, 210, idx);
    adjust(f, 1);
    if (!gen(c, f, n->children[0], code, true)) return false;
    emit2(code, 206, ibSpecialValueColon);
    adjust(f, -1);
    emit1(code, 102);
    adjust(f, -1);
    if (value) return pushLiteralVariable(c, f, code, n->name, n->pos);
    return true;
}

// ---- blocks ----

// Forward declarations: statement lists and the header encoder are used by the block compiler.
bool genBody(Compiler& c, Fn& f, const std::vector<IbNode*>& stmts, Code& code, bool value, bool* returned);
bool encodeMethod(Compiler& c, IbMethod* m, Fn& f, const Code& prologue, const Code& body, int numArgs,
                  const IbSourcePos& pos);

// Compiles a real block into its own method and emits the closure-making code in f.
bool genBlock(Compiler& c, Fn& f, IbNode* n, Code& code) {
    Fn bf;
    layoutScope(c, n->scope, bf);
    Code body;
    bool returned = false;
    if (!genBody(c, bf, n->children, body, true, &returned)) return false;
    if (returned) {
        // never reached: where cannotReturn: answers, the engine lets the block answer that answer
        emit1(body, 98);
    } else {
        emit1(body, 101);
        adjust(bf, -1);
    }
    Code pro;
    int before = bf.depth;
    bf.depth = 0;
    if (!bf.caps.empty()) {
        int k = (int)bf.caps.size();
        emit2(pro, 203, k);
        bf.depth = k;
        if (bf.maxDepth < k) bf.maxDepth = k;
        for (int i = k - 1; i >= 0; i--) popTemp(bf, pro, bf.caps[i].temp);
    }
    if (bf.vectorSize > 0) {
        emit2(pro, 212, bf.vectorSize - 1);
        adjust(bf, 1);
        popTemp(bf, pro, bf.vectorTemp);
    }
    bf.depth = before;
    auto m = std::make_shared<IbMethod>();
    m->isBlock = true;
    m->contextReceiver = c.cls->contextReceiver && !c.cls->instVars.empty();
    if (!encodeMethod(c, m.get(), bf, pro, body, (int)n->params.size(), n->pos)) return false;
    IbLiteral lit;
    lit.block = m;
    int k = (int)bf.caps.size();
    bool full = n->scope->needsOuter;
    if (!full && k == 0) {
        lit.kind = IbLitKind::cleanBlock;
        int idx = literalIndex(f, lit);
        if (idx < 0) return failAt(c, n->pos, "too many literals");
        if (idx < 16) emit1(code, 28 + idx);
        else emit2(code, 210, idx);
        adjust(f, 1);
        return true;
    }
    lit.kind = IbLitKind::blockMethod;
    int idx = literalIndex(f, lit);
    if (idx < 0) return failAt(c, n->pos, "too many literals");
    for (const Capture& cp : bf.caps) pushCaptureSource(f, code, cp);
    if (full && k == 0) {
        emit2(code, 207, idx);
    } else {
        emit1(code, full ? 247 : 250);
        emit2(code, idx, k);
    }
    adjust(f, 1 - k);
    return true;
}

// Compiles an inlined block's statements in f; an empty block answers nil.
// Its declared temporaries start nil on every entry, shared ones in a fresh vector.
bool genInlineBody(Compiler& c, Fn& f, IbNode* b, Code& code, bool value, bool* returned) {
    if (b->scope->vecSize > 0) {
        emit2(code, 212, b->scope->vecSize - 1);
        adjust(f, 1);
        popTemp(f, code, b->scope->vecTemp);
    }
    for (IbVar* v : b->scope->names)
        if (!v->isParam && !v->inVector) {
            emit1(code, 70);
            adjust(f, 1);
            popVar(f, code, v);
        }
    return genBody(c, f, b->children, code, value, returned);
}

// Compiles a statement list; answers in *returned whether it always ends in a return.
bool genBody(Compiler& c, Fn& f, const std::vector<IbNode*>& stmts, Code& code, bool value, bool* returned) {
    *returned = false;
    if (stmts.empty()) {
        if (value) {
            emit1(code, 70);
            adjust(f, 1);
        }
        return true;
    }
    for (size_t i = 0; i < stmts.size(); i++) {
        IbNode* st = stmts[i];
        bool last = i + 1 == stmts.size();
        if (st->kind == IbNodeKind::ret) {
            if (!gen(c, f, st, code, false)) return false;
            *returned = true;
            if (value) adjust(f, 1);  // the unreachable path counts as having its value
            return true;
        }
        if (!gen(c, f, st, code, last && value)) return false;
    }
    return true;
}

// Compiles a return statement (home return in the method, non-local in a block).
bool genReturn(Compiler& c, Fn& f, IbNode* n, Code& code) {
    IbNode* e = n->children[0];
    if (f.scope->depth == 0) {
        if (e->kind == IbNodeKind::variable && !e->var) {
            if (e->name == "self") { emit1(code, 96); return true; }
            if (e->name == "nil") { emit1(code, 98); return true; }
            if (e->name == "true") { emit1(code, 99); return true; }
            if (e->name == "false") { emit1(code, 100); return true; }
        }
        if (!gen(c, f, e, code, true)) return false;
        emit1(code, 101);
        adjust(f, -1);
        return true;
    }
    if (!gen(c, f, e, code, true)) return false;
    if (f.scope->depth > 255) return failAt(c, n->pos, "blocks nested too deeply");
    emit2(code, 222, f.scope->depth);
    adjust(f, -1);
    return true;
}

// ---- inlined control messages ----

// Compiles ifTrue:, ifFalse: and their pairs as a conditional jump over one branch.
bool genIf(Compiler& c, Fn& f, IbNode* cond, IbNode* whenTrue, IbNode* whenFalse, Code& code, bool value,
           const IbSourcePos& pos) {
    if (!gen(c, f, cond, code, true)) return false;
    adjust(f, -1);
    int d0 = f.depth;
    Code t, e;
    bool tr = false, er = false;
    if (whenTrue) {
        if (!genInlineBody(c, f, whenTrue, t, value, &tr)) return false;
    } else if (value) {
        emit1(t, 70);
        adjust(f, 1);
    }
    f.depth = d0;
    if (whenFalse) {
        if (!genInlineBody(c, f, whenFalse, e, value, &er)) return false;
    } else if (value) {
        emit1(e, 70);
        adjust(f, 1);
    }
    Code skip = tr ? Code() : jumpCode((int)e.size());
    if (!checkJump(c, (int)e.size(), pos)) return false;
    int over = (int)(t.size() + skip.size());
    if (!checkJump(c, over, pos)) return false;
    append(code, jumpFalseCode(over));
    append(code, t);
    append(code, skip);
    append(code, e);
    return true;
}

// Compiles and: / or: as conditional jumps with a constant on the short-cut path.
bool genAndOr(Compiler& c, Fn& f, IbNode* n, bool isAnd, Code& code, bool value) {
    if (!gen(c, f, n->children[0], code, true)) return false;
    adjust(f, -1);
    int d0 = f.depth;
    Code b;
    bool br = false;
    if (!genInlineBody(c, f, n->children[1], b, value, &br)) return false;
    f.depth = d0;
    Code k;
    if (value) {
        emit1(k, isAnd ? 72 : 71);
        adjust(f, 1);
    }
    if (isAnd) {
        // cond jf L1; B; jump L2; L1: false; L2:
        Code skip = br ? Code() : jumpCode((int)k.size());
        int over = (int)(b.size() + skip.size());
        if (!checkJump(c, over, n->pos)) return false;
        append(code, jumpFalseCode(over));
        append(code, b);
        append(code, skip);
        append(code, k);
    } else {
        // cond jf L1; true; jump L2; L1: B; L2:
        Code skip = jumpCode((int)b.size());
        if (!checkJump(c, (int)b.size(), n->pos)) return false;
        int over = (int)(k.size() + skip.size());
        append(code, jumpFalseCode(over));
        append(code, k);
        append(code, skip);
        append(code, b);
    }
    return true;
}

// Compiles whileTrue:/whileFalse: and their argumentless forms.
bool genWhile(Compiler& c, Fn& f, IbNode* n, bool whileTrue, bool hasBody, Code& code, bool value) {
    size_t head = code.size();
    emit1(code, 103);
    bool r = false;
    Code cond;
    if (!genInlineBody(c, f, n->children[0], cond, true, &r)) return false;
    append(code, cond);
    adjust(f, -1);
    Code body;
    if (hasBody) {
        bool br = false;
        if (!genInlineBody(c, f, n->children[1], body, false, &br)) return false;
    }
    // the exit jump skips the body and the 2-byte backward jump
    int over = (int)body.size() + 2;
    if (!checkJump(c, over, n->pos)) return false;
    append(code, whileTrue ? jumpFalseCode(over) : jumpTrueCode(over));
    append(code, body);
    if (!emitLoopBack(c, code, head, n->pos)) return false;
    if (value) {
        emit1(code, 70);
        adjust(f, 1);
    }
    return true;
}

// Compiles to:do:, to:by:do: and timesRepeat: as counting loops over temporaries.
bool genCounting(Compiler& c, Fn& f, IbNode* n, Inline k, Code& code, bool value) {
    // children: receiver, then to:, [by:], do: for the counting loops; receiver, block for timesRepeat:
    IbNode* body = n->children.back();
    IbVar* counter = nullptr;
    IbVar* bound = nullptr;  // loop variable set from the hidden counter
    int counterTemp = -1;
    int step = 1;
    IbNode* lim;
    if (k == Inline::timesRepeat) {
        lim = n->children[0];
        counterTemp = f.nextTemp++;
        emit1(code, 74);
        adjust(f, 1);
        popTemp(f, code, counterTemp);
    } else {
        counter = body->scope->names[0];
        lim = n->children[1];
        if (k == Inline::toByDo) step = n->children[2]->lit.intValue;
        if (!gen(c, f, n->children[0], code, true)) return false;
        if (counter->captured) {
            // blocks copy the loop variable: it gets the count afresh in every round
            counterTemp = f.nextTemp++;
            popTemp(f, code, counterTemp);
            bound = counter;
            counter = nullptr;
        } else {
            popVar(f, code, counter);
        }
    }
    bool constLimit = lim->kind == IbNodeKind::literal && lim->lit.kind == IbLitKind::smallInteger;
    int limitTemp = -1;
    if (!constLimit) {
        if (!gen(c, f, lim, code, true)) return false;
        limitTemp = f.nextTemp++;
        popTemp(f, code, limitTemp);
    }
    size_t head = code.size();
    emit1(code, 103);
    if (counter) pushVar(f, code, counter);
    else pushTemp(f, code, counterTemp);
    if (constLimit) {
        if (!pushLiteral(c, f, code, lim->lit, lim->pos)) return false;
    } else {
        pushTemp(f, code, limitTemp);
    }
    emit1(code, 160 + (step > 0 ? ibSpecialLessOrEqual : ibSpecialGreaterOrEqual));
    adjust(f, -1);
    adjust(f, -1);
    Code b;
    bool br = false;
    if (bound) {
        pushTemp(f, b, counterTemp);
        popVar(f, b, bound);
    }
    if (!genInlineBody(c, f, body, b, false, &br)) return false;
    // increment
    if (counter) pushVar(f, b, counter);
    else pushTemp(f, b, counterTemp);
    if (step == 1) {
        emit1(b, 200);
    } else {
        IbLiteral sl;
        sl.kind = IbLitKind::smallInteger;
        sl.intValue = step;
        if (!pushLiteral(c, f, b, sl, n->pos)) return false;
        emit1(b, 160);
        adjust(f, -1);
    }
    if (counter) popVar(f, b, counter);
    else popTemp(f, b, counterTemp);
    int over = (int)b.size() + 2;
    if (!checkJump(c, over, n->pos)) return false;
    append(code, jumpFalseCode(over));
    append(code, b);
    if (!emitLoopBack(c, code, head, n->pos)) return false;
    if (value) {
        if (k == Inline::timesRepeat && !constLimit) pushTemp(f, code, limitTemp);
        else if (k == Inline::timesRepeat) {
            if (!pushLiteral(c, f, code, lim->lit, lim->pos)) return false;
        } else {
            emit1(code, 70);
            adjust(f, 1);
        }
    }
    return true;
}

// Compiles ifNil:, ifNotNil: and their pairs with an identity test against nil.
bool genIfNil(Compiler& c, Fn& f, IbNode* n, Inline k, Code& code, bool value) {
    IbNode* nilBlock = nullptr;
    IbNode* notNilBlock = nullptr;
    if (k == Inline::ifNil) nilBlock = n->children[1];
    if (k == Inline::ifNotNil) notNilBlock = n->children[1];
    if (k == Inline::ifNilIfNotNil) nilBlock = n->children[1], notNilBlock = n->children[2];
    if (k == Inline::ifNotNilIfNil) notNilBlock = n->children[1], nilBlock = n->children[2];
    if (!gen(c, f, n->children[0], code, true)) return false;
    emit1(code, 104);
    adjust(f, 1);
    emit1(code, 70);
    adjust(f, 1);
    emit1(code, 160 + ibSpecialIdentical);
    adjust(f, -1);
    adjust(f, -1);
    int d0 = f.depth;  // the tested value is on the stack
    // nil path: drop the value, run the nil block (or keep nil)
    Code np;
    bool nr = false;
    if (nilBlock) {
        emit1(np, 102);
        adjust(f, -1);
        if (!genInlineBody(c, f, nilBlock, np, true, &nr)) return false;
    }
    f.depth = d0;
    // not-nil path: bind or drop the value, run the block (or keep the value)
    Code vp;
    bool vr = false;
    if (notNilBlock) {
        if (!notNilBlock->params.empty()) popVar(f, vp, notNilBlock->scope->names[0]);
        else {
            emit1(vp, 102);
            adjust(f, -1);
        }
        if (!genInlineBody(c, f, notNilBlock, vp, true, &vr)) return false;
    }
    f.depth = d0;
    // value == nil  jumpFalse L1; nilPath; jump L2; L1: notNilPath; L2:
    Code skip = nr ? Code() : jumpCode((int)vp.size());
    if (!checkJump(c, (int)vp.size(), n->pos)) return false;
    int over = (int)(np.size() + skip.size());
    if (!checkJump(c, over, n->pos)) return false;
    append(code, jumpFalseCode(over));
    append(code, np);
    append(code, skip);
    append(code, vp);
    if (!value) {
        emit1(code, 102);
        adjust(f, -1);
    }
    return true;
}

// Compiles an inlined control message by its kind.
bool genInline(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    Inline k = inlineKind(n);
    switch (k) {
    case Inline::ifTrue: return genIf(c, f, n->children[0], n->children[1], nullptr, code, value, n->pos);
    case Inline::ifFalse: return genIf(c, f, n->children[0], nullptr, n->children[1], code, value, n->pos);
    case Inline::ifTrueIfFalse: return genIf(c, f, n->children[0], n->children[1], n->children[2], code, value, n->pos);
    case Inline::ifFalseIfTrue: return genIf(c, f, n->children[0], n->children[2], n->children[1], code, value, n->pos);
    case Inline::andOp: return genAndOr(c, f, n, true, code, value);
    case Inline::orOp: return genAndOr(c, f, n, false, code, value);
    case Inline::whileTrue: return genWhile(c, f, n, true, true, code, value);
    case Inline::whileFalse: return genWhile(c, f, n, false, true, code, value);
    case Inline::whileTrue0: return genWhile(c, f, n, true, false, code, value);
    case Inline::whileFalse0: return genWhile(c, f, n, false, false, code, value);
    case Inline::toDo: case Inline::toByDo: case Inline::timesRepeat: return genCounting(c, f, n, k, code, value);
    case Inline::ifNil: case Inline::ifNotNil: case Inline::ifNilIfNotNil: case Inline::ifNotNilIfNil:
        return genIfNil(c, f, n, k, code, value);
    case Inline::none: break;
    }
    return failAt(c, n->pos, "internal: not an inlined send");
}

// Compiles one message send (after its receiver, unless the receiver is a cascade's holder).
bool genSend(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    if (n->inlined) {
        if (!genInline(c, f, n, code, value)) return false;
        return true;
    }
    IbNode* r = n->children[0];
    bool isSuper = (r->kind == IbNodeKind::variable && r->name == "super" && !r->var) ||
                   (isCascadeHolder(r) && r->lit.intValue == 1);
    int nargs = (int)n->children.size() - 1;
    if (isCascadeHolder(r)) {
        // the receiver is already on the stack
    } else if (!isSuper && f.scope->depth == 0 && r->kind == IbNodeKind::variable && r->name == "self" &&
               nargs == 0 && specialIndex(n->name, 0) < 0) {
        int l = literalIndex(f, symbolLit(n->name));
        if (l < 0) return failAt(c, n->pos, "too many literals");
        if (l < 8) {
            emit1(code, 152 + l);
            adjust(f, 1);
            if (!value) {
                emit1(code, 102);
                adjust(f, -1);
            }
            return true;
        }
        if (!gen(c, f, r, code, true)) return false;
    } else if (!gen(c, f, r, code, true)) {
        return false;
    }
    for (int i = 0; i < nargs; i++)
        if (!gen(c, f, n->children[i + 1], code, true)) return false;
    if (isSuper) {
        IbLiteral cl;
        cl.kind = IbLitKind::classObject;
        cl.text = c.cls->className;
        cl.intValue = c.cls->classSide ? 1 : 0;
        int ci = literalIndex(f, cl);
        if (ci < 0) return failAt(c, n->pos, "too many literals");
        if (ci < 16) emit1(code, 28 + ci);
        else emit2(code, 210, ci);
        adjust(f, 1);
        int l = literalIndex(f, symbolLit(n->name));
        if (l < 0) return failAt(c, n->pos, "too many literals");
        if (l < 32 && nargs < 8) emit2(code, 242, (nargs << 5) | l);
        else {
            emit1(code, 253);
            emit2(code, nargs, l);
        }
        adjust(f, -nargs - 1);
    } else {
        int kind = isCascadeHolder(r) ? 0 : sendKindFor(r);
        if (nargs == 1 && kind == 0 && n->name == "+" && n->children[1]->kind == IbNodeKind::literal &&
            n->children[1]->lit.kind == IbLitKind::smallInteger && n->children[1]->lit.intValue == 1 &&
            code.size() > 0 && code.back() == 74) {
            code.back() = 200;  // "push 1, +" in one bytecode
            adjust(f, -1);
        } else if (!emitSend(c, f, code, n->name, nargs, kind, n->pos)) {
            return false;
        }
    }
    if (!value) {
        emit1(code, 102);
        adjust(f, -1);
    }
    return true;
}

// Compiles a cascade: the receiver duplicated for every message but the last.
bool genCascade(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    IbNode* r = n->children[0];
    if (!gen(c, f, r, code, true)) return false;
    for (size_t i = 1; i < n->children.size(); i++) {
        bool last = i + 1 == n->children.size();
        if (!last) {
            emit1(code, 104);
            adjust(f, 1);
        }
        if (!gen(c, f, n->children[i], code, last ? value : false)) return false;
    }
    return true;
}

// Compiles a brace array from its element values.
bool genBrace(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    size_t k = n->children.size();
    if (k == 0) {
        if (!pushLiteralVariable(c, f, code, "Array", n->pos)) return false;
        emit1(code, 160 + ibSpecialNew);
    } else {
        if (k > 256) return failAt(c, n->pos, "too many elements in a brace array");
        for (IbNode* e : n->children)
            if (!gen(c, f, e, code, true)) return false;
        emit2(code, 213, (int)k - 1);
        adjust(f, 1 - (int)k);
    }
    if (!value) {
        emit1(code, 102);
        adjust(f, -1);
    }
    return true;
}

// Compiles any node, leaving its value on the stack when value is set.
bool gen(Compiler& c, Fn& f, IbNode* n, Code& code, bool value) {
    switch (n->kind) {
    case IbNodeKind::literal:
        if (!value) return true;
        return pushLiteral(c, f, code, n->lit, n->pos);
    case IbNodeKind::variable:
        if (!value) return true;
        if (n->var) {
            pushVar(f, code, n->var);
            return true;
        }
        return pushNamed(c, f, n, code);
    case IbNodeKind::assign:
        return genAssign(c, f, n, code, value);
    case IbNodeKind::send:
        return genSend(c, f, n, code, value);
    case IbNodeKind::cascade:
        return genCascade(c, f, n, code, value);
    case IbNodeKind::brace:
        return genBrace(c, f, n, code, value);
    case IbNodeKind::block:
        if (!genBlock(c, f, n, code)) return false;
        if (!value) {
            emit1(code, 102);
            adjust(f, -1);
        }
        return true;
    case IbNodeKind::ret:
        return genReturn(c, f, n, code);
    }
    return true;
}

// Encodes header, literals and bytecodes of a finished method or block into m.
bool encodeMethod(Compiler& c, IbMethod* m, Fn& f, const Code& prologue, const Code& body, int numArgs,
                  const IbSourcePos& pos) {
    m->bytecodes = prologue;
    append(m->bytecodes, body);
    m->numArgs = (uint8_t)numArgs;
    int temps = f.nextTemp - numArgs;
    if (temps > 255 || f.nextTemp > 255) return failAt(c, pos, "too many temporaries");
    m->numTemps = (uint8_t)temps;
    m->literals = f.lits;
    m->className = c.cls->className;
    m->classSide = c.cls->classSide;
    m->pos = pos;
    int words = ibFrameWords(numArgs, temps, f.maxDepth);
    bool extended = numArgs > 3 || temps > 3 || words > 12 || m->unwind || m->handler || m->contextReceiver;
    if (words > 255) return failAt(c, pos, "method needs too large a frame");
    m->frameSize = words > 12 ? (uint8_t)words : 0;
    const Code& bc = m->bytecodes;
    m->headerBytes.clear();
    if (!extended && bc.size() <= 6) {
        uint8_t b[6] = {64, 64, 64, 64, 64, 64};
        for (size_t i = 0; i < bc.size(); i++) b[i] = bc[i];
        uint32_t low = 3u | (uint32_t)(temps << 2) | (uint32_t)(numArgs << 4) | (m->isBlock ? 0x80u : 0u);
        m->smallHeader = true;
        m->headerWord = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | low;
        bool lastIsSmall = !m->literals.empty() && m->literals.back().kind == IbLitKind::smallInteger;
        if (bc.size() > 3 || lastIsSmall) {
            uint32_t ext = ((uint32_t)b[3] << 24) | ((uint32_t)b[4] << 16) | ((uint32_t)b[5] << 8) | 3u;
            IbLiteral l;
            l.kind = IbLitKind::smallInteger;
            l.intValue = (int32_t)ext >> 2;
            m->literals.push_back(l);
        }
        return true;
    }
    m->smallHeader = false;
    if (!extended) {
        m->headerBytes.push_back((uint8_t)((numArgs << 2) | temps | (m->isBlock ? 0x20 : 0)));
    } else {
        m->headerBytes.push_back((uint8_t)(0x80 | (m->isBlock ? 0x20 : 0) | (m->contextReceiver ? 0x10 : 0) |
                                           (m->unwind ? 0x08 : 0) | (m->handler ? 0x04 : 0)));
        m->headerBytes.push_back((uint8_t)numArgs);
        m->headerBytes.push_back((uint8_t)temps);
        m->headerBytes.push_back(m->frameSize);
    }
    append(m->headerBytes, bc);
    return true;
}

}  // namespace

// Frame words: arguments, temporaries, the deepest stack and one for the failure value.
int ibFrameWords(int numArgs, int numTemps, int maxDepth) { return numArgs + numTemps + maxDepth + 1; }

// Compiles a parsed method: analysis, layout, body, then header encoding.
bool ibCompileMethod(IbMethodNode& node, const IbClassScope& cls, IbMethod* out, std::string* err) {
    Compiler c;
    c.cls = &cls;
    c.method = &node;
    IbScope* ms = newScope(c, nullptr, true);
    for (const IbDecl& d : node.params)
        if (!declare(c, ms, d, true)) {
            *err = c.err;
            return false;
        }
    for (const IbDecl& d : node.temps)
        if (!declare(c, ms, d, false)) {
            *err = c.err;
            return false;
        }
    IbVar* errVar = nullptr;
    if (!node.errorTemp.name.empty()) {
        errVar = lookupVar(ms, node.errorTemp.name);
        if (errVar && errVar->isArg) {
            *err = ibFormatError(node.errorTemp.pos, "error temporary must not be an argument");
            return false;
        }
        if (!errVar) errVar = declare(c, ms, node.errorTemp, false);
        if (!errVar) {
            *err = c.err;
            return false;
        }
        errVar->isErrorTemp = true;
    }
    for (IbNode* st : node.statements)
        if (!analyse(c, st, ms)) {
            *err = c.err;
            return false;
        }
    if (errVar && errVar->captured && errVar->assigned) {
        *err = ibFormatError(node.errorTemp.pos, "error temporary cannot be assigned inside a block");
        return false;
    }
    Fn f;
    layoutScope(c, ms, f);
    Code pro;
    if (node.primitive >= 0) {
        emit1(pro, 254);
        emit2(pro, (node.primitive >> 8) & 255, node.primitive & 255);
        // The return marker: a primitive that switches process or delivers its answer late
        // returns it through the method's return point instead of running the failure code.
        emit1(pro, ibPrimitiveReturnMarker);
        adjust(f, 1);
        if (errVar) popTemp(f, pro, errVar->index);
        else {
            emit1(pro, 102);
            adjust(f, -1);
        }
    }
    if (f.vectorSize > 0) {
        emit2(pro, 212, f.vectorSize - 1);
        adjust(f, 1);
        popTemp(f, pro, f.vectorTemp);
    }
    Code body;
    bool returned = false;
    if (!genBody(c, f, node.statements, body, false, &returned)) {
        *err = c.err;
        return false;
    }
    if (!returned) emit1(body, 96);
    *out = IbMethod();
    out->selector = node.selector;
    out->primitive = node.primitive;
    out->unwind = node.unwind;
    out->contextReceiver = cls.contextReceiver && !cls.instVars.empty();
    if (!encodeMethod(c, out, f, pro, body, (int)node.params.size(), node.pos)) {
        *err = c.err;
        return false;
    }
    return true;
}

// Parses and compiles a method's source.
bool ibCompileSource(const std::string& text, const std::string& file, int line, int column,
                     const IbClassScope& cls, IbMethod* out, std::string* err) {
    IbMethodNode node;
    if (!ibParseMethod(text, file, line, column, &node, err)) return false;
    return ibCompileMethod(node, cls, out, err);
}

// Parses and compiles a doit; its last statement's value is answered.
bool ibCompileExpression(const std::string& text, const std::string& file, const std::string& selector,
                         const IbClassScope& cls, IbMethod* out, std::string* err) {
    IbMethodNode node;
    if (!ibParseExpression(text, file, 1, 1, selector, &node, err)) return false;
    if (!node.statements.empty() && node.statements.back()->kind != IbNodeKind::ret) {
        node.pool.push_back(std::make_unique<IbNode>());
        IbNode* r = node.pool.back().get();
        r->kind = IbNodeKind::ret;
        r->pos = node.statements.back()->pos;
        r->children.push_back(node.statements.back());
        node.statements.back() = r;
    }
    return ibCompileMethod(node, cls, out, err);
}
