// ibFileIn.cpp: the chunk-format reader: splits sources at '!', defines classes, compiles methods.
#include "ibFileIn.h"

#include <cstdio>
#include <set>

const std::vector<std::string> ibKernelFiles = {
    "Classes.st", "Object.st", "Boolean.st", "Number.st", "Collection.st", "String.st",
    "HashedCollection.st", "Stream.st", "Print.st", "Process.st", "Delay.st", "Context.st",
    "System.st", "Files.st", "CCall.st", "Transcript.st", "Callback.st", "BitBlt.st", "Window.st",
    "Socket.st", "LowSpace.st",
};

namespace {

// One chunk of a source file and where its first character stands.
struct Chunk {
    std::string text;
    int line = 1;
    int column = 1;
    bool blank = true;
};

// A reference from a method to a global variable.
struct GlobalRef {
    std::string name;
    IbSourcePos pos;
};

std::vector<IbMethod> gMethods;
std::set<std::string> gDeclared;
std::vector<GlobalRef> gRefs;
std::vector<std::string> gStartup;

// Splits a text into chunks at single '!'; a doubled "!!" stands for one '!'.
std::vector<Chunk> splitChunks(const std::string& text) {
    std::vector<Chunk> out;
    Chunk c;
    int line = 1, col = 1;
    bool started = false;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (ch == '!') {
            if (i + 1 < text.size() && text[i + 1] == '!') {
                if (!started) {
                    c.line = line;
                    c.column = col;
                    started = true;
                }
                c.text.push_back('!');
                c.blank = false;
                i++;
                col += 2;
                continue;
            }
            out.push_back(c);
            c = Chunk();
            started = false;
            col++;
            continue;
        }
        bool space = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f';
        if (!started && !space) {
            c.line = line;
            c.column = col;
            started = true;
        }
        if (started) c.text.push_back(ch);
        if (!space) c.blank = false;
        if (ch == '\n') {
            line++;
            col = 1;
        } else {
            col++;
        }
    }
    if (!c.blank) out.push_back(c);
    return out;
}

// Tells the compiler whether a name is a class variable of the class in ctx.
bool classVarKnown(const void* ctx, const std::string& name) {
    return ibClassVarBinding((IbOop)(uintptr_t)ctx, name) != ibNone;
}

// Collects the global bindings a method and its blocks name.
void collectGlobals(const std::vector<IbLiteral>& lits, const IbSourcePos& pos) {
    for (const IbLiteral& l : lits) {
        if (l.kind == IbLitKind::binding && l.bindingClass.empty()) gRefs.push_back({l.text, pos});
        if (l.block) collectGlobals(l.block->literals, pos);
    }
}

// Compiles a method for cls, checks it and installs it.
IbOop compileInstall(IbMethodNode& node, IbOop cls, std::string* err) {
    IbClassScope scope = ibScopeOf(cls);
    IbMethod m;
    if (!ibCompileMethod(node, scope, &m, err)) return ibNone;
    std::string cerr;
    if (!ibCheckMethod(m, (int)scope.instVars.size(), &cerr)) {
        *err = ibFormatError(node.pos, "compiled method fails its check: " + cerr);
        return ibNone;
    }
    std::string ierr;
    IbOop meth = ibInstallMethod(m, &ierr);
    if (meth == ibNone) {
        *err = ibFormatError(node.pos, ierr);
        return ibNone;
    }
    collectGlobals(m.literals, node.pos);
    gMethods.push_back(m);
    return meth;
}

// Splits a string of names separated by blanks.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : s) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w.push_back(ch);
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

// Answers the text of a string or symbol literal node, else "".
std::string litText(const IbNode* n) {
    if (n->kind != IbNodeKind::literal) return "";
    if (n->lit.kind == IbLitKind::symbol) return n->lit.text;
    if (n->lit.kind == IbLitKind::string) return std::string(n->lit.bytes.begin(), n->lit.bytes.end());
    return "";
}

// Tells a string or symbol literal node.
bool isStringLit(const IbNode* n) {
    return n->kind == IbNodeKind::literal && (n->lit.kind == IbLitKind::string || n->lit.kind == IbLitKind::symbol);
}

// Names the class a receiver node stands for ("Foo" or "Foo class"); meta set for the latter.
bool classReceiver(const IbNode* r, std::string* name, bool* meta) {
    *meta = false;
    if (r->kind == IbNodeKind::variable) {
        *name = r->name;
        return true;
    }
    if (r->kind == IbNodeKind::send && r->name == "class" && r->children[0]->kind == IbNodeKind::variable) {
        *name = r->children[0]->name;
        *meta = true;
        return true;
    }
    return false;
}

// Sets the error text at pos; always answers false.
bool failDef(std::string* err, const IbSourcePos& pos, const std::string& message) {
    *err = ibFormatError(pos, message);
    return false;
}

// Carries out one definition statement: a class definition, class-side variables or a global.
bool runDefinition(IbNode* st, std::string* err) {
    if (st->kind != IbNodeKind::send) return failDef(err, st->pos, "definition expected");
    const std::string& sel = st->name;
    IbNode* r = st->children[0];
    std::string rname;
    bool meta = false;
    if (!classReceiver(r, &rname, &meta))
        return failDef(err, st->pos, "class name expected");
    // Smalltalk at: #Name put: nil
    if (rname == "Smalltalk" && !meta && sel == "at:put:") {
        std::string g = litText(st->children[1]);
        if (g.empty()) return failDef(err, st->pos, "global name expected");
        IbNode* v = st->children[2];
        IbOop value = ibNil();
        if (v->kind == IbNodeKind::literal && v->lit.kind == IbLitKind::smallInteger) value = ibSmallInt(v->lit.intValue);
        else if (!(v->kind == IbNodeKind::variable && v->name == "nil"))
            return failDef(err, v->pos, "only nil or a SmallInteger can be stored here");
        ibSetGlobal(g, value);
        gDeclared.insert(g);
        return true;
    }
    // Foo comment: '...' documents the class and changes nothing
    if (sel == "comment:" && ibFindClass(rname) != ibNone && isStringLit(st->children[1])) return true;
    // Foo initialize (any unary message to a class): run when the program starts
    if (!meta && st->children.size() == 1 && ibFindClass(rname) != ibNone) {
        gStartup.push_back(rname + " " + sel);
        return true;
    }
    if (meta && sel == "instanceVariableNames:") {
        IbOop cls = ibFindClass(rname);
        if (cls == ibNone) return failDef(err, r->pos, "unknown class " + rname);
        std::string e;
        if (!ibSetClassInstVars(cls, words(litText(st->children[1])), &e))
            return failDef(err, st->pos, e);
        return true;
    }
    // Super subclass: #Name instanceVariableNames: '' classVariableNames: '' package: ''
    static const std::pair<const char*, IbClassKind> heads[] = {
        {"subclass:", IbClassKind::pointers},
        {"variableSubclass:", IbClassKind::indexablePointers},
        {"variableByteSubclass:", IbClassKind::bytes},
        {"variableWordSubclass:", IbClassKind::words},
        {"weakSubclass:", IbClassKind::weak},
        {"ephemeronSubclass:", IbClassKind::ephemeron},
    };
    if (meta) return failDef(err, st->pos, "unsupported definition " + sel);
    // split the selector into its keywords
    std::vector<std::string> kws;
    std::string k;
    for (char ch : sel) {
        k.push_back(ch);
        if (ch == ':') {
            kws.push_back(k);
            k.clear();
        }
    }
    if (kws.empty()) return failDef(err, st->pos, "unsupported definition " + sel);
    IbClassDef def;
    bool found = false;
    for (const auto& h : heads)
        if (kws[0] == h.first) {
            def.kind = h.second;
            found = true;
        }
    if (!found) return failDef(err, st->pos, "unsupported definition " + sel);
    def.superName = rname == "nil" ? "" : rname;
    if (!def.superName.empty()) {
        IbOop sup = ibFindClass(def.superName);
        if (sup == ibNone) return failDef(err, r->pos, "unknown superclass " + def.superName);
        if (kws[0] == std::string("subclass:")) {
            IbClassKind sk = ibClassKindOf(sup);
            if (sk != IbClassKind::pointers) def.kind = sk;
        }
    }
    for (size_t i = 0; i < kws.size(); i++) {
        IbNode* a = st->children[i + 1];
        if (!isStringLit(a)) return failDef(err, a->pos, "string or symbol expected");
        std::string t = litText(a);
        if (i == 0) def.name = t;
        else if (kws[i] == "instanceVariableNames:") def.instVars = words(t);
        else if (kws[i] == "classVariableNames:") def.classVars = words(t);
        else if (kws[i] == "package:" || kws[i] == "category:") def.category = t;
        else if (kws[i] == "poolDictionaries:") {
            if (!words(t).empty()) return failDef(err, a->pos, "pool dictionaries are not supported");
        } else {
            return failDef(err, a->pos, "unknown keyword " + kws[i]);
        }
    }
    std::string e;
    if (ibDefineClass(def, &e) == ibNone) return failDef(err, st->pos, e);
    return true;
}

}  // namespace

// Builds the compiler's view of a class of the model.
IbClassScope ibScopeOf(IbOop cls) {
    IbClassScope s;
    bool meta = ibIsMetaclass(cls);
    IbOop inst = meta ? ibThisClassOf(cls) : cls;
    s.className = ibClassName(inst);
    s.classSide = meta;
    s.instVars = ibAllInstVarNames(cls);
    // methods of the context classes and their superclasses may run on contexts the engine
    // keeps in frames: their instance variables must be read and written through the engine
    if (!meta)
        for (const char* ctxName : {"MethodContext", "BlockContext"})
            for (IbOop c = ibFindClass(ctxName); c != ibNone; c = ibSuperclassOf(c))
                if (c == cls) s.contextReceiver = true;
    s.lookupContext = (const void*)(uintptr_t)cls;
    s.isClassVar = classVarKnown;
    return s;
}

// Parses, compiles, checks and installs one method.
IbOop ibCompileAndInstall(const std::string& text, const std::string& file, int line, int column, IbOop cls,
                          std::string* err) {
    IbMethodNode node;
    if (!ibParseMethod(text, file, line, column, &node, err)) return ibNone;
    return compileInstall(node, cls, err);
}

// Compiles a doit as a unary method answering its last statement, and installs it.
IbOop ibCompileDoit(const std::string& text, IbOop cls, const std::string& selector, std::string* err) {
    IbMethodNode node;
    if (!ibParseExpression(text, "doit", 1, 1, selector, &node, err)) return ibNone;
    if (!node.statements.empty() && node.statements.back()->kind != IbNodeKind::ret) {
        node.pool.push_back(std::make_unique<IbNode>());
        IbNode* r = node.pool.back().get();
        r->kind = IbNodeKind::ret;
        r->pos = node.statements.back()->pos;
        r->children.push_back(node.statements.back());
        node.statements.back() = r;
    }
    return compileInstall(node, cls, err);
}

// Reads chunks: definitions, and method groups introduced by "Foo methodsFor: '...'".
bool ibFileInText(const std::string& text, const std::string& file, std::string* err) {
    std::vector<Chunk> chunks = splitChunks(text);
    for (size_t i = 0; i < chunks.size(); i++) {
        const Chunk& c = chunks[i];
        if (c.blank) continue;
        IbMethodNode node;
        if (!ibParseExpression(c.text, file, c.line, c.column, "doit", &node, err)) return false;
        IbNode* first = node.statements.empty() ? nullptr : node.statements[0];
        if (first && node.statements.size() == 1 && first->kind == IbNodeKind::send &&
            (first->name == "methodsFor:" || first->name == "methodsFor:stamp:")) {
            std::string cname;
            bool meta = false;
            if (!classReceiver(first->children[0], &cname, &meta)) {
                *err = ibFormatError(first->pos, "class name expected");
                return false;
            }
            IbOop cls = ibFindClass(cname);
            if (cls == ibNone) {
                *err = ibFormatError(first->children[0]->pos, "unknown class " + cname);
                return false;
            }
            if (meta) cls = ibMetaclassOf(cls);
            for (i++; i < chunks.size() && !chunks[i].blank; i++) {
                const Chunk& mc = chunks[i];
                if (ibCompileAndInstall(mc.text, file, mc.line, mc.column, cls, err) == ibNone) return false;
            }
            continue;
        }
        for (IbNode* st : node.statements)
            if (!runDefinition(st, err)) return false;
    }
    return true;
}

// Reads a whole file and files it in.
bool ibFileInPath(const std::string& path, std::string* err) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *err = path + ": cannot open";
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::string name = path;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return ibFileInText(text, name, err);
}

// The kernel sources beside this file in the source tree.
std::string ibDefaultKernelDir() {
    std::string here = __FILE__;
    size_t slash = here.find_last_of("/\\");
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) + "/kernel";
}

// Hands the compiler's special-selector table to the model.
void ibInstallSpecialSelectors() {
    std::vector<std::pair<std::string, int>> table;
    for (const IbSpecialSelector& s : ibSpecialSelectors) table.push_back({s.name, s.numArgs});
    ibSetSpecialSelectors(table);
}

// Files in every kernel source of dir, in order, then checks the globals they name.
bool ibFileInKernel(const std::string& dir, std::string* err) {
    ibInstallSpecialSelectors();
    for (const std::string& f : ibKernelFiles)
        if (!ibFileInPath(dir + "/" + f, err)) return false;
    return ibCheckGlobals(err);
}

// Checks that every referenced global is a class or a declared global.
bool ibCheckGlobals(std::string* err) {
    for (const GlobalRef& r : gRefs) {
        if (ibFindClass(r.name) != ibNone || gDeclared.count(r.name)) continue;
        IbOop v = ibGlobalValue(r.name);
        if (v != ibNone && v != ibNil()) continue;
        *err = ibFormatError(r.pos, "undefined global '" + r.name + "'");
        return false;
    }
    return true;
}

// Forgets the methods, globals and start-up sends recorded so far.
void ibResetFileIn() {
    gStartup.clear();
    gMethods.clear();
    gDeclared.clear();
    gRefs.clear();
}

const std::vector<IbMethod>& ibFiledInMethods() { return gMethods; }

// The recorded class-initialising sends as statements, in file-in order.
std::string ibStartupStatements() {
    std::string out;
    for (const std::string& s : gStartup) out += s + ".\n";
    return out;
}
