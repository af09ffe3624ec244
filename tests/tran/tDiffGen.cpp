// Differential tester's generator: typed random expressions and statements, built so that every method terminates.
#include "tDiffGen.h"

#include <algorithm>
#include <map>

// Writes random Smalltalk programs from a seed and renders them as source text that checks itself.
// diffGenerateBatch seeds one Gen, lays out six classes with their integer fields, gives them
// helper and protocol methods, and then writes the test methods. Inside Gen, genInt, boolExpr and
// statement call each other with a falling depth and return text, while a Ctx copied at each
// nested scope says what that text may name, send or return. Levels on the protocol selectors,
// literal recursion counts and protected loop counters keep the methods finite. The render
// functions turn a batch into the chunks the image builder reads.
const char* const diffRunClass = "DtRun";
// Each non-empty option text ends in a space because the test puts the quoted image name straight
// after it.
const char* const diffModes[diffModeCount] = {"", "-o 0x10 ", "-o 31s "};

namespace {

// splitmix64: a small, well-mixed generator whose streams follow from the seed alone.
struct Rng {
    // The whole state of the stream. Setting it is all the seeding there is, and two generators
    // with equal state give equal numbers from there on.
    uint64_t s;
    uint64_t next() {
        // The state moves on by an odd constant, so it passes through all 2^64 values before it
        // repeats. The lines after it only mix a copy and leave the state alone.
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // With n of 1 or less the answer is 0 and no number is drawn, so such a call does not move the
    // stream.
    int below(int n) { return n <= 1 ? 0 : (int)(next() % (uint64_t)n); }
    // Both ends are included. hi - lo + 1 is computed in int: the widest call here, -1000000000 to
    // 1000000000, gives 2000000001, which still fits.
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }
};

// The type of a variable decides which generator functions may pick it. This is what keeps, say,
// an object out of the arithmetic that genInt writes.
enum class Ty { integer, object, array, bytes, block };

// A variable a generated method can see.
struct Var {
    std::string name;
    Ty type;
    // False for parameters and loop counters, whose change would be illegal or could keep a loop
    // from ending. It is false for arrays and byte arrays too, so that size stays true for the
    // whole method.
    bool assignable;
    int size;  // elements of an array or byte array
};

// A selector of the protocol every receiver understands: its arity and its level (a method of
// one level sends only selectors of lower levels, so calls never go round in circles).
struct Sel {
    int args;
    int level;
};

// Where code is being generated: what it may name, send and return.
struct Ctx {
    // Functions that open a scope add names to a copy of the Ctx, so a block's parameters and
    // temporaries drop out of sight when its text is done, just as they do in Smalltalk.
    std::vector<Var> vars;
    std::vector<std::string> fields;    // integer instance variables of self
    bool selfInt = false;               // self is an integer (an Integer extension)
    bool selfObject = false;            // self is an instance of a generated class
    std::string selfClass;
    int level = 0;                      // protocol selectors below this level may be sent
    bool fixedSends = false;            // the fixed-shape methods (recursion, passing, keeping) may be sent
    bool library = false;               // some library sends are allowed (0 inside passed or stored blocks)
    int blockDepth = 0;                 // real blocks entered
    bool loopInBlock = false;           // inside an inlined loop within the innermost real block
    bool returns = true;                // ^ may be written here
    // Once set it is passed on to every nested scope through the copies, and nothing here clears
    // it.
    bool noWide = false;                // no sends of 3 or more arguments here
    int nesting = 0;                    // blocks and loops entered
    // Shared by all copies of a context, so a loop deep inside a block can still declare its
    // counter at the top of the method. Where it is null, statement writes no loops at all.
    std::vector<std::string>* temps = nullptr;  // method temporaries declared on demand
};

// The class tables run in parallel. A superclass must stand before its subclasses, since the
// definitions are rendered in this order; DtC, for example, needs DtB, which needs DtA.
const char* const kClassNames[] = {"DtA", "DtB", "DtC", "DtD", "DtE", "DtF"};
const char* const kSuperNames[] = {"Object", "DtA", "DtB", "Object", "DtD", "DtA"};
// Each class has its own letter, so a subclass never declares a field name it already inherits. No
// prefix given to fresh, nor the q of the parameters, is among these letters.
const char* const kFieldPrefix[] = {"a", "b", "c", "d", "e", "f"};
// The index of the topmost generated class above each class: DtA for DtA, DtB, DtC and DtF, DtD
// for DtD and DtE. An entry equal to its own index marks a root, which has to define every
// selector the generator may send to an instance.
const int kRootOf[] = {0, 0, 0, 3, 3, 0};
constexpr int kClasses = 6;
// Selector n takes n arguments, 0 to 6. Raising this number needs more entries in kKeywords, which
// protocolMessage reads up to index n - 1.
constexpr int kProtocol = 7;

// The index of a generated class, -1 for any other name.
int classIndex(const std::string& name) {
    for (int k = 0; k < kClasses; k++)
        if (name == kClassNames[k]) return k;
    // Object lands here too, and that is what ends the walk up the superclasses in methodCtx.
    return -1;
}

// Protocol selector keywords by argument position.
const char* const kKeywords[] = {"dtP", "b:", "c:", "d:", "e:", "f:"};

// The generator of one batch.
struct Gen {
    // The single stream behind every choice in a batch. Adding, removing or reordering a draw
    // changes all the text that follows it, so a known seed then names a different batch.
    Rng r;
    DiffGenOptions opt;
    Sel sels[kProtocol];
    std::vector<std::string> fields[kClasses];  // each class's own integer fields
    int counter = 0;

    // The counter runs on through the whole batch, so two generated variables never share a name
    // and an inner block cannot shadow an outer variable.
    std::string fresh(const char* prefix) { return prefix + std::to_string(++counter); }

    // ---- literals ----
    std::string intLiteral() {
        // These values lie on and beside powers of two such as 2^29, 2^30, 2^31, 2^32 and 2^40.
        // The pick below shifts them by -2 to 2, so both sides of each border turn up.
        static const int64_t edges[] = {536870911, 536870912, -536870912, -536870913, 1073741823, 1073741824,
                                        -1073741825, 268435456, 2147483647, 2147483648LL, -2147483648LL,
                                        4294967295LL, 4294967296LL, 1099511627776LL, -1099511627777LL,
                                        16777216, 65535, 65536, 255, 256, -256, 32767, 32768, -32768, -32769};
        // One draw picks the band: half of the literals are -5 to 30, 18 in 100 reach up to 40000,
        // 24 in 100 are edge values and the last 8 are large products.
        int k = r.below(100);
        if (k < 50) return std::to_string(r.range(-5, 30));
        if (k < 68) return std::to_string(r.range(-300, 40000));
        if (k < 92) return std::to_string(edges[r.below(int(sizeof edges / sizeof edges[0]))] + r.range(-2, 2));
        // The cast comes before the multiplication, so the product, at most 3000000000000 in size,
        // is worked out in 64 bits.
        return std::to_string((int64_t)r.range(-1000000000, 1000000000) * r.range(1, 3000));
    }
    // A literal between lo and hi.
    std::string smallLiteral(int lo, int hi) { return std::to_string(r.range(lo, hi)); }

    // ---- variables ----
    std::vector<const Var*> varsOf(const Ctx& c, Ty t, bool assignableOnly) {
        // The answers point into c.vars. They stay valid while more text is generated because the
        // expression and statement functions add variables only to their own copies of the
        // context; adding to c itself would leave them dangling.
        std::vector<const Var*> out;
        for (const Var& v : c.vars)
            if (v.type == t && (!assignableOnly || v.assignable)) out.push_back(&v);
        return out;
    }
    // One of the variables, or null when there is none.
    const Var* pick(const std::vector<const Var*>& vs) { return vs.empty() ? nullptr : vs[r.below((int)vs.size())]; }

    // ---- integer expressions ----
    std::string intLeaf(Ctx& c) {
        // A kind that the context lacks falls through to the next one, with a literal at the end,
        // so the answer is never empty. It is a single token and needs no parentheses.
        int k = r.below(100);
        if (k < 35) return intLiteral();
        if (k < 50 && !c.fields.empty()) return c.fields[r.below((int)c.fields.size())];
        if (k < 55 && c.selfInt) return "self";
        if (const Var* v = pick(varsOf(c, Ty::integer, false))) return v->name;
        return intLiteral();
    }

    // A divisor that is never 0.
    std::string divisor(Ctx& c, int d) {
        // Each form rules out 0 in its own way: bitOr: 1 makes the number odd (-6 becomes -5), abs
        // + 1 is at least 1, and the literal ranges leave 0 out.
        switch (r.below(4)) {
        case 0: return std::to_string(r.chance(70) ? r.range(1, 9) : -r.range(1, 9));
        case 1: return "(" + genInt(c, d) + " bitOr: 1)";
        case 2: return "(" + genInt(c, d) + " abs + 1)";
        default: return std::to_string(r.range(2, 40000) * (r.chance(50) ? 1 : -1));
        }
    }

    // An index from 1 to size.
    std::string index(Ctx& c, int size, int d) {
        if (r.chance(40)) return std::to_string(r.range(1, size));
        return "(" + genInt(c, d) + " \\\\ " + std::to_string(size) + " + 1)";
    }

    // A receiver for protocol sends: an object, an integer, nil or self.
    std::string anyReceiver(Ctx& c, int d, bool allowNil) {
        // When no object variable is in scope, a draw below 45 falls into the next test and makes
        // a new instance instead. Callers pass allowNil as false for the fixed-shape methods,
        // since UndefinedObject is given protocol methods only.
        int k = r.below(100);
        if (k < 10 && (c.selfObject || c.selfInt)) return "self";
        if (k < 45) {
            if (const Var* v = pick(varsOf(c, Ty::object, false))) return v->name;
        }
        if (k < 60) return "(" + std::string(kClassNames[r.below(kClasses)]) + " new)";
        if (k < 65 && allowNil) return "nil";
        return "(" + genInt(c, d) + ")";
    }

    // A receiver that is an instance of a generated class.
    std::string objectReceiver(Ctx& c, int d) {
        if (r.chance(30) && c.selfObject) return "self";
        if (r.chance(60))
            if (const Var* v = pick(varsOf(c, Ty::object, false))) return v->name;
        // dtSet: has no explicit return, so it answers its receiver and the whole expression is
        // still the new object.
        if (r.chance(20)) return "(" + std::string(kClassNames[r.below(kClasses)]) + " new dtSet: " + genInt(c, d) + ")";
        return "(" + std::string(kClassNames[r.below(kClasses)]) + " new)";
    }

    // The keyword message of protocol selector n with its arguments.
    std::string protocolMessage(int n, const std::vector<std::string>& args) {
        // args must hold at least n texts. With n = 3 and q1, q2, q3 the answer is "dtP3: q1 b: q2
        // c: q3". The same text serves as a send and, with parameter names for arguments, as the
        // pattern of the method.
        if (n == 0) return "dtP0";
        std::string m;
        for (int i = 0; i < n; i++) {
            if (i) m += " ";
            m += i == 0 ? "dtP" + std::to_string(n) + ":" : kKeywords[i];
            m += " " + args[i];
        }
        return m;
    }
    // The selector of protocol selector n, as a Symbol's text.
    std::string protocolSelector(int n) {
        // Must spell the same keywords as protocolMessage: n = 3 gives "dtP3:b:c:". Otherwise
        // perform: would name a selector that no class has.
        if (n == 0) return "dtP0";
        std::string s = "dtP" + std::to_string(n) + ":";
        for (int i = 1; i < n; i++) s += kKeywords[i];
        return s;
    }

    // Picks a protocol selector the context may send (or -1).
    int pickProtocol(const Ctx& c) {
        // Only strictly lower levels qualify, so each protocol send goes down by at least one
        // level and a chain of them ends. A level 1 method finds nothing here, while the test
        // methods, at level 100, may send all seven.
        std::vector<int> ok;
        for (int i = 0; i < kProtocol; i++)
            if (sels[i].level < c.level && !(c.noWide && sels[i].args >= 3)) ok.push_back(i);
        return ok.empty() ? -1 : ok[r.below((int)ok.size())];
    }

    // A protocol send to any receiver (empty when the context may send none).
    std::string protocolSend(Ctx& c, int d) {
        int s = pickProtocol(c);
        if (s < 0) return "";
        std::vector<std::string> args;
        for (int i = 0; i < sels[s].args; i++) args.push_back(genInt(c, d - 1));
        // In a subclass, super reaches the inherited method (from blocks too).
        bool viaSuper = c.selfObject && std::string(kSuperNames[classIndex(c.selfClass)]) != "Object" && r.chance(15);
        std::string recv = viaSuper ? "super" : anyReceiver(c, d - 1, true);
        if (!viaSuper && r.chance(10)) {
            // A cascade: several protocol messages to one receiver, the last one's answer.
            int t = pickProtocol(c);
            std::vector<std::string> more;
            for (int i = 0; i < sels[t].args; i++) more.push_back(genInt(c, d - 1));
            return "(" + recv + " " + protocolMessage(sels[s].args, args) + "; " + protocolMessage(sels[t].args, more) + ")";
        }
        return "(" + recv + " " + protocolMessage(sels[s].args, args) + ")";
    }

    // A protocol send through perform: and its variants.
    std::string performSend(Ctx& c, int d) {
        int s = pickProtocol(c);
        if (s < 0) return "";
        int n = sels[s].args;
        std::string recv = anyReceiver(c, d - 1, true);
        // The symbol is fixed before the form of the send is chosen. Selectors with three or more
        // arguments always go through withArguments:, the others do so now and then.
        std::string sym = "#" + protocolSelector(n);
        std::vector<std::string> args;
        for (int i = 0; i < n; i++) args.push_back(genInt(c, d - 1));
        if (n == 0 && r.chance(70)) return "(" + recv + " perform: " + sym + ")";
        if (n == 1 && r.chance(70)) return "(" + recv + " perform: " + sym + " with: " + args[0] + ")";
        // perform:with:with: itself takes three arguments, so it is barred where wide sends are,
        // even though the selector performed has only two.
        if (n == 2 && !c.noWide && r.chance(70))
            return "(" + recv + " perform: " + sym + " with: " + args[0] + " with: " + args[1] + ")";
        std::string arr = "{";
        for (int i = 0; i < n; i++) arr += (i ? ". " : "") + args[i];
        return "(" + recv + " perform: " + sym + " withArguments: " + arr + "})";
    }

    // A block literal of nargs integer parameters answering an integer.
    std::string intBlock(Ctx& c, int nargs, int d, bool library, bool mayReturn) {
        // Builds the text in a narrowed copy of the context. The caller decides whether the block
        // may send library methods and whether it may hold a ^, because only the caller knows
        // where the block will run.
        Ctx b = c;
        b.blockDepth++;
        // Only loops inside this block count for it; a loop around the block belongs to the scope
        // outside.
        b.loopInBlock = false;
        b.nesting++;
        b.returns = mayReturn;
        if (!library) {
            // A block that is passed down or kept runs inside another method. If it could send
            // protocol or fixed-shape methods from there, the levels would no longer prove that
            // calls end.
            b.level = 0;
            b.fixedSends = false;
        }
        b.library = library;
        if (mayReturn && !opt.wideSendsInReturningBlock) b.noWide = true;
        std::string text = "[";
        for (int i = 0; i < nargs; i++) {
            std::string p = fresh("x");
            text += ":" + p + " ";
            b.vars.push_back({p, Ty::integer, false, 0});
        }
        if (nargs) text += "| ";
        if (r.chance(25)) {
            std::string u = fresh("u");
            // The start value is generated before the name joins b.vars, so the expression cannot
            // read the temporary while it is still nil.
            text += "| " + u + " | " + u + " := " + genInt(b, d - 1) + ". ";
            b.vars.push_back({u, Ty::integer, true, 0});
        }
        // The return sits under a condition so that the rest of the block is still reached in some
        // runs.
        if (mayReturn) text += boolExpr(b, 1) + " ifTrue: [^" + genInt(b, d - 1) + "]. ";
        int n = r.below(3);
        for (int i = 0; i < n; i++) text += statement(b, d - 1) + ". ";
        text += genInt(b, d - 1) + "]";
        return text;
    }

    // A block evaluated where it is written, or a block variable called (never inside a block).
    std::string blockCall(Ctx& c, int d) {
        // Block variables are called only outside real blocks. Since a block's own text has
        // blockDepth of at least 1, no block held in a variable can call itself or another such
        // variable, which rules out endless recursion.
        if (c.blockDepth == 0 && r.chance(50))
            if (const Var* k = pick(varsOf(c, Ty::block, false))) return "(" + k->name + " value: " + genInt(c, d - 1) + ")";
        int n = r.below(c.noWide ? 3 : 4);
        if (r.chance(15)) n = r.range(0, 5);
        std::string blk = intBlock(c, n, d, c.library && c.level > 0, c.returns && r.chance(25));
        // Calls with four or five arguments have to go through valueWithArguments:; shorter ones
        // take that way one time in ten.
        if (n > 3 || r.chance(10)) {
            std::string arr = "{";
            for (int i = 0; i < n; i++) arr += (i ? ". " : "") + genInt(c, d - 1);
            return "(" + blk + " valueWithArguments: " + arr + "})";
        }
        if (n == 0) return "(" + blk + " value)";
        std::string call = "(" + blk;
        for (int i = 0; i < n; i++) call += " value: " + genInt(c, d - 1);
        return call + ")";
    }

    // A brace array of n integer elements ({} for none: the builder sends Array new).
    std::string brace(Ctx& c, int n, int d) {
        std::string t = "{";
        for (int i = 0; i < n; i++) t += (i ? ". " : "") + genInt(c, d);
        return t + "}";
    }
    // A literal array of n integers.
    std::string literalArray(int n) {
        std::string t = "#(";
        for (int i = 0; i < n; i++) t += (i ? " " : "") + intLiteral();
        return t + ")";
    }
    // A fresh object as a receiver: a brace array (empty too), a concatenation with one, a new
    // Array, a block asked its argument count; the builder marks sends to the first two as sends
    // to objects, which the engine tests in full when it cannot prove the receiver one.
    std::string freshRead(Ctx& c, int d) {
        int n = r.range(0, 4);
        switch (r.below(7)) {
        case 0:
            if (n > 0) return "(" + brace(c, n, d - 1) + " at: " + index(c, n, d - 1) + ")";
            // An empty array has no element to read, so its size takes part in a sum instead.
            return "(" + brace(c, 0, d - 1) + " size + " + genInt(c, d - 1) + ")";
        case 1: return "(" + brace(c, n, d - 1) + " size)";
        case 2: {
            // At least one element goes on the right when the left side is empty, so n + m is 1 or
            // more and index has a valid range.
            int m = r.range(n == 0 ? 1 : 0, 3);
            std::string right = r.chance(50) ? literalArray(m) : brace(c, m, d - 1);
            std::string both = "(" + brace(c, n, d - 1) + " , " + right + ")";
            return r.chance(30) ? "(" + both + " size)" : "(" + both + " at: " + index(c, n + m, d - 1) + ")";
        }
        case 3: return "((" + brace(c, n, d - 1) + " , " + brace(c, r.range(0, 2), d - 1) + ") size)";
        case 4: {
            int m = r.range(1, 5);
            std::string i = index(c, m, d - 1);
            // The new Array holds nil in its slots, so the cascade stores an integer first and
            // then answers what its last message, at:, reads.
            return "((Array new: " + std::to_string(m) + ") at: " + i + " put: " + genInt(c, d - 1) + "; at: " + i + ")";
        }
        case 5: return "((Array new: " + std::to_string(n) + ") size)";
        default: {
            std::string blk = "[";
            for (int i = 0; i < n; i++) blk += ":" + fresh("z") + " ";
            return "(" + blk + (n ? "| " : "") + intLiteral() + "] numArgs)";
        }
        }
    }

    // An element or the size of an Array, a ByteArray or a literal array.
    std::string arrayRead(Ctx& c, int d) {
        if (r.chance(30)) return freshRead(c, d);
        int k = r.below(100);
        // Without an array variable the draw falls on to byte arrays and from there to a literal
        // array, so there is a result whatever the context holds.
        if (k < 35)
            if (const Var* a = pick(varsOf(c, Ty::array, false))) {
                if (r.chance(15)) return "(" + a->name + " size)";
                return "(" + a->name + " at: " + index(c, a->size, d - 1) + ")";
            }
        if (k < 70)
            if (const Var* a = pick(varsOf(c, Ty::bytes, false))) {
                if (r.chance(15)) return "(" + a->name + " size)";
                return "(" + a->name + " at: " + index(c, a->size, d - 1) + ")";
            }
        if (k < 85) {
            int n = r.range(1, 5);
            std::string lit = "#(";
            for (int i = 0; i < n; i++) lit += (i ? " " : "") + intLiteral();
            return "(" + lit + ") at: " + index(c, n, d - 1) + ")";
        }
        int n = r.range(1, 5);
        std::string lit = "#[";
        for (int i = 0; i < n; i++) lit += (i ? " " : "") + std::to_string(r.range(0, 255));
        return "(" + lit + "] at: " + index(c, n, d - 1) + ")";
    }

    // An unwind block for ensure: or ifCurtailed: that bumps an outer variable.
    std::string unwindBlock(Ctx& c) {
        // The change to an outer variable lets the method's answer show whether the unwind block
        // ran. With no such variable the block has no effect.
        if (const Var* v = pick(varsOf(c, Ty::integer, true)))
            return "[" + v->name + " := " + v->name + " + " + smallLiteral(1, 9) + "]";
        return "[" + intLiteral() + "]";
    }

    // A block answering an integer, run through ensure: or ifCurtailed:.
    std::string guardedBlock(Ctx& c, int d) {
        // The ^ matters here: ensure: runs its block after a normal end and after a return alike,
        // while ifCurtailed: runs it only when the guarded block is left early.
        std::string blk = intBlock(c, 0, d, c.library && c.level > 0, c.returns && r.chance(50));
        return "(" + blk + (r.chance(70) ? " ensure: " : " ifCurtailed: ") + unwindBlock(c) + ")";
    }

    // A send of the fixed-shape methods: recursion, blocks passed down, blocks kept and called.
    std::string fixedSend(Ctx& c, int d) {
        // Recursion counts are literals from small ranges and not genInt expressions, which could
        // yield a number such as 2^40 and a recursion that never gets done.
        if (r.chance(12)) return "(" + anyReceiver(c, d - 1, false) + " dtDeep: " + smallLiteral(20, 300) + ")";
        switch (r.below(5)) {
        case 0: return "(" + anyReceiver(c, d - 1, false) + " dtRec: " + smallLiteral(0, 5) + ")";
        case 1:
            // dtRec2:with: calls itself twice, for n - 1 and n - 2, so its cost grows quickly: n =
            // 6 already makes 25 activations.
            return "(" + anyReceiver(c, d - 1, false) + " dtRec2: " + smallLiteral(0, 6) + " with: " + genInt(c, d - 1) + ")";
        case 2:
            return "(" + anyReceiver(c, d - 1, false) + " dtPass: " + intBlock(c, 1, d, false, c.returns || r.chance(50)) +
                   " n: " + smallLiteral(0, 4) + ")";
        case 3:
            // dtPass:n:via: takes three arguments, so a context that bars wide sends gets a plain
            // dtRec: instead. The last argument must understand dtPass:n:via: as well, since the
            // method sends it on to that object.
            if (!c.noWide)
                return "(" + anyReceiver(c, d - 1, false) + " dtPass: " + intBlock(c, 1, d, false, c.returns || r.chance(50)) +
                       " n: " + smallLiteral(0, 4) + " via: " + anyReceiver(c, d - 1, false) + ")";
            return "(" + anyReceiver(c, d - 1, false) + " dtRec: " + smallLiteral(0, 5) + ")";
        default:
            return "(" + objectReceiver(c, d - 1) + " dtKeep: " + intBlock(c, 1, d, false, r.chance(15)) +
                   "; dtCall: " + genInt(c, d - 1) + ")";
        }
    }

    // An integer expression at most d levels deep.
    std::string genInt(Ctx& c, int d) {
        // The text answered is one token or stands in parentheses, and callers rely on this when
        // they put operators around it: Smalltalk reads 1 + 2 * 3 as 9, so a bare operand would
        // regroup the expression.
        if (d <= 0 || r.chance(20)) return intLeaf(c);
        // A kind the context cannot supply leaves e empty and another is drawn. The arithmetic
        // kinds need nothing from the context, so the loop finds one in the end.
        for (;;) {
            int k = r.below(100);
            std::string e;
            if (k < 18) {
                static const char* const ops[] = {"+", "-", "+", "-", "*"};
                int op = r.below(5);
                // Most products get a right side of -9 to 9, which slows the growth of numbers
                // through nested multiplications.
                std::string right = op == 4 && r.chance(60) ? smallLiteral(-9, 9) : genInt(c, d - 1);
                e = "(" + genInt(c, d - 1) + " " + ops[op] + " " + right + ")";
            } else if (k < 25) {
                static const char* const ops[] = {"//", "\\\\", "quo:", "rem:"};
                e = "(" + genInt(c, d - 1) + " " + ops[r.below(4)] + " " + divisor(c, d - 1) + ")";
            } else if (k < 31) {
                static const char* const ops[] = {"bitAnd:", "bitOr:", "bitXor:"};
                if (r.chance(35)) {
                    // The shift count stays within -34 to 34, or 0 to 23 for the computed form. An
                    // unbounded count could ask for an integer of enormous length.
                    std::string sh = r.chance(70) ? std::to_string(r.range(-34, 34)) : "(" + genInt(c, d - 1) + " \\\\ 24)";
                    e = "(" + genInt(c, d - 1) + " bitShift: " + sh + ")";
                } else {
                    e = "(" + genInt(c, d - 1) + " " + ops[r.below(3)] + " " + genInt(c, d - 1) + ")";
                }
            } else if (k < 38) {
                std::string b = boolExpr(c, d - 1);
                std::string t = inlinedIntBlock(c, d - 1), f = inlinedIntBlock(c, d - 1);
                e = r.chance(75) ? "(" + b + " ifTrue: " + t + " ifFalse: " + f + ")"
                                 : "(" + b + " ifFalse: " + t + " ifTrue: " + f + ")";
            } else if (k < 42) {
                static const char* const ops[] = {"abs", "negated"};
                if (r.chance(50)) e = "(" + genInt(c, d - 1) + " " + ops[r.below(2)] + ")";
                else e = "(" + genInt(c, d - 1) + (r.chance(50) ? " max: " : " min: ") + genInt(c, d - 1) + ")";
            } else if (k < 56) {
                if (c.level > 0) e = protocolSend(c, d);
            } else if (k < 58) {
                if (c.level > 0) e = performSend(c, d);
            } else if (k < 60) {
                // Arithmetic through perform: reaches the SmallInteger methods' primitives with
                // SmallInteger operands, which inlined send sites never pass to them.
                static const char* const ops[] = {"+", "-", "*", "//", "\\\\", "quo:", "rem:", "bitAnd:", "bitOr:",
                                                  "bitXor:", "max:", "min:"};
                int op = r.below(12);
                // Positions 3 to 6 of ops are the four dividing operators and need a right side
                // that is not 0. Reordering the table means changing these bounds.
                std::string arg = op >= 3 && op <= 6 ? divisor(c, d - 1) : genInt(c, d - 1);
                e = "(" + genInt(c, d - 1) + " perform: #" + ops[op] + " with: " + arg + ")";
            } else if (k < 63) {
                e = blockCall(c, d);
            } else if (k < 66) {
                e = guardedBlock(c, d);
            } else if (k < 72) {
                e = arrayRead(c, d);
            } else if (k < 80) {
                if (c.fixedSends) e = fixedSend(c, d);
            } else if (k < 84) {
                if (const Var* v = pick(varsOf(c, Ty::integer, true))) e = "(" + v->name + " := " + genInt(c, d - 1) + ")";
            } else if (k < 86) {
                if (!c.fields.empty()) e = "(" + c.fields[r.below((int)c.fields.size())] + " := " + genInt(c, d - 1) + ")";
            } else if (k < 89) {
                if (const Var* a = pick(varsOf(c, Ty::array, false)))
                    e = "(" + a->name + " at: " + index(c, a->size, d - 1) + " put: " + genInt(c, d - 1) + "; at: " +
                        index(c, a->size, d - 1) + ")";
            } else if (k < 92) {
                if (const Var* o = pick(varsOf(c, Ty::object, false))) {
                    Ctx b = c;
                    b.nesting++;
                    if (r.chance(60)) {
                        std::string p = fresh("p");
                        int s = pickProtocol(c);
                        // The parameter p holds an object, so it is not added to the integer
                        // variables. It is used only when the selector drawn is dtP0, which turns
                        // it into an integer.
                        std::string body = s >= 0 && sels[s].args == 0 ? "(" + p + " dtP0)" : genInt(b, d - 1);
                        e = "(" + o->name + " ifNil: [" + genInt(b, d - 1) + "] ifNotNil: [:" + p + " | " + body + "])";
                    } else {
                        e = "(" + o->name + " ifNotNil: [" + genInt(b, d - 1) + "] ifNil: [" + genInt(b, d - 1) + "])";
                    }
                } else {
                    // An integer is never nil: ifNil: answers it, ifNotNil: hands it to its block.
                    Ctx b = c;
                    b.nesting++;
                    std::string p = fresh("p");
                    b.vars.push_back({p, Ty::integer, false, 0});
                    e = r.chance(50) ? "(" + genInt(c, d - 1) + " ifNil: [" + genInt(c, d - 1) + "])"
                                     : "(" + genInt(c, d - 1) + " ifNotNil: [:" + p + " | " + genInt(b, d - 1) + "])";
                }
            } else {
                e = "(" + genInt(c, d - 1) + ")";
            }
            if (!e.empty()) return e;
        }
    }

    // An inlined block answering an integer (a branch of a conditional).
    std::string inlinedIntBlock(Ctx& c, int d) {
        // The branch is no real block, so blockDepth stays as it is and only nesting grows. The
        // limit on nesting keeps statements inside branches from piling up without end.
        Ctx b = c;
        b.nesting++;
        std::string text = "[";
        if (r.chance(20) && b.nesting < 4) text += statement(b, d - 1) + ". ";
        return text + genInt(b, d) + "]";
    }

    // ---- Boolean expressions ----
    std::string boolExpr(Ctx& c, int d) {
        int k = r.below(100);
        // At depth 0 both sides become leaves, which ends the recursion between boolExpr and
        // genInt.
        if (d <= 0 || k < 45) {
            static const char* const ops[] = {"<", ">", "<=", ">=", "=", "~="};
            return "(" + genInt(c, d - 1) + " " + ops[r.below(6)] + " " + genInt(c, d - 1) + ")";
        }
        // The mask brings the number down to 0 to 7 before the identity test. Large integers can
        // be equal in value and still be different objects, so == on them would have no fixed
        // answer.
        if (k < 52) return "((" + genInt(c, d - 1) + " bitAnd: 7) " + (r.chance(50) ? "==" : "~~") + " " + smallLiteral(0, 7) + ")";
        if (k < 56) {
            static const char* const ops[] = {"<", ">", "<=", ">=", "=", "~="};
            return "(" + genInt(c, d - 1) + " perform: #" + ops[r.below(6)] + " with: " + genInt(c, d - 1) + ")";
        }
        if (k < 60) return "(" + boolExpr(c, d - 1) + " and: [" + boolExpr(c, d - 1) + "])";
        if (k < 68) return "(" + boolExpr(c, d - 1) + " or: [" + boolExpr(c, d - 1) + "])";
        if (k < 72) return "(" + boolExpr(c, d - 1) + " not)";
        if (k < 77) return "(" + genInt(c, d - 1) + (r.chance(50) ? " even)" : " odd)");
        if (k < 81) return "(" + genInt(c, d - 1) + " between: " + genInt(c, d - 1) + " and: " + genInt(c, d - 1) + ")";
        // With no object variable in scope this draw falls through to the & and | form further
        // down.
        if (k < 86) {
            const Var* a = pick(varsOf(c, Ty::object, false));
            const Var* b = pick(varsOf(c, Ty::object, false));
            if (a && b) return "(" + a->name + (r.chance(50) ? " == " : " ~~ ") + b->name + ")";
        }
        if (k < 90)
            if (const Var* a = pick(varsOf(c, Ty::object, false))) return "(" + a->name + (r.chance(50) ? " isNil)" : " notNil)");
        // Both sides are evaluated here, side effects included, while and: and or: above skip
        // their block when the left side decides.
        if (k < 93) return "(" + boolExpr(c, d - 1) + (r.chance(50) ? " & " : " | ") + boolExpr(c, d - 1) + ")";
        if (k < 96) {
            // Sends to fresh objects and to the unique constants (marked as such by the builder).
            switch (r.below(5)) {
            case 0: return "(" + brace(c, r.range(0, 3), d - 1) + (r.chance(50) ? " isNil)" : " notNil)");
            case 1: return "(nil" + std::string(r.chance(50) ? " isNil)" : " notNil)");
            case 2: return "(true & " + boolExpr(c, d - 1) + ")";
            case 3: return "(false | " + boolExpr(c, d - 1) + ")";
            default: return "(" + std::string(r.chance(50) ? "true" : "false") + " not)";
            }
        }
        return r.chance(50) ? "true" : "false";
    }

    // ---- statements ----
    std::string body(Ctx& c, int d, int count) {
        std::string text;
        for (int i = 0; i < count; i++) text += statement(c, d) + ". ";
        return text;
    }

    // The statements of an inlined block, maybe with a temporary of its own.
    std::string inlinedBody(Ctx& c, int d) {
        Ctx b = c;
        b.nesting++;
        std::string text;
        if (r.chance(15)) {
            std::string u = fresh("u");
            text = "| " + u + " | " + u + " := " + genInt(b, d) + ". ";
            b.vars.push_back({u, Ty::integer, true, 0});
        }
        int n = r.range(1, 3);
        // There is at least one statement and no period after the last. The loops depend on both,
        // as they add ". " and the step of their counter right behind this text.
        for (int i = 0; i < n; i++) text += statement(b, d) + (i + 1 < n ? ". " : "");
        return text;
    }

    // One of the inlined loops, bounded: to:do:, to:by:do:, timesRepeat:, the while forms.
    std::string loop(Ctx& c, int d) {
        Ctx b = c;
        // Only a loop within a real block is marked; at method level a ^ inside a loop stays
        // allowed whatever the option says.
        if (b.blockDepth > 0) b.loopInBlock = true;
        if (b.loopInBlock && !opt.returnInLoopInBlock) b.returns = false;
        int k = r.below(6);
        if (k <= 1) {
            std::string i = fresh("i");
            std::string from, to;
            if (r.chance(25)) {
                // These loops cross the edge in a few steps: a start of 536870909 with 6 added
                // runs to 536870915, seven rounds. The counts are worked out in 64 bits.
                int64_t edge = r.chance(50) ? 536870911 : -536870912;
                int64_t start = edge - r.range(0, 4);
                from = std::to_string(start);
                to = std::to_string(start + r.range(0, 6));
            } else {
                from = smallLiteral(-2, 2);
                to = r.chance(60) ? smallLiteral(-1, 5) : "(" + genInt(c, d - 1) + " \\\\ 5)";
            }
            b.vars.push_back({i, Ty::integer, false, 0});
            if (k == 0) return from + " to: " + to + " do: [:" + i + " | " + inlinedBody(b, d - 1) + "]";
            int step = r.chance(50) ? r.range(1, 3) : -r.range(1, 3);
            // For a step downwards the two ends change places, so that the loop still has rounds
            // to run: 1 to: 4 becomes 4 to: 1 by: -2, which visits 4 and 2.
            if (step < 0) std::swap(from, to);
            return from + " to: " + to + " by: " + std::to_string(step) + " do: [:" + i + " | " + inlinedBody(b, d - 1) + "]";
        }
        if (k == 2) return smallLiteral(0, 4) + " timesRepeat: [" + inlinedBody(b, d - 1) + "]";
        std::string w = fresh("w");
        c.temps->push_back(w);
        std::string n = smallLiteral(0, 4);
        // The body can read the counter but not assign it, so the step at the end of each round is
        // the only change and the loop must end.
        b.vars.push_back({w, Ty::integer, false, 0});
        // The counter is a temporary of the method, so it has to be reset each time the loop is
        // entered, for instance on every round of a loop around it.
        std::string init = w + " := 0. ";
        if (k == 3) return init + "[" + w + " < " + n + "] whileTrue: [" + inlinedBody(b, d - 1) + ". " + w + " := " + w + " + 1]";
        if (k == 4) return init + "[" + w + " >= " + n + "] whileFalse: [" + inlinedBody(b, d - 1) + ". " + w + " := " + w + " + 1]";
        // The test stands after the body, so these two forms run once even for a limit of 0. With
        // a limit of 3 they run three times, like the forms above.
        if (r.chance(50)) return init + "[" + inlinedBody(b, d - 1) + ". (" + w + " := " + w + " + 1) >= " + n + "] whileFalse";
        return init + "[" + inlinedBody(b, d - 1) + ". (" + w + " := " + w + " + 1) < " + n + "] whileTrue";
    }

    // A loop over an Array of receivers of many classes: one send site meets them all.
    std::string megamorphicLoop(Ctx& c, int d) {
        int s = pickProtocol(c);
        if (s < 0) return "";
        std::vector<const Var*> acc = varsOf(c, Ty::integer, true);
        // The sum over all sends needs an integer variable to go into. The empty text makes
        // statement draw another kind.
        if (acc.empty()) return "";
        int n = r.range(3, 9);
        std::string arr = "{";
        for (int j = 0; j < n; j++) {
            std::string e;
            switch (r.below(5)) {
            case 0: e = "nil"; break;
            case 1: e = intLiteral(); break;
            default: e = kClassNames[r.below(kClasses)] + std::string(" new"); break;
            }
            arr += (j ? ". " : "") + e;
        }
        arr += "}";
        // The array's name is declared but not added to the visible variables: its elements are
        // objects and nil as well as integers, and arrayRead would hand them out as integers.
        std::string m = fresh("m");
        c.temps->push_back(m);
        std::string i = fresh("i");
        Ctx b = c;
        if (b.blockDepth > 0) b.loopInBlock = true;
        b.vars.push_back({i, Ty::integer, false, 0});
        std::vector<std::string> args;
        // The first argument is the loop index, so the one send site gets a new value in each
        // round along with a new receiver.
        for (int j = 0; j < sels[s].args; j++) args.push_back(j == 0 ? i : genInt(b, d - 1));
        std::string send = r.chance(75) ? "(" + m + " at: " + i + ") " + protocolMessage(sels[s].args, args)
                                        : "(" + m + " at: " + i + ") perform: #" + protocolSelector(sels[s].args) +
                                              " withArguments: {" + [&] {
                                                  std::string t;
                                                  for (size_t j = 0; j < args.size(); j++) t += (j ? ". " : "") + args[j];
                                                  return t;
                                              }() + "}";
        const Var* a = pick(acc);
        return m + " := " + arr + ". 1 to: " + m + " size do: [:" + i + " | " + a->name + " := " + a->name + " + (" +
               send + ")]";
    }

    // One statement: assignments, conditionals, loops, returns, stores, kept blocks, sends.
    std::string statement(Ctx& c, int d) {
        // Draws again, as genInt does, when a kind is not available here. The last kind, a bare
        // expression, always gives text.
        for (;;) {
            int k = r.below(100);
            std::string s;
            if (k < 22) {
                if (const Var* v = pick(varsOf(c, Ty::integer, true))) s = v->name + " := " + genInt(c, d);
            } else if (k < 27) {
                if (!c.fields.empty()) s = c.fields[r.below((int)c.fields.size())] + " := " + genInt(c, d);
            } else if (k < 39) {
                // The limits on nesting bound the size of the method and, as loops multiply, also
                // its running time. Loops stop one step earlier than conditionals.
                if (c.nesting < 4) {
                    Ctx b = c;
                    b.nesting++;
                    std::string cond = boolExpr(c, d - 1);
                    int f = r.below(3);
                    if (f == 0) s = cond + " ifTrue: [" + inlinedBody(b, d - 1) + "]";
                    else if (f == 1) s = cond + " ifFalse: [" + inlinedBody(b, d - 1) + "]";
                    else s = cond + " ifTrue: [" + inlinedBody(b, d - 1) + "] ifFalse: [" + inlinedBody(b, d - 1) + "]";
                }
            } else if (k < 52) {
                if (c.nesting < 3 && c.temps) {
                    Ctx b = c;
                    b.nesting++;
                    s = loop(b, d);
                }
            } else if (k < 58) {
                if (c.returns && !(c.loopInBlock && !opt.returnInLoopInBlock))
                    s = boolExpr(c, d - 1) + " ifTrue: [^" + genInt(c, d - 1) + "]";
            } else if (k < 66) {
                if (const Var* a = pick(varsOf(c, Ty::array, false)))
                    s = a->name + " at: " + index(c, a->size, d - 1) + " put: " + genInt(c, d);
            } else if (k < 72) {
                // A byte array holds only 0 to 255. The mask brings any integer into that range,
                // negative ones too: -1 becomes 255.
                if (const Var* a = pick(varsOf(c, Ty::bytes, false)))
                    s = a->name + " at: " + index(c, a->size, d - 1) + " put: (" + genInt(c, d) + " bitAnd: 255)";
            } else if (k < 77) {
                if (c.blockDepth == 0)
                    if (const Var* kv = pick(varsOf(c, Ty::block, true)))
                        s = kv->name + " := " + intBlock(c, 1, d, c.library && c.level > 0, c.returns && r.chance(30));
            } else if (k < 80) {
                if (c.fixedSends) s = objectReceiver(c, d - 1) + " dtKeep: " + intBlock(c, 1, d, false, r.chance(10));
            } else if (k < 86) {
                if (c.level > 0) s = protocolSend(c, d);
            } else if (k < 88) {
                if (const Var* o = pick(varsOf(c, Ty::object, true))) s = o->name + " := " + objectReceiver(c, d - 1);
            } else if (k < 90) {
                if (const Var* o = pick(varsOf(c, Ty::object, false)))
                    if (c.nesting < 4) {
                        Ctx b = c;
                        b.nesting++;
                        if (r.chance(50)) s = o->name + " ifNil: [" + inlinedBody(b, d - 1) + "]";
                        else s = o->name + " ifNotNil: [:" + fresh("p") + " | " + inlinedBody(b, d - 1) + "]";
                    }
            } else if (k < 94) {
                if (c.level > 0 && c.nesting < 3 && c.temps) s = megamorphicLoop(c, d);
            } else {
                s = genInt(c, d);
            }
            if (!s.empty()) return s;
        }
    }

    // ---- methods ----
    Ctx methodCtx(int cls, bool integerSelf, int level, std::vector<std::string>* temps) {
        // cls is -1 when self is not an instance of a generated class. At level 0 neither protocol
        // nor fixed-shape sends are allowed, which is how the helper methods are kept from calling
        // back into the rest.
        Ctx c;
        c.level = level;
        c.fixedSends = level > 0;
        c.library = true;
        c.temps = temps;
        c.selfInt = integerSelf;
        if (cls >= 0) {
            c.selfObject = true;
            c.selfClass = kClassNames[cls];
            // Gathers the inherited integer fields as well: for DtC it visits DtC, DtB and DtA and
            // stops at Object.
            for (int k = cls; k >= 0; k = classIndex(kSuperNames[k]))
                c.fields.insert(c.fields.end(), fields[k].begin(), fields[k].end());
        }
        return c;
    }

    // Joins a method's pattern, declared temporaries and body.
    std::string method(const std::string& pattern, const std::vector<std::string>& temps, const std::string& text) {
        // Called after the body is complete, as loops add to temps while the body is written. The
        // pattern stands alone on the first line, and renderBody takes that line as the selector
        // of a test method.
        std::string t;
        for (const std::string& n : temps) t += (t.empty() ? "" : " ") + n;
        return pattern + "\n\t" + (t.empty() ? "" : "| " + t + " |\n\t") + text;
    }

    // A protocol method: self is an instance (cls >= 0), an integer, or nil.
    std::string protocolMethod(int s, int cls, bool integerSelf, bool superFirst) {
        int n = sels[s].args;
        std::vector<std::string> temps;
        Ctx c = methodCtx(cls, integerSelf, sels[s].level, &temps);
        std::vector<std::string> params;
        for (int i = 0; i < n; i++) {
            params.push_back("q" + std::to_string(i + 1));
            c.vars.push_back({params.back(), Ty::integer, false, 0});
        }
        std::string t = fresh("t");
        temps.push_back(t);
        // The new temporary is not yet visible while its start value is made. With superFirst the
        // method starts from the inherited answer to the same arguments, so overriding methods
        // chain up to the root.
        std::string text = t + " := " + (superFirst ? "super " + protocolMessage(n, params) : genInt(c, 2)) + ".\n\t";
        c.vars.push_back({t, Ty::integer, true, 0});
        text += body(c, 2, r.range(0, 3));
        text += "^" + genInt(c, 3);
        return method(protocolMessage(n, params), temps, text);
    }

};

}  // namespace

DiffBatch diffGenerateBatch(uint64_t seed, const DiffGenOptions& options) {
    Gen g;
    // The multiplier is odd, so different seeds always give different start states, and
    // neighbouring seeds start far apart.
    g.r.s = seed * 0x2545F4914F6CDD1Dull + 0x1234567;
    g.opt = options;
    DiffBatch batch;
    DiffProgram& p = batch.program;
    // Levels of the protocol selectors: a random order, 1 to kProtocol.
    int order[kProtocol];
    for (int i = 0; i < kProtocol; i++) order[i] = i + 1;
    // Shuffles the levels 1 to 7 in place, so each selector gets one of its own. If dtP2 draws 7,
    // it may send the other six, while the selector with level 1 sends none.
    for (int i = kProtocol - 1; i > 0; i--) std::swap(order[i], order[g.r.below(i + 1)]);
    for (int i = 0; i < kProtocol; i++) g.sels[i] = Sel{i, order[i]};
    for (int k = 0; k < kClasses; k++) {
        DiffClass c;
        c.name = kClassNames[k];
        c.superName = kSuperNames[k];
        // At least one field is needed, as dtSet: in a root stores into the first.
        int n = g.r.range(1, 3);
        for (int i = 0; i < n; i++) {
            g.fields[k].push_back(std::string(kFieldPrefix[k]) + std::to_string(i + 1));
            c.instVars.push_back(g.fields[k].back());
        }
        // The block field is declared but kept out of g.fields, which lists integers only;
        // otherwise generated arithmetic could read a block or overwrite it with a number.
        if (kRootOf[k] == k) c.instVars.push_back(std::string(kFieldPrefix[k]) + "blk");
        p.classes.push_back(c);
    }
    DiffClass run;
    run.name = diffRunClass;
    run.superName = "Object";
    p.classes.push_back(run);

    auto add = [&](const std::string& cls, bool classSide, const std::string& src) {
        p.methods.push_back(DiffMethod{cls, classSide, src});
    };
    for (int k = 0; k < kClasses; k++) {
        std::string cls = kClassNames[k];
        bool root = kRootOf[k] == k;
        // Level 0 and no list of temporaries: the code placed in the helper methods can neither
        // send generated methods nor hold loops, so the only recursion is the one written out
        // below.
        Ctx c0 = g.methodCtx(k, false, 0, nullptr);
        c0.fixedSends = false;
        // initialize: literal field values and, in a root, a clean block to call before any is kept.
        std::string init = root ? "" : "super initialize.\n\t";
        for (const std::string& f : g.fields[k]) init += f + " := " + g.intLiteral() + ".\n\t";
        if (root) init += std::string(kFieldPrefix[k]) + "blk := [:x | x + " + g.smallLiteral(-3, 9) + "]";
        add(cls, false, "initialize\n\t" + init);
        if (root) {
            std::string blk = std::string(kFieldPrefix[k]) + "blk";
            add(cls, false, "dtSet: v\n\t" + g.fields[k][0] + " := v");
            add(cls, false, "dtKeep: aBlock\n\t" + blk + " := aBlock");
            add(cls, false, "dtCall: v\n\t^" + blk + " value: v");
        }
        // Roots must define the helpers so that all their subclasses understand them; a subclass
        // overrides only by chance. Each call passes n - 1, through self or super alike, so the
        // recursion ends even when the two kinds alternate.
        if (root || g.r.chance(50)) {
            Ctx c = c0;
            c.vars.push_back({"n", Ty::integer, false, 0});
            std::string base = g.genInt(c, 2), step = g.genInt(c, 2);
            if (!root && g.r.chance(50))
                add(cls, false, "dtRec: n\n\tn <= 0 ifTrue: [^" + base + "].\n\t^(super dtRec: n - 1) + " + step);
            else
                add(cls, false, "dtRec: n\n\tn <= 0 ifTrue: [^" + base + "].\n\t^(self dtRec: n - 1) " +
                                    (g.r.chance(50) ? "+ " : "- ") + step);
        }
        if (root || g.r.chance(40)) {
            Ctx c = c0;
            c.vars.push_back({"n", Ty::integer, false, 0});
            c.vars.push_back({"x", Ty::integer, false, 0});
            // Both inner sends lower n and the method stops at 1 or below, so n - 2 reaching 0 is
            // covered.
            add(cls, false, "dtRec2: n with: x\n\tn <= 1 ifTrue: [^x + " + g.genInt(c, 1) +
                                "].\n\t^(self dtRec2: n - 1 with: x + 1) - (self dtRec2: n - 2 with: " + g.genInt(c, 1) + ")");
        }
        if (root || g.r.chance(30)) {
            Ctx c = c0;
            c.vars.push_back({"n", Ty::integer, false, 0});
            add(cls, false, "dtDeep: n\n\tn <= 0 ifTrue: [^" + g.genInt(c, 1) + "].\n\t^(self dtDeep: n - 1) + " +
                                g.smallLiteral(-3, 5));
        }
        if (root || g.r.chance(40)) {
            Ctx c = c0;
            c.vars.push_back({"k", Ty::integer, false, 0});
            // The block runs once, at the bottom of the recursion, so a ^ in it has to unwind k +
            // 1 activations of this method.
            add(cls, false, "dtPass: aBlock n: k\n\tk <= 0 ifTrue: [^aBlock value: " + g.genInt(c, 1) +
                                "].\n\t^(self dtPass: aBlock n: k - 1) + " + g.genInt(c, 1));
            // Receiver and other change places at each step, so the frames alternate between two
            // objects, often of different classes. Both must understand the selector.
            add(cls, false, "dtPass: aBlock n: k via: other\n\tk <= 0 ifTrue: [^aBlock value: k + " + g.genInt(c, 1) +
                                "].\n\t^(other dtPass: aBlock n: k - 1 via: self) - " + g.genInt(c, 1));
        }
        for (int s = 0; s < kProtocol; s++) {
            if (!root && !g.r.chance(45)) continue;
            // A root cannot start with super, since Object does not have the protocol selectors.
            bool superFirst = !root && g.r.chance(40);
            add(cls, false, g.protocolMethod(s, k, false, superFirst));
        }
    }
    // Integers and nil take part in the protocol too: send sites meet immediates and LargeIntegers.
    {
        Ctx c = g.methodCtx(-1, true, 0, nullptr);
        c.fixedSends = false;
        c.vars.push_back({"n", Ty::integer, false, 0});
        // self can be a very large integer here; the remainder keeps the answer at the bottom
        // between 0 and 999.
        add("Integer", false, "dtRec: n\n\tn <= 0 ifTrue: [^self \\\\ 1000].\n\t^(self dtRec: n - 1) + " + g.genInt(c, 1));
        c.vars.push_back({"x", Ty::integer, false, 0});
        add("Integer", false, "dtRec2: n with: x\n\tn <= 1 ifTrue: [^x - (self \\\\ 77)].\n\t^(self dtRec2: n - 1 with: x + 1) + (self dtRec2: n - 2 with: x)");
        add("Integer", false, "dtDeep: n\n\tn <= 0 ifTrue: [^self \\\\ 9].\n\t^(self dtDeep: n - 1) + 1");
        add("Integer", false, "dtPass: aBlock n: k\n\tk <= 0 ifTrue: [^aBlock value: self \\\\ 101].\n\t^(self dtPass: aBlock n: k - 1) - 1");
        add("Integer", false, "dtPass: aBlock n: k via: other\n\tk <= 0 ifTrue: [^aBlock value: k + (self \\\\ 13)].\n\t^(other dtPass: aBlock n: k - 1 via: self) + 3");
        for (int s = 0; s < kProtocol; s++) {
            add("Integer", false, g.protocolMethod(s, -1, true, false));
            // nil must answer all the selectors, as anyReceiver and megamorphicLoop both use it as
            // a receiver. Where no method is generated, a constant one fills the gap: dtP0 answers
            // 5 and dtP6: with its keywords answers 71.
            if (g.r.chance(60)) add("UndefinedObject", false, g.protocolMethod(s, -1, false, false));
            else {
                std::vector<std::string> ps;
                for (int i = 0; i < g.sels[s].args; i++) ps.push_back("q" + std::to_string(i + 1));
                add("UndefinedObject", false, g.protocolMessage(g.sels[s].args, ps) + "\n\t^" + std::to_string(s * 11 + 5));
            }
        }
    }
    // The test methods.
    for (int m = 0; m < options.methods; m++) {
        std::string sel = "dtTest" + std::to_string(m);
        std::vector<std::string> temps;
        // Level 100 lies above every protocol level. Nothing generated sends a test method, so
        // that opens no circle.
        Ctx c = g.methodCtx(-1, false, 100, &temps);
        std::string text;
        int ints = g.r.range(2, 4);
        for (int i = 0; i < ints; i++) {
            std::string t = g.fresh("t");
            temps.push_back(t);
            text += t + " := " + g.genInt(c, 1) + ".\n\t";
            // Each variable becomes visible only after the text that sets it, so later expressions
            // find a value and not nil. The same order holds for the objects, arrays and blocks
            // below.
            c.vars.push_back({t, Ty::integer, true, 0});
        }
        int objs = g.r.range(1, 3);
        for (int i = 0; i < objs; i++) {
            std::string o = g.fresh("o");
            temps.push_back(o);
            text += o + " := " + kClassNames[g.r.below(kClasses)] + " new.\n\t";
            c.vars.push_back({o, Ty::object, true, 0});
        }
        if (g.r.chance(60)) {
            std::string a = g.fresh("r");
            temps.push_back(a);
            int n = g.r.range(1, 6);
            if (g.r.chance(50)) {
                text += a + " := {";
                for (int i = 0; i < n; i++) text += (i ? ". " : "") + g.genInt(c, 1);
                text += "}.\n\t";
            } else {
                std::string i = g.fresh("i");
                // Fills all the slots before the array can be picked, because a new Array holds
                // nil and every read is taken as an integer.
                text += a + " := Array new: " + std::to_string(n) + ".\n\t1 to: " + std::to_string(n) + " do: [:" + i +
                        " | " + a + " at: " + i + " put: " + i + " * " + g.intLiteral() + "].\n\t";
            }
            c.vars.push_back({a, Ty::array, false, n});
        }
        if (g.r.chance(40)) {
            std::string y = g.fresh("y");
            temps.push_back(y);
            int n = g.r.range(1, 8);
            // A new ByteArray holds zeros, so it can be read at once without a filling loop.
            text += y + " := ByteArray new: " + std::to_string(n) + ".\n\t";
            c.vars.push_back({y, Ty::bytes, false, n});
        }
        if (g.r.chance(15)) {
            // More than 16 temporaries shared with a block: their vector's fields beyond 15 take
            // the wide field bytecodes, in the method and in the block.
            int shared = g.r.range(16, 20);
            std::string blk = "[";
            for (int i = 0; i < shared; i++) {
                std::string v = g.fresh("s");
                temps.push_back(v);
                text += v + " := " + g.smallLiteral(-9, 99) + ".\n\t";
                blk += v + " := " + v + " + " + g.smallLiteral(1, 9) + ". ";
                c.vars.push_back({v, Ty::integer, true, 0});
            }
            text += blk + "0] value.\n\t";
        }
        if (g.r.chance(50)) {
            std::string k = g.fresh("k");
            temps.push_back(k);
            // The block is called with one argument by blockCall and may be replaced later by
            // statement, so both must keep to one parameter.
            text += k + " := " + g.intBlock(c, 1, 2, true, g.r.chance(20)) + ".\n\t";
            c.vars.push_back({k, Ty::block, true, 0});
        }
        int n = g.r.range(2, 7);
        for (int i = 0; i < n; i++) text += g.statement(c, 3) + ".\n\t";
        text += "^" + g.genInt(c, 3);
        add(diffRunClass, true, g.method(sel, temps, text));
        // The tests are listed in the order they are made. Their names are the keys by which the
        // caller evaluates them and then picks those to render.
        batch.tests.push_back(sel);
    }
    return batch;
}

namespace {

// Renders the class definitions and every method but the test methods left out.
std::string renderBody(const DiffBatch& batch, const std::vector<std::string>& keep) {
    std::string out;
    for (const DiffClass& c : batch.program.classes) {
        std::string vars;
        for (const std::string& v : c.instVars) vars += (vars.empty() ? "" : " ") + v;
        out += c.superName + " subclass: #" + c.name + "\n\tinstanceVariableNames: '" + vars +
               "'\n\tclassVariableNames: ''\n\tpackage: 'Diff'!\n";
    }
    std::map<std::string, bool> kept;
    for (const std::string& k : keep) kept[k] = true;
    std::string current;
    for (const DiffMethod& m : batch.program.methods) {
        if (m.className == diffRunClass && m.classSide) {
            // The first line of a test method is its bare selector. Methods of all other classes
            // are kept, since any test may reach them.
            std::string sel = m.source.substr(0, m.source.find('\n'));
            if (!kept.count(sel)) continue;
        }
        std::string group = m.className + (m.classSide ? " class" : "");
        // A new methodsFor: header opens whenever the class changes, and the lone ! before it
        // closes the last group. The generated text contains no ! of its own, which would end its
        // chunk too early.
        if (group != current) {
            if (!current.empty()) out += " !\n";
            out += "!" + group + " methodsFor: 'diff'!\n";
            current = group;
        }
        out += m.source + "!\n";
    }
    if (!current.empty()) out += " !\n";
    return out;
}

}  // namespace

std::string diffRenderProgram(const DiffBatch& batch, const std::vector<DiffCheck>& checks) {
    std::vector<std::string> keep;
    for (const DiffCheck& c : checks) keep.push_back(c.selector);
    std::string out = renderBody(batch, keep);
    out += "!" + std::string(diffRunClass) + " class methodsFor: 'checks'!\n";
    const size_t perPart = 40;
    std::string main = "main\n\t| r |\n";
    // Splits the checks into methods of at most 40: 95 checks give dtCheck0 and dtCheck1 with 40
    // each and dtCheck2 with 15.
    for (size_t part = 0; part * perPart < checks.size(); part++) {
        std::string m = "dtCheck" + std::to_string(part) + "\n";
        // i counts through all the checks, not within the part, so the status minus
        // diffMismatchBase is the index the caller looks up in its own list.
        for (size_t i = part * perPart; i < checks.size() && i < (part + 1) * perPart; i++)
            m += "\t(self " + checks[i].selector + ") = " + std::to_string(checks[i].expected) + " ifFalse: [^" +
                 std::to_string(diffMismatchBase + i) + "].\n";
        out += m + "\t^0!\n";
        // main stops at the first part that answers other than 0, so one run names only the first
        // mismatch. With no checks at all it simply answers 0.
        main += "\tr := self dtCheck" + std::to_string(part) + ". r = 0 ifFalse: [^r].\n";
    }
    out += main + "\t^0! !\n";
    return out;
}

std::string diffRenderSingle(const DiffBatch& batch, const std::string& selector) {
    std::string out = renderBody(batch, {selector});
    // There is no comparison here: main answers the test's own value, so the exit status shows
    // what the engine made of it.
    out += "!" + std::string(diffRunClass) + " class methodsFor: 'checks'!\nmain\n\t^self " + selector + "! !\n";
    return out;
}
