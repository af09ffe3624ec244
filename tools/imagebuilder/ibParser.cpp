// ibParser.cpp: recursive-descent parser from Smalltalk method source to the syntax tree.
#include "ibParser.h"

namespace {

// Parser state over one method's tokens.
struct Parser {
    // Scanned once by startParser and not changed afterwards, so references to its tokens stay
    // valid while `at` moves on.
    std::vector<IbToken> toks;
    // Index of the current token. It moves past a token only after its kind has been matched, and
    // nothing matches the end token in order to skip it, so `at` stays inside `toks`.
    size_t at = 0;
    std::string file;
    // Not owned: this is the caller's tree, which receives the nodes and must outlive the parse.
    IbMethodNode* method = nullptr;
    std::string err;  // first error, formatted
};

// Has no bounds check; it relies on a non-empty token list whose last token is one that no parse
// function consumes.
const IbToken& cur(Parser& p) { return p.toks[p.at]; }
// Answers the token k places ahead (the end token past the last).
const IbToken& ahead(Parser& p, size_t k) {
    size_t i = p.at + k;
    return i < p.toks.size() ? p.toks[i] : p.toks.back();
}

// Answers the file position of a token.
IbSourcePos posOf(Parser& p, const IbToken& t) {
    IbSourcePos pos;
    pos.file = p.file;
    pos.line = t.line;
    pos.column = t.column;
    return pos;
}

// Records the first error at the current token; always answers false.
bool fail(Parser& p, const std::string& message) {
    // Callers pass a failure up by returning false or nullptr, and some may call this again on the
    // way; keeping only the first message preserves the one nearest the cause.
    if (p.err.empty()) {
        const IbToken& t = cur(p);
        std::string m = t.kind == IbTok::error ? t.text : message;
        p.err = ibFormatError(posOf(p, t), m);
    }
    return false;
}

// Makes a node owned by the method, positioned at a token.
IbNode* newNode(Parser& p, IbNodeKind kind, const IbToken& at) {
    // The pool holds each node through its own pointer, so the raw IbNode pointers in the tree
    // stay valid when the vector grows. Nodes made before a failed parse stay in the pool until
    // the method goes.
    p.method->pool.push_back(std::make_unique<IbNode>());
    IbNode* n = p.method->pool.back().get();
    n->kind = kind;
    n->pos = posOf(p, at);
    return n;
}

// A vertical bar has its own token kind because it also delimits temporaries and block arguments.
// Where an operator may stand, as in `a | b`, it has to count as an ordinary binary selector.
bool isBinaryTok(const IbToken& t) { return t.kind == IbTok::binary || t.kind == IbTok::bar; }

IbNode* parseExpression(Parser& p);
bool parseStatements(Parser& p, std::vector<IbNode*>& out, IbTok closer);

// Parses the elements of a literal array up to its closing parenthesis.
bool parseLiteralArray(Parser& p, IbLiteral& out) {
    // Expects the opening parenthesis to be consumed already. Each round builds one element in `e`
    // and appends it at the bottom of the loop; on failure `out` keeps the elements read so far.
    out.kind = IbLitKind::array;
    for (;;) {
        const IbToken& t = cur(p);
        IbLiteral e;
        switch (t.kind) {
        case IbTok::rparen:
            p.at++;
            return true;
        case IbTok::number: case IbTok::character: case IbTok::string: case IbTok::symbol:
            e = t.lit;
            p.at++;
            break;
        case IbTok::identifier:
            // Bare names need no `#` inside a literal array: `#(foo nil)` holds the symbol foo and
            // the constant nil. Only these three names are special.
            if (t.text == "nil") e.kind = IbLitKind::nil;
            else if (t.text == "true") e.kind = IbLitKind::trueValue;
            else if (t.text == "false") e.kind = IbLitKind::falseValue;
            else {
                e.kind = IbLitKind::symbol;
                e.text = t.text;
            }
            p.at++;
            break;
        case IbTok::keyword:
            // The keyword is taken whole, so one with several colons such as `at:put:` is a valid
            // symbol here, although parseMessages refuses it as a message part.
            e.kind = IbLitKind::symbol;
            e.text = t.text;
            p.at++;
            break;
        case IbTok::binary: case IbTok::bar:
            // The minus belongs to the number only when no space lies between them: `#(3 -4)` has
            // the elements 3 and -4, while `#(3 - 4)` has 3, the symbol `-` and 4.
            if (t.text == "-" && ahead(p, 1).kind == IbTok::number && ahead(p, 1).start == t.stop) {
                // Copied before negating, so the token keeps its unsigned value; it must also be
                // read before `at` moves, as the lookahead is relative to it.
                e = ahead(p, 1).lit;
                ibNegateNumber(e);
                p.at += 2;
            } else {
                e.kind = IbLitKind::symbol;
                e.text = t.text;
                p.at++;
            }
            break;
        case IbTok::lparen: case IbTok::literalArray:
            // A nested array may be written with or without its `#`; both forms recurse into a
            // fresh literal. The same holds for `[` and `#[` below.
            p.at++;
            if (!parseLiteralArray(p, e)) return false;
            break;
        case IbTok::lbracket: case IbTok::byteArray:
            p.at++;
            e.kind = IbLitKind::byteArray;
            // A minus sign is not a number token, so `[1 -2]` leaves the loop at the sign and
            // fails on the missing bracket, while 256 or a fraction gets the range message.
            while (cur(p).kind == IbTok::number) {
                const IbLiteral& b = cur(p).lit;
                if (b.kind != IbLitKind::smallInteger || b.intValue < 0 || b.intValue > 255)
                    return fail(p, "byte array element must be 0 to 255");
                e.bytes.push_back((uint8_t)b.intValue);
                p.at++;
            }
            if (cur(p).kind != IbTok::rbracket) return fail(p, "']' expected in byte array");
            p.at++;
            break;
        default:
            // The end token also lands here, which is what stops the loop on an array that is
            // never closed.
            return fail(p, "')' expected in literal array");
        }
        out.elements.push_back(e);
    }
}

// Parses a primary: variable, literal, block, parenthesised expression or brace array.
IbNode* parsePrimary(Parser& p) {
    // Refers to the token itself, not to the position, so `t` still names the first token of the
    // primary after `at` has advanced.
    const IbToken& t = cur(p);
    switch (t.kind) {
    case IbTok::identifier: {
        // Names such as self, super, nil and true are not told apart here; they become plain
        // variable nodes like the rest.
        IbNode* n = newNode(p, IbNodeKind::variable, t);
        n->name = t.text;
        p.at++;
        return n;
    }
    case IbTok::number: case IbTok::character: case IbTok::string: case IbTok::symbol: {
        IbNode* n = newNode(p, IbNodeKind::literal, t);
        n->lit = t.lit;
        p.at++;
        return n;
    }
    case IbTok::binary:
        // Reached only where an operand is expected. In `3 - 4` parseMessages has already taken
        // the minus as an operator; in `3 - -4` the second minus arrives here and gives the
        // literal -4.
        if (t.text == "-" && ahead(p, 1).kind == IbTok::number && ahead(p, 1).start == t.stop) {
            IbNode* n = newNode(p, IbNodeKind::literal, t);
            n->lit = ahead(p, 1).lit;
            ibNegateNumber(n->lit);
            p.at += 2;
            return n;
        }
        fail(p, "expression expected");
        return nullptr;
    case IbTok::literalArray: {
        IbNode* n = newNode(p, IbNodeKind::literal, t);
        p.at++;
        if (!parseLiteralArray(p, n->lit)) return nullptr;
        return n;
    }
    case IbTok::byteArray: {
        IbNode* n = newNode(p, IbNodeKind::literal, t);
        p.at++;
        n->lit.kind = IbLitKind::byteArray;
        while (cur(p).kind == IbTok::number) {
            const IbLiteral& b = cur(p).lit;
            if (b.kind != IbLitKind::smallInteger || b.intValue < 0 || b.intValue > 255) {
                fail(p, "byte array element must be 0 to 255");
                return nullptr;
            }
            n->lit.bytes.push_back((uint8_t)b.intValue);
            p.at++;
        }
        if (cur(p).kind != IbTok::rbracket) {
            fail(p, "']' expected in byte array");
            return nullptr;
        }
        p.at++;
        return n;
    }
    case IbTok::lparen: {
        p.at++;
        IbNode* e = parseExpression(p);
        if (!e) return nullptr;
        if (cur(p).kind != IbTok::rparen) {
            fail(p, "')' expected");
            return nullptr;
        }
        p.at++;
        // Parentheses leave no node of their own; the grouping survives only in the shape of the
        // tree.
        return e;
    }
    case IbTok::lbrace: {
        IbNode* n = newNode(p, IbNodeKind::brace, t);
        p.at++;
        // A brace array is read as statements, so its elements are separated by periods: `{1. 2 +
        // 3}` has two children.
        if (!parseStatements(p, n->children, IbTok::rbrace)) return nullptr;
        // parseStatements accepts `^`, so returns are weeded out afterwards. Only direct children
        // are looked at: a return within a block inside the braces belongs to that block and is
        // allowed.
        for (IbNode* c : n->children)
            if (c->kind == IbNodeKind::ret) {
                // Written directly rather than through fail, which would report the current token,
                // by now past the offending return. No earlier error can be lost, since the
                // statements parsed successfully.
                p.err = ibFormatError(c->pos, "return not allowed in a brace array");
                return nullptr;
            }
        if (cur(p).kind != IbTok::rbrace) {
            fail(p, "'}' expected");
            return nullptr;
        }
        p.at++;
        return n;
    }
    case IbTok::lbracket: {
        IbNode* n = newNode(p, IbNodeKind::block, t);
        p.at++;
        // Remembers that arguments were seen, since only then is a bar needed to end them. `[:x]`
        // may close without one; in `[:x | | t | t]` the first bar ends the arguments and the
        // second opens the temporaries.
        bool hadParams = false;
        while (cur(p).kind == IbTok::colon) {
            p.at++;
            if (cur(p).kind != IbTok::identifier) {
                fail(p, "block argument name expected");
                return nullptr;
            }
            n->params.push_back({cur(p).text, posOf(p, cur(p))});
            p.at++;
            hadParams = true;
        }
        if (hadParams) {
            if (cur(p).kind == IbTok::bar) {
                p.at++;
            } else if (cur(p).kind != IbTok::rbracket) {
                fail(p, "'|' expected after block arguments");
                return nullptr;
            }
        }
        if (cur(p).kind == IbTok::bar) {
            p.at++;
            while (cur(p).kind == IbTok::identifier) {
                n->temps.push_back({cur(p).text, posOf(p, cur(p))});
                p.at++;
            }
            if (cur(p).kind != IbTok::bar) {
                fail(p, "'|' expected after temporaries");
                return nullptr;
            }
            p.at++;
        }
        if (!parseStatements(p, n->children, IbTok::rbracket)) return nullptr;
        // parseStatements also succeeds at the end of the text, so the closer has to be checked
        // here to catch a block left open.
        if (cur(p).kind != IbTok::rbracket) {
            fail(p, "']' expected");
            return nullptr;
        }
        p.at++;
        return n;
    }
    default:
        fail(p, "expression expected");
        return nullptr;
    }
}

// Parses unary, then binary, then keyword messages sent to recv (as far as levels allow).
IbNode* parseMessages(Parser& p, IbNode* recv, int levels) {
    // `levels` sets what may follow: 1 unary only, 2 also binary, 3 also one keyword message. Any
    // name after an operand is a unary send, so when a period is missing the next statement's
    // first name joins this chain.
    while (cur(p).kind == IbTok::identifier) {
        IbNode* s = newNode(p, IbNodeKind::send, cur(p));
        s->name = cur(p).text;
        s->children.push_back(recv);
        p.at++;
        recv = s;
    }
    if (levels < 2) return recv;
    // Binary operators have equal rank and group to the left. The operand takes only unary
    // messages, so `2 + 3 * 4 abs` becomes `(2 + 3) * (4 abs)`.
    while (isBinaryTok(cur(p))) {
        IbNode* s = newNode(p, IbNodeKind::send, cur(p));
        s->name = cur(p).text;
        p.at++;
        IbNode* arg = parsePrimary(p);
        if (!arg) return nullptr;
        arg = parseMessages(p, arg, 1);
        if (!arg) return nullptr;
        // Children are the receiver first, then the arguments in source order; the keyword branch
        // below keeps the same layout.
        s->children.push_back(recv);
        s->children.push_back(arg);
        recv = s;
    }
    if (levels < 3) return recv;
    if (cur(p).kind == IbTok::keyword) {
        IbNode* s = newNode(p, IbNodeKind::send, cur(p));
        s->children.push_back(recv);
        // All parts join into one send: `d at: 1 + 2 put: x` gives the name `at:put:` with three
        // children. Arguments are parsed at level 2, so the next keyword continues this message
        // instead of starting one inside the argument.
        while (cur(p).kind == IbTok::keyword) {
            const std::string& kw = cur(p).text;
            // The first colon must be the last character. A token like `at:put:` has one earlier
            // and would name two parts with a single argument.
            if (kw.find(':') != kw.size() - 1) {
                fail(p, "keyword parts must be separated by arguments");
                return nullptr;
            }
            s->name += kw;
            p.at++;
            IbNode* arg = parsePrimary(p);
            if (!arg) return nullptr;
            arg = parseMessages(p, arg, 2);
            if (!arg) return nullptr;
            s->children.push_back(arg);
        }
        recv = s;
    }
    return recv;
}

// Parses an expression: assignment, cascade or message chain.
IbNode* parseExpression(Parser& p) {
    // Two tokens of lookahead separate an assignment from a chain that begins with a variable. The
    // value is parsed by recursion, so `a := b := 3` assigns to b inside the assignment to a.
    if (cur(p).kind == IbTok::identifier && ahead(p, 1).kind == IbTok::assign) {
        IbNode* a = newNode(p, IbNodeKind::assign, cur(p));
        a->name = cur(p).text;
        p.at += 2;
        IbNode* v = parseExpression(p);
        if (!v) return nullptr;
        a->children.push_back(v);
        return a;
    }
    IbNode* prim = parsePrimary(p);
    if (!prim) return nullptr;
    IbNode* e = parseMessages(p, prim, 3);
    if (!e) return nullptr;
    if (cur(p).kind != IbTok::semicolon) return e;
    // Without a send there is no receiver to share, as in `x; foo`.
    if (e->kind != IbNodeKind::send) {
        fail(p, "cascade needs a message before ';'");
        return nullptr;
    }
    // Layout of a cascade: child 0 is the shared receiver, the other children are the messages,
    // each with a placeholder in the receiver's position. `a foo; bar: 1` gives a, then foo and
    // bar: sent to placeholders.
    IbNode* c = newNode(p, IbNodeKind::cascade, cur(p));
    // Moves the node from the semicolon to the position of the first message.
    c->pos = e->pos;
    IbNode* holder = newNode(p, IbNodeKind::variable, cur(p));
    // Must be read before the receiver is replaced by the placeholder below. The placeholder has
    // no name, so its otherwise unused literal value carries the fact: 1 when the receiver is
    // super, else 0.
    bool superRecv = e->children[0]->kind == IbNodeKind::variable && e->children[0]->name == "super";
    holder->lit.intValue = superRecv ? 1 : 0;
    // The last send of the chain supplies the receiver: in `x foo bar; baz` it is the result of `x
    // foo`, so foo stands once in the tree.
    c->children.push_back(e->children[0]);
    e->children[0] = holder;
    c->children.push_back(e);
    while (cur(p).kind == IbTok::semicolon) {
        p.at++;
        IbNode* h = newNode(p, IbNodeKind::variable, cur(p));
        h->lit.intValue = holder->lit.intValue;
        IbNode* part = parseMessages(p, h, 3);
        if (!part) return nullptr;
        // parseMessages returns its receiver unchanged when no message follows, so getting the
        // placeholder back means the part after the semicolon is empty.
        if (part == h) {
            fail(p, "message expected after ';'");
            return nullptr;
        }
        c->children.push_back(part);
    }
    return c;
}

// Parses statements separated by periods until the closer (not consumed).
bool parseStatements(Parser& p, std::vector<IbNode*>& out, IbTok closer) {
    for (;;) {
        while (cur(p).kind == IbTok::period) p.at++;
        // Tested after skipping periods, so empty statements and a trailing period are accepted.
        // The end of the text counts as success whatever the closer, which leaves the check for a
        // missing closer to the caller.
        if (cur(p).kind == closer || cur(p).kind == IbTok::end) return true;
        if (cur(p).kind == IbTok::caret) {
            IbNode* r = newNode(p, IbNodeKind::ret, cur(p));
            p.at++;
            IbNode* e = parseExpression(p);
            if (!e) return false;
            r->children.push_back(e);
            out.push_back(r);
        } else {
            IbNode* e = parseExpression(p);
            if (!e) return false;
            out.push_back(e);
        }
        // The period is left for the skipping loop at the top.
        if (cur(p).kind == IbTok::period) continue;
        if (cur(p).kind == closer || cur(p).kind == IbTok::end) return true;
        // Reached when a complete expression is followed by something that cannot continue it,
        // such as a `]` that closes no block.
        return fail(p, "'.' or end of statements expected");
    }
}

// Parses "| a b |" temporaries into out (the opening bar is current).
bool parseTemps(Parser& p, std::vector<IbDecl>& out) {
    p.at++;
    while (cur(p).kind == IbTok::identifier) {
        // Appends, so several temporary lists in one method body add up in order; an empty list `|
        // |` adds nothing.
        out.push_back({cur(p).text, posOf(p, cur(p))});
        p.at++;
    }
    if (cur(p).kind != IbTok::bar) return fail(p, "'|' expected after temporaries");
    p.at++;
    return true;
}

// Parses a pragma "<primitive: n>", "<primitive: n error: name>", "<cFunction: 'name'>" or
// "<unwind>" (the '<' is current).
bool parsePragma(Parser& p) {
    p.at++;
    if (cur(p).kind == IbTok::identifier && cur(p).text == "unwind") {
        p.at++;
        if (cur(p).kind != IbTok::binary || cur(p).text != ">") return fail(p, "'>' expected");
        p.at++;
        p.method->unwind = true;
        return true;
    }
    if (cur(p).kind == IbTok::keyword && cur(p).text == "cFunction:") {
        p.at++;
        // An empty name is refused, which lets the next check read an empty `cFunction` as none
        // given yet.
        if (cur(p).kind != IbTok::string || cur(p).lit.bytes.empty())
            return fail(p, "function name string expected");
        if (!p.method->cFunction.empty()) return fail(p, "second function name");
        p.method->cFunction.assign(cur(p).lit.bytes.begin(), cur(p).lit.bytes.end());
        p.at++;
        if (cur(p).kind != IbTok::binary || cur(p).text != ">") return fail(p, "'>' expected");
        p.at++;
        return true;
    }
    if (cur(p).kind != IbTok::keyword || cur(p).text != "primitive:") return fail(p, "unknown pragma");
    p.at++;
    const IbToken& n = cur(p);
    if (n.kind != IbTok::number || n.lit.kind != IbLitKind::smallInteger || n.lit.intValue < 0 ||
        n.lit.intValue > 65535)
        return fail(p, "primitive number 0 to 65535 expected");
    if (p.method->primitive >= 0) return fail(p, "second primitive");
    p.method->primitive = n.lit.intValue;
    p.at++;
    if (cur(p).kind == IbTok::keyword && cur(p).text == "error:") {
        p.at++;
        if (cur(p).kind != IbTok::identifier) return fail(p, "error temporary name expected");
        p.method->errorTemp = {cur(p).text, posOf(p, cur(p))};
        p.at++;
    }
    if (cur(p).kind != IbTok::binary || cur(p).text != ">") return fail(p, "'>' expected");
    p.at++;
    return true;
}

// Parses temporaries and pragmas in any order, then the statements to the end.
bool parseBody(Parser& p) {
    for (;;) {
        if (cur(p).kind == IbTok::bar) {
            if (!parseTemps(p, p.method->temps)) return false;
        } else if (cur(p).kind == IbTok::binary && cur(p).text == "<" &&
                   (ahead(p, 1).kind == IbTok::keyword ||
                    (ahead(p, 1).kind == IbTok::identifier && ahead(p, 1).text == "unwind"))) {
            if (!parsePragma(p)) return false;
        } else {
            break;
        }
    }
    if (!parseStatements(p, p.method->statements, IbTok::end)) return false;
    if (cur(p).kind != IbTok::end) return fail(p, "end of method expected");
    return true;
}

// Scans the text into the parser; answers false on a scan error.
bool startParser(Parser& p, const std::string& text, const std::string& file, int line, int column,
                 IbMethodNode* out) {
    // Line and column say where the text starts in its file, so the tokens carry file positions
    // even when the method sits deep inside it.
    p.toks = ibScan(text, line, column);
    p.file = file;
    p.method = out;
    // The start of the text serves as the method's position; ibParseMethod later replaces it with
    // that of the first token, ibParseExpression keeps it.
    out->pos.file = file;
    out->pos.line = line;
    out->pos.column = column;
    // Every token is checked before parsing begins, so a scan error is reported even when a syntax
    // error stands earlier in the text, and the grammar functions meet no error tokens.
    for (size_t i = 0; i < p.toks.size(); i++)
        if (p.toks[i].kind == IbTok::error) {
            p.at = i;
            return fail(p, p.toks[i].text);
        }
    return true;
}

}  // namespace

// Formats "file:line:col: message".
std::string ibFormatError(const IbSourcePos& pos, const std::string& message) {
    // For example `a.st:3:7: ')' expected`.
    return pos.file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": " + message;
}

// Parses a method: its pattern, then its body.
bool ibParseMethod(const std::string& text, const std::string& file, int line, int column,
                   IbMethodNode* out, std::string* err) {
    // The parser and its tokens vanish on return; the tree survives because its nodes belong to
    // `out` and hold copies of names and literals.
    Parser p;
    if (!startParser(p, text, file, line, column, out)) {
        *err = p.err;
        return false;
    }
    const IbToken& t = cur(p);
    out->pos = posOf(p, t);
    if (t.kind == IbTok::identifier) {
        out->selector = t.text;
        p.at++;
    } else if (isBinaryTok(t)) {
        // A leading bar is taken as the selector of a binary method, so temporaries can only come
        // after the pattern.
        out->selector = t.text;
        p.at++;
        if (cur(p).kind != IbTok::identifier) {
            fail(p, "argument name expected");
            *err = p.err;
            return false;
        }
        out->params.push_back({cur(p).text, posOf(p, cur(p))});
        p.at++;
    } else if (t.kind == IbTok::keyword) {
        while (cur(p).kind == IbTok::keyword) {
            if (cur(p).text.find(':') != cur(p).text.size() - 1) {
                fail(p, "keyword parts must be separated by arguments");
                *err = p.err;
                return false;
            }
            // Appended part by part: `at: i put: x` yields `at:put:` with parameters i and x. The
            // selector must therefore be empty on entry.
            out->selector += cur(p).text;
            p.at++;
            if (cur(p).kind != IbTok::identifier) {
                fail(p, "argument name expected");
                *err = p.err;
                return false;
            }
            out->params.push_back({cur(p).text, posOf(p, cur(p))});
            p.at++;
        }
    } else {
        fail(p, "method pattern expected");
        *err = p.err;
        return false;
    }
    if (!parseBody(p)) {
        *err = p.err;
        return false;
    }
    return true;
}

// Parses a doit: the body of a method with the given unary selector.
bool ibParseExpression(const std::string& text, const std::string& file, int line, int column,
                       const std::string& selector, IbMethodNode* out, std::string* err) {
    Parser p;
    if (!startParser(p, text, file, line, column, out)) {
        *err = p.err;
        return false;
    }
    out->selector = selector;
    if (!parseBody(p)) {
        *err = p.err;
        return false;
    }
    return true;
}
