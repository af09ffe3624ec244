// Differential tester's oracle: walks the builder's parse trees of a generated program and computes each answer.
#include "tDiffOracle.h"

#include <map>
#include <set>

#include "imagebuilder/ibParser.h"

namespace {

struct DvObject;
struct Frame;

// The kind tells which payload field of a Dv holds the value: b for boolean, i for integer, o for
// object, name for klass and symbol, and none for nil.
enum class Dk : uint8_t { nil, boolean, integer, object, klass, symbol };

// A value: nil, a Boolean, an integer, a heap object, a class (by name) or a Symbol (by name).
struct Dv {
    // Nil is the default, so a value-initialized Dv is already a valid nil. Growing a slots vector
    // with resize relies on this to fill new elements.
    Dk kind = Dk::nil;
    bool b = false;
    int64_t i = 0;
    // Not owned: the object belongs to DiffOracleState::objects and lives until the next
    // diffOracleRun clears that list. Copying a Dv copies this pointer, so both copies see later
    // changes to the object.
    DvObject* o = nullptr;
    // Points into the interned set, so two equal names have the same address and identical can
    // compare the pointers.
    const std::string* name = nullptr;
};

// Selects the storage used in DvObject: instance and array use slots, bytes uses the byte vector,
// and block uses the parse node with its frame.
enum class Ok : uint8_t { instance, array, bytes, block };

// A heap object: an instance of a generated class, an Array, a ByteArray or a block closure.
struct DvObject {
    Ok kind = Ok::array;
    const std::string* cls = nullptr;
    std::vector<Dv> slots;
    std::vector<uint8_t> bytes;
    // The parse node is shared by all closures made from the same source block; what differs
    // between them is env, the frame that was running when the closure was made.
    const IbNode* block = nullptr;
    Frame* env = nullptr;
};

// One method activation: its receiver, the class whose method runs, and whether it still runs.
struct Activation {
    // Blocks reach self through their frame's home, so a block always sees the receiver of the
    // method that made it, whoever evaluates it.
    Dv self;
    const std::string* methodClass = nullptr;
    // Cleared when the method ends. A block can outlive its method, and eval consults this flag
    // before letting such a block's ^ unwind.
    bool alive = true;
};

// The variables of one method or block activation, and the frame the block was made in.
struct Frame {
    // Null for a method's own frame; for a block's frame it is the frame the closure captured, not
    // that of the caller, which gives lexical scope.
    Frame* parent = nullptr;
    Activation* home = nullptr;
    // Runs parallel to values: entry i names value i. The strings belong to the parse trees, which
    // outlive the frames.
    std::vector<const std::string*> names;
    std::vector<Dv> values;
};

// Says why an evaluation function answered false: ret means a ^ is travelling to its home
// activation, refuse means the whole run is being given up. It is none while evaluation proceeds
// normally.
enum class Unwind : uint8_t { none, ret, refuse };

// Counts evaluated parse nodes in one run, not messages, so a loop body costs its node count on
// each pass.
constexpr uint64_t stepLimit = 400000;
// Counts nested method and block activations together. The walker recurses on the native stack, so
// this also limits how deep that stack grows.
constexpr int depthLimit = 700;
// The SmallInteger range is -536870912 to 536870911; classOf and identical treat integers outside
// it as LargeIntegers.
constexpr int64_t smallMin = -(int64_t(1) << 29);
constexpr int64_t smallMax = (int64_t(1) << 29) - 1;

}  // namespace

// The parsed program and the state of one evaluation.
struct DiffOracleState {
    std::map<std::string, std::string> superOf;
    // Inherited fields come first, so a field keeps its slot index in every subclass.
    std::map<std::string, std::vector<std::string>> fieldsOf;
    std::map<std::string, const IbMethodNode*> methods;  // "Class>>selector", "Class class>>selector"
    // Owns the trees that methods points into, and whose names and blocks the frames and closures
    // refer to.
    std::vector<std::unique_ptr<IbMethodNode>> parsed;
    // A std::set never moves its elements, so pointers handed out by intern stay valid as more
    // names are added.
    std::set<std::string> interned;
    // Objects, frames and activations are kept until the next run instead of being freed when they
    // go out of scope, because a closure may still refer to them. The unique_ptr keeps each
    // address fixed when the vector grows.
    std::vector<std::unique_ptr<DvObject>> objects;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<Activation>> activations;
    uint64_t steps = 0;
    int depth = 0;
    Unwind unwind = Unwind::none;
    // The activation that a travelling ^ must end, with its answer in value; both mean something
    // only while unwind is ret.
    Activation* target = nullptr;
    Dv value;
    std::string refusal;
    std::string where;                      // the method running when the refusal came
    std::vector<const std::string*> running;  // "Class>>selector" of every running method
};

DiffOracle::DiffOracle() : state(new DiffOracleState) {}
DiffOracle::~DiffOracle() = default;

namespace {

using S = DiffOracleState;

const std::string* intern(S& s, const std::string& text) { return &*s.interned.insert(text).first; }

// Stops the evaluation with a reason (the first one stays).
bool refuse(S& s, const std::string& why) {
    // The result is always false, so callers can write return refuse(...) and start unwinding. The
    // running stack is read here because invoke pops its entry as the unwinding passes through it.
    if (s.unwind != Unwind::refuse) {
        s.unwind = Unwind::refuse;
        s.refusal = why;
        s.where = s.running.empty() ? "" : *s.running.back();
    }
    return false;
}

Dv nilValue() { return Dv{}; }
Dv boolValue(bool b) {
    Dv v;
    v.kind = Dk::boolean;
    v.b = b;
    return v;
}
Dv intValue(int64_t i) {
    Dv v;
    v.kind = Dk::integer;
    v.i = i;
    return v;
}
Dv objectValue(DvObject* o) {
    Dv v;
    v.kind = Dk::object;
    v.o = o;
    return v;
}

DvObject* newObject(S& s, Ok kind) {
    s.objects.push_back(std::make_unique<DvObject>());
    s.objects.back()->kind = kind;
    return s.objects.back().get();
}

bool isBlock(const Dv& v) { return v.kind == Dk::object && v.o->kind == Ok::block; }
bool isSmall(int64_t i) { return i >= smallMin && i <= smallMax; }

// Answers an integer result when it stays within the modest range.
bool answerInt(S& s, int64_t i, Dv* out) {
    // Both bounds are inclusive. Arithmetic goes through here so that a result too large for the
    // model ends in a refusal instead of a doubtful expected answer.
    if (i > diffIntegerBound || i < -diffIntegerBound) return refuse(s, "an integer beyond the modest range");
    *out = intValue(i);
    return true;
}

// The class name a value's lookup starts at.
std::string classOf(const Dv& v) {
    switch (v.kind) {
    case Dk::nil: return "UndefinedObject";
    case Dk::boolean: return v.b ? "True" : "False";
    // Integers share one kind, and the class follows from the value: 536870911 is a SmallInteger,
    // 536870912 a LargePositiveInteger and -536870913 a LargeNegativeInteger.
    case Dk::integer: return isSmall(v.i) ? "SmallInteger" : v.i > 0 ? "LargePositiveInteger" : "LargeNegativeInteger";
    case Dk::klass: return *v.name + " class";
    case Dk::symbol: return "Symbol";
    case Dk::object:
        switch (v.o->kind) {
        case Ok::instance: return *v.o->cls;
        case Ok::array: return "Array";
        case Ok::bytes: return "ByteArray";
        case Ok::block: return "BlockClosure";
        }
    }
    return "Object";
}

// The superclass of a class name, empty above Object.
std::string superclassOf(S& s, const std::string& c) {
    auto it = s.superOf.find(c);
    if (it != s.superOf.end()) return it->second;
    // A metaclass is not in the table; its superclass is derived from the base name. "Array class"
    // gives "ArrayedCollection class", and so on up to "Object class", which continues at "Class"
    // and ends through "Object" with the empty string.
    const std::string suffix = " class";
    if (c.size() > suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::string base = c.substr(0, c.size() - suffix.size());
        if (base == "Object") return "Class";
        std::string sup = superclassOf(s, base);
        return sup.empty() ? "" : sup + " class";
    }
    return "";
}

// Tells two values identical; a LargeInteger's identity is not a value, so comparing one is refused.
bool identical(S& s, const Dv& a, const Dv& b, bool* same) {
    // The function's own result says whether the question could be answered; the comparison goes
    // to same. Values of different kinds are never identical, and this is settled before the
    // LargeInteger check.
    if (a.kind != b.kind) {
        *same = false;
        return true;
    }
    switch (a.kind) {
    case Dk::nil: *same = true; return true;
    case Dk::boolean: *same = a.b == b.b; return true;
    case Dk::integer:
        // One large operand is enough to refuse, even when the two values differ.
        if (!isSmall(a.i) || !isSmall(b.i)) return refuse(s, "identity of a LargeInteger");
        *same = a.i == b.i;
        return true;
    case Dk::object: *same = a.o == b.o; return true;
    case Dk::klass: case Dk::symbol: *same = a.name == b.name; return true;
    }
    return true;
}

// Counts the arguments a selector takes.
size_t selectorArgs(const std::string& sel) {
    if (sel.empty()) return 0;
    char c = sel[0];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A binary selector such as + takes one argument. Otherwise the colons count: size gives 0,
    // at:put: gives 2.
    if (!letter) return 1;
    size_t n = 0;
    for (char ch : sel)
        if (ch == ':') n++;
    return n;
}

// The contract of all evaluation functions: true means out holds the answer; false means unwind
// says why evaluation stopped and out must not be used. Callers must pass false on at once unless
// they handle the unwinding themselves, as activate and blockMessage do.
bool eval(S& s, const IbNode* n, Frame* f, Dv* out);
// A null from starts the lookup at the receiver's class; otherwise it names the class to start at,
// which is how super sends are made.
bool send(S& s, const Dv& recv, const std::string& sel, std::vector<Dv>& args, const std::string* from, Dv* out);

// Runs statements in order; the last one's value (nil when there is none) is the answer.
bool evalBody(S& s, const std::vector<IbNode*>& statements, Frame* f, Dv* out) {
    // Starts as nil, so an empty block answers nil. The answer is copied out only when all
    // statements have finished.
    Dv last;
    for (const IbNode* st : statements)
        if (!eval(s, st, f, &last)) return false;
    *out = last;
    return true;
}

// Makes a frame holding names (the first values given, the rest nil).
Frame* newFrame(S& s, Frame* parent, Activation* home) {
    // The new frame holds no variables yet; callBlock and activate add each name together with its
    // value before any statement runs, and add none later, so slot pointers from findVariable stay
    // valid.
    s.frames.push_back(std::make_unique<Frame>());
    Frame* f = s.frames.back().get();
    f->parent = parent;
    f->home = home;
    return f;
}

// Evaluates a block closure on arguments: a fresh frame for its parameters and temporaries.
bool callBlock(S& s, DvObject* blk, const std::vector<Dv>& args, Dv* out) {
    const IbNode* b = blk->block;
    if (b->params.size() != args.size()) return refuse(s, "a block given the wrong number of arguments");
    if (++s.depth > depthLimit) return refuse(s, "too deep");
    // The parent is the captured frame and the home is inherited from it, so a ^ in a block nested
    // at any depth still ends the method that contains it.
    Frame* f = newFrame(s, blk->env, blk->env->home);
    for (size_t i = 0; i < b->params.size(); i++) {
        f->names.push_back(&b->params[i].name);
        f->values.push_back(args[i]);
    }
    for (const IbDecl& d : b->temps) {
        f->names.push_back(&d.name);
        // Temporaries start as nil on each evaluation, so a block run by a loop does not see the
        // values of its previous pass, and closures made in different passes do not share them.
        f->values.push_back(nilValue());
    }
    bool ok = evalBody(s, b->children, f, out);
    // Also reached when a ^ is passing through, so the count is right again once the home method
    // has answered.
    s.depth--;
    return ok;
}

// Runs a method for a receiver: the answer of its ^, or the receiver when it ends without one.
bool activate(S& s, const IbMethodNode* m, const std::string* methodClass, const Dv& self, const std::vector<Dv>& args,
              Dv* out) {
    if (m->params.size() != args.size()) return refuse(s, "a method given the wrong number of arguments");
    if (++s.depth > depthLimit) return refuse(s, "too deep");
    s.activations.push_back(std::make_unique<Activation>());
    Activation* a = s.activations.back().get();
    a->self = self;
    a->methodClass = methodClass;
    Frame* f = newFrame(s, nullptr, a);
    for (size_t i = 0; i < m->params.size(); i++) {
        f->names.push_back(&m->params[i].name);
        f->values.push_back(args[i]);
    }
    for (const IbDecl& d : m->temps) {
        f->names.push_back(&d.name);
        f->values.push_back(nilValue());
    }
    // The value of a method's last statement is dropped, unlike a block's: without a ^ the answer
    // is the receiver.
    Dv ignored;
    bool ok = evalBody(s, m->statements, f, &ignored);
    // Must be cleared however the body ended, so that a block stored elsewhere cannot later return
    // into this activation.
    a->alive = false;
    s.depth--;
    if (ok) {
        *out = self;
        return true;
    }
    // Only the home activation absorbs the return. If method A passes [^1] to B and B evaluates
    // it, B's activation sees a target that is not its own and answers false, and then A's matches
    // and answers 1.
    if (s.unwind == Unwind::ret && s.target == a) {
        s.unwind = Unwind::none;
        *out = s.value;
        return true;
    }
    return false;
}

// Runs a method as activate does, noting it as the running one for refusal reports.
bool invoke(S& s, const IbMethodNode* m, const std::string* methodClass, const Dv& self, const std::vector<Dv>& args,
            Dv* out) {
    // The class recorded is the one where the method was found, which may be a superclass of the
    // receiver's class.
    s.running.push_back(intern(s, *methodClass + ">>" + m->selector));
    bool ok = activate(s, m, methodClass, self, args, out);
    s.running.pop_back();
    return ok;
}

// Finds a variable of a frame chain; answers its slot or null.
Dv* findVariable(Frame* f, const std::string& name) {
    // The nearest frame wins, so inner variables shadow outer ones. Within a frame the search runs
    // backwards, so the variable added last is found first.
    for (; f; f = f->parent)
        for (size_t i = f->names.size(); i-- > 0;)
            if (*f->names[i] == name) return &f->values[i];
    return nullptr;
}

// Finds an instance variable of the receiver of a frame's method; answers its slot or null.
Dv* findField(S& s, Frame* f, const std::string& name) {
    Dv& self = f->home->self;
    // In class-side methods self is a class, not an instance, so no field is found there.
    if (self.kind != Dk::object || self.o->kind != Ok::instance) return nullptr;
    // Uses the receiver's class, not the method's. An inherited method still gets the right slot
    // because inherited fields keep their positions.
    const std::vector<std::string>& fields = s.fieldsOf[*self.o->cls];
    for (size_t i = 0; i < fields.size(); i++)
        if (fields[i] == name) return &self.o->slots[i];
    return nullptr;
}

// Turns a literal into a value (a fresh object for a literal array or byte array).
bool literalValue(S& s, const IbLiteral& lit, Dv* out) {
    switch (lit.kind) {
    case IbLitKind::smallInteger: *out = intValue(lit.intValue); return true;
    case IbLitKind::largeInteger: {
        // The magnitude is collected in 64 bits, so more than 8 bytes would not fit.
        if (lit.bytes.size() > 8) return refuse(s, "a literal beyond the modest range");
        uint64_t m = 0;
        // Bytes are stored lowest first and read from the end: 0, 0, 0, 64 becomes 64 shifted left
        // by 24 bits, or 1073741824. The sign is kept apart and applied last.
        for (size_t i = lit.bytes.size(); i-- > 0;) m = (m << 8) | lit.bytes[i];
        if (m > uint64_t(diffIntegerBound)) return refuse(s, "a literal beyond the modest range");
        *out = intValue(lit.negative ? -int64_t(m) : int64_t(m));
        return true;
    }
    case IbLitKind::nil: *out = nilValue(); return true;
    case IbLitKind::trueValue: *out = boolValue(true); return true;
    case IbLitKind::falseValue: *out = boolValue(false); return true;
    case IbLitKind::symbol:
        out->kind = Dk::symbol;
        out->name = intern(s, lit.text);
        return true;
    case IbLitKind::array: {
        DvObject* a = newObject(s, Ok::array);
        for (const IbLiteral& e : lit.elements) {
            Dv v;
            if (!literalValue(s, e, &v)) return false;
            a->slots.push_back(v);
        }
        *out = objectValue(a);
        return true;
    }
    case IbLitKind::byteArray: {
        DvObject* a = newObject(s, Ok::bytes);
        a->bytes = lit.bytes;
        *out = objectValue(a);
        return true;
    }
    default:
        return refuse(s, "a literal the oracle does not model");
    }
}

// Reads a variable: pseudo-variables, temporaries outward, instance variables, then class names.
bool readVariable(S& s, const IbNode* n, Frame* f, Dv* out) {
    const std::string& name = n->name;
    // As a value super is just self; the different lookup is arranged in evalMessage.
    if (name == "self" || name == "super") { *out = f->home->self; return true; }
    if (name == "nil") { *out = nilValue(); return true; }
    if (name == "true") { *out = boolValue(true); return true; }
    if (name == "false") { *out = boolValue(false); return true; }
    if (Dv* v = findVariable(f, name)) { *out = *v; return true; }
    if (Dv* v = findField(s, f, name)) { *out = *v; return true; }
    // Tried last, so a variable with the same name as a class hides the class. Both kernel and
    // generated classes are in this table.
    if (s.superOf.count(name)) {
        out->kind = Dk::klass;
        out->name = intern(s, name);
        return true;
    }
    return refuse(s, "an unknown variable " + name);
}

// Tells a send node whose receiver is super.
bool isSuperReceiver(const IbNode* r) {
    return r->kind == IbNodeKind::variable && (r->name == "super" || (r->name.empty() && r->lit.intValue == 1));
}

// Evaluates one message of a send or cascade part to the given receiver.
bool evalMessage(S& s, const IbNode* n, const Dv& recv, Frame* f, Dv* out) {
    std::vector<Dv> args;
    // Child 0 is the receiver, which the caller has already evaluated; evaluating it again here
    // would repeat its side effects. The arguments are evaluated from left to right.
    for (size_t i = 1; i < n->children.size(); i++) {
        Dv a;
        if (!eval(s, n->children[i], f, &a)) return false;
        args.push_back(a);
    }
    const std::string* from = nullptr;
    std::string start;
    if (isSuperReceiver(n->children[0])) {
        // The start is above the class that holds the running method, not above the receiver's
        // class. Otherwise an inherited method with a super send could find itself again and
        // recurse. A class-side method has a name ending in " class" here, so its lookup stays on
        // the class side.
        start = superclassOf(s, *f->home->methodClass);
        from = &start;
    }
    return send(s, recv, n->name, args, from, out);
}

bool eval(S& s, const IbNode* n, Frame* f, Dv* out) {
    if (++s.steps > stepLimit) return refuse(s, "too many steps");
    switch (n->kind) {
    case IbNodeKind::literal:
        return literalValue(s, n->lit, out);
    case IbNodeKind::variable:
        return readVariable(s, n, f, out);
    case IbNodeKind::assign: {
        Dv v;
        if (!eval(s, n->children[0], f, &v)) return false;
        // The slot is looked up after the value is computed, temporaries before fields as in
        // readVariable. The assignment itself answers the assigned value.
        Dv* slot = findVariable(f, n->name);
        if (!slot) slot = findField(s, f, n->name);
        if (!slot) return refuse(s, "an assignment to an unknown variable " + n->name);
        *slot = v;
        *out = v;
        return true;
    }
    case IbNodeKind::send: {
        Dv recv;
        if (!eval(s, n->children[0], f, &recv)) return false;
        return evalMessage(s, n, recv, f, out);
    }
    case IbNodeKind::cascade: {
        Dv recv;
        if (!eval(s, n->children[0], f, &recv)) return false;
        // The receiver is evaluated once and gets all the messages; each answer overwrites out, so
        // the last one is the cascade's answer.
        for (size_t i = 1; i < n->children.size(); i++)
            if (!evalMessage(s, n->children[i], recv, f, out)) return false;
        return true;
    }
    case IbNodeKind::block: {
        DvObject* b = newObject(s, Ok::block);
        b->block = n;
        // Captures the frame itself, not a copy, so assignments made inside the block are seen by
        // the method and the other way round.
        b->env = f;
        *out = objectValue(b);
        return true;
    }
    case IbNodeKind::brace: {
        DvObject* a = newObject(s, Ok::array);
        for (const IbNode* e : n->children) {
            Dv v;
            if (!eval(s, e, f, &v)) return false;
            a->slots.push_back(v);
        }
        *out = objectValue(a);
        return true;
    }
    case IbNodeKind::ret: {
        Dv v;
        if (!eval(s, n->children[0], f, &v)) return false;
        // Checked after the value is computed, because evaluating it can itself run code and its
        // side effects come first.
        if (!f->home->alive) return refuse(s, "a return to a method that has returned");
        s.unwind = Unwind::ret;
        s.target = f->home;
        s.value = v;
        // False here is not a failure: it makes the callers stop until activate finds that the
        // target is its own.
        return false;
    }
    }
    return refuse(s, "an unknown node");
}

// Evaluates a block argument that must take n arguments.
bool valueOf(S& s, const Dv& blk, const std::vector<Dv>& args, Dv* out) {
    if (!isBlock(blk)) return refuse(s, "a block expected");
    return callBlock(s, blk.o, args, out);
}

// Evaluates a block that must answer a Boolean.
bool testOf(S& s, const Dv& blk, bool* result) {
    Dv v;
    if (!valueOf(s, blk, {}, &v)) return false;
    if (v.kind != Dk::boolean) return refuse(s, "a non-Boolean condition");
    *result = v.b;
    return true;
}

// Floored quotient and remainder, as the kernel's // and \\ answer them.
int64_t flooredQuotient(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so an inexact quotient with operands of different signs
    // is lowered by one: -7 // 2 goes from -3 to -4. The divisor must not be 0, which
    // integerMessage checks.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
int64_t flooredRemainder(int64_t a, int64_t b) {
    int64_t r = a % b;
    // Gives the remainder the divisor's sign: for -7 and 2, C++ answers -1 and adding 2 gives 1,
    // which fits the floored quotient since -4 * 2 + 1 = -7.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The messages integers understand in generated methods.
bool integerMessage(S& s, int64_t r, const std::string& sel, std::vector<Dv>& a, Dv* out, bool* handled) {
    *handled = true;
    if (sel == "abs") return answerInt(s, r < 0 ? -r : r, out);
    if (sel == "negated") return answerInt(s, -r, out);
    if (sel == "even") { *out = boolValue((r & 1) == 0); return true; }
    if (sel == "odd") { *out = boolValue((r & 1) != 0); return true; }
    if (sel == "timesRepeat:") {
        // A receiver of 0 or less runs the block no times. The answer is the receiver.
        for (int64_t k = 1; k <= r; k++) {
            Dv ignored;
            if (!valueOf(s, a[0], {}, &ignored)) return false;
        }
        *out = intValue(r);
        return true;
    }
    if (sel == "to:do:" || sel == "to:by:do:") {
        bool by = sel == "to:by:do:";
        if (a[0].kind != Dk::integer || (by && a[1].kind != Dk::integer)) return refuse(s, "a loop bound not an integer");
        int64_t step = by ? a[1].i : 1;
        if (step == 0) return refuse(s, "a loop step of 0");
        // The step argument shifts the block from position 1 to position 2.
        const Dv& body = a[by ? 2 : 1];
        // The limit is inclusive and the sign of the step chooses the comparison: 1 to: 10 by: 4
        // visits 1, 5 and 9, and 5 to: 1 by: -2 visits 5, 3 and 1.
        for (int64_t k = r; step > 0 ? k <= a[0].i : k >= a[0].i; k += step) {
            Dv ignored;
            if (!valueOf(s, body, {intValue(k)}, &ignored)) return false;
        }
        *out = nilValue();
        return true;
    }
    if (sel == "between:and:") {
        if (a[0].kind != Dk::integer || a[1].kind != Dk::integer) return refuse(s, "between:and: of a non-integer");
        *out = boolValue(r >= a[0].i && r <= a[1].i);
        return true;
    }
    if (a.size() != 1) {
        *handled = false;
        return true;
    }
    // Comparing with a non-integer is a legal question answered by false or true, so it comes
    // before the check that refuses such arguments for arithmetic.
    if (sel == "=" || sel == "~=") {
        bool same = a[0].kind == Dk::integer && a[0].i == r;
        *out = boolValue(sel == "=" ? same : !same);
        return true;
    }
    static const char* const binaries[] = {"+", "-", "*", "//", "\\\\", "quo:", "rem:", "bitAnd:", "bitOr:",
                                           "bitXor:", "bitShift:", "<", ">", "<=", ">=", "max:", "min:"};
    // An unknown selector must be passed back before its argument is judged, so that builtin
    // reports it as not understood and not as bad arithmetic.
    bool known = false;
    for (const char* b : binaries) known = known || sel == b;
    if (!known) {
        *handled = false;
        return true;
    }
    if (a[0].kind != Dk::integer) return refuse(s, "integer arithmetic with a non-integer");
    int64_t x = a[0].i, v = 0;
    if (sel == "+") return answerInt(s, r + x, out);
    if (sel == "-") return answerInt(s, r - x, out);
    if (sel == "*") {
        // The product may not fit in 64 bits, so overflow has to be caught before answerInt can
        // compare it with the bound.
        if (__builtin_mul_overflow(r, x, &v)) return refuse(s, "an integer beyond the modest range");
        return answerInt(s, v, out);
    }
    if (sel == "//" || sel == "\\\\" || sel == "quo:" || sel == "rem:") {
        if (x == 0) return refuse(s, "a division by zero");
        if (sel == "//") return answerInt(s, flooredQuotient(r, x), out);
        if (sel == "\\\\") return answerInt(s, flooredRemainder(r, x), out);
        if (sel == "quo:") return answerInt(s, r / x, out);
        return answerInt(s, r % x, out);
    }
    if (sel == "bitAnd:") return answerInt(s, r & x, out);
    if (sel == "bitOr:") return answerInt(s, r | x, out);
    if (sel == "bitXor:") return answerInt(s, r ^ x, out);
    if (sel == "bitShift:") {
        if (x > 64 || x < -64) return refuse(s, "a shift beyond the modest range");
        // A zero or negative count shifts right and keeps the sign, so -5 bitShift: -1 is -3. From
        // -63 on just the sign is left, and answering it directly avoids a shift by 64, which C++
        // leaves undefined.
        if (x <= 0) return answerInt(s, x <= -63 ? (r < 0 ? -1 : 0) : (r >> -x), out);
        // Zero stays zero however far it is shifted left, so it must not reach the range refusal
        // below.
        if (r == 0) return answerInt(s, 0, out);
        // The left shift is done as a multiplication so that overflow is detected: 3 bitShift: 4
        // is 3 * 16 = 48.
        if (x >= 62 || __builtin_mul_overflow(r, int64_t(1) << x, &v)) return refuse(s, "an integer beyond the modest range");
        return answerInt(s, v, out);
    }
    if (sel == "<") { *out = boolValue(r < x); return true; }
    if (sel == ">") { *out = boolValue(r > x); return true; }
    if (sel == "<=") { *out = boolValue(r <= x); return true; }
    if (sel == ">=") { *out = boolValue(r >= x); return true; }
    // The result is one of the two operands, so it needs no range check.
    if (sel == "max:") { *out = intValue(r > x ? r : x); return true; }
    *out = intValue(r < x ? r : x);
    return true;
}

// The messages true and false understand.
bool booleanMessage(S& s, bool r, const std::string& sel, std::vector<Dv>& a, Dv* out, bool* handled) {
    *handled = true;
    // Only the chosen block is evaluated. When there is none, the comma expression stores the
    // answer and yields true as the success result.
    if (sel == "ifTrue:") return r ? valueOf(s, a[0], {}, out) : (*out = nilValue(), true);
    if (sel == "ifFalse:") return !r ? valueOf(s, a[0], {}, out) : (*out = nilValue(), true);
    if (sel == "ifTrue:ifFalse:") return valueOf(s, a[r ? 0 : 1], {}, out);
    if (sel == "ifFalse:ifTrue:") return valueOf(s, a[r ? 1 : 0], {}, out);
    // When the receiver decides the outcome, the argument block is not run; otherwise the block's
    // answer is passed on as it is, without a check that it is a Boolean.
    if (sel == "and:") return r ? valueOf(s, a[0], {}, out) : (*out = boolValue(false), true);
    if (sel == "or:") return r ? (*out = boolValue(true), true) : valueOf(s, a[0], {}, out);
    if (sel == "not") { *out = boolValue(!r); return true; }
    // These take a value, not a block, so the argument has already been evaluated whatever the
    // receiver is.
    if (sel == "&" || sel == "|" || sel == "xor:") {
        if (a[0].kind != Dk::boolean) return refuse(s, "a Boolean operation with a non-Boolean");
        bool x = a[0].b;
        *out = boolValue(sel == "&" ? (r && x) : sel == "|" ? (r || x) : (r != x));
        return true;
    }
    *handled = false;
    return true;
}

// The messages block closures understand.
bool blockMessage(S& s, const Dv& r, const std::string& sel, std::vector<Dv>& a, Dv* out, bool* handled) {
    *handled = true;
    if (sel == "value" || sel == "value:" || sel == "value:value:" || sel == "value:value:value:")
        return valueOf(s, r, a, out);
    if (sel == "valueWithArguments:") {
        if (a[0].kind != Dk::object || a[0].o->kind != Ok::array) return refuse(s, "valueWithArguments: of a non-Array");
        return valueOf(s, r, a[0].o->slots, out);
    }
    if (sel == "ensure:" || sel == "ifCurtailed:") {
        // The argument runs after the receiver, and also while a return leaves the receiver early
        // (only then for ifCurtailed:); the return then goes on.
        Dv result;
        bool ok = valueOf(s, r, {}, &result);
        // A refusal ends the run, so the argument block is not run for it.
        if (!ok && s.unwind != Unwind::ret) return false;
        if (ok && sel == "ifCurtailed:") {
            *out = result;
            return true;
        }
        // A method called from the argument block may use ^ itself and overwrite these fields, so
        // the pending return is saved first and put back afterwards.
        Unwind unwind = s.unwind;
        Activation* target = s.target;
        Dv value = s.value;
        s.unwind = Unwind::none;
        Dv ignored;
        // If the argument block leaves by its own ^, that return replaces the pending one.
        if (!valueOf(s, a[0], {}, &ignored)) return false;
        if (!ok) {
            s.unwind = unwind;
            s.target = target;
            s.value = value;
            return false;
        }
        *out = result;
        return true;
    }
    if (sel == "numArgs") { *out = intValue((int64_t)r.o->block->params.size()); return true; }
    if (sel == "whileTrue:" || sel == "whileFalse:" || sel == "whileTrue" || sel == "whileFalse") {
        // The first nine letters tell the True forms from the False forms, with or without an
        // argument.
        bool want = sel.compare(0, 9, "whileTrue") == 0;
        for (;;) {
            bool c;
            if (!testOf(s, r, &c)) return false;
            if (c != want) break;
            Dv ignored;
            // The unary forms have no body argument; all their work is done in the receiver block,
            // which is evaluated again on each pass.
            if (!a.empty() && !valueOf(s, a[0], {}, &ignored)) return false;
        }
        *out = nilValue();
        return true;
    }
    *handled = false;
    return true;
}

// The messages Arrays and ByteArrays understand.
bool indexedMessage(S& s, DvObject* o, const std::string& sel, std::vector<Dv>& a, Dv* out, bool* handled) {
    *handled = true;
    size_t size = o->kind == Ok::bytes ? o->bytes.size() : o->slots.size();
    if (sel == "size") { *out = intValue((int64_t)size); return true; }
    if (sel == "," && o->kind == Ok::array) {
        // The kernel's concatenation: a new Array of the receiver's elements, then the argument's.
        if (a[0].kind != Dk::object || (a[0].o->kind != Ok::array && a[0].o->kind != Ok::bytes))
            return refuse(s, "a concatenation with no collection");
        // Neither operand is changed, and elements that are objects are shared with the new Array,
        // not copied.
        DvObject* r = newObject(s, Ok::array);
        r->slots = o->slots;
        if (a[0].o->kind == Ok::array) r->slots.insert(r->slots.end(), a[0].o->slots.begin(), a[0].o->slots.end());
        else
            for (uint8_t byte : a[0].o->bytes) r->slots.push_back(intValue(byte));
        *out = objectValue(r);
        return true;
    }
    if (sel != "at:" && sel != "at:put:") {
        *handled = false;
        return true;
    }
    // Indices run from 1 to size, so an empty collection refuses every index.
    if (a[0].kind != Dk::integer || a[0].i < 1 || a[0].i > (int64_t)size) return refuse(s, "an index out of range");
    size_t k = (size_t)a[0].i - 1;
    if (sel == "at:") {
        *out = o->kind == Ok::bytes ? intValue(o->bytes[k]) : o->slots[k];
        return true;
    }
    if (o->kind == Ok::bytes) {
        if (a[1].kind != Dk::integer || a[1].i < 0 || a[1].i > 255) return refuse(s, "a ByteArray element out of range");
        o->bytes[k] = (uint8_t)a[1].i;
    } else {
        o->slots[k] = a[1];
    }
    *out = a[1];
    return true;
}

// The messages classes understand: instance creation.
bool classMessage(S& s, const Dv& r, const std::string& sel, std::vector<Dv>& a, Dv* out, bool* handled) {
    *handled = true;
    const std::string& name = *r.name;
    if ((name == "Array" || name == "ByteArray") && (sel == "new" || sel == "new:")) {
        int64_t n = 0;
        if (sel == "new:") {
            // The upper limit keeps a generated size from allocating without bound.
            if (a[0].kind != Dk::integer || a[0].i < 0 || a[0].i > 100000) return refuse(s, "a bad size");
            n = a[0].i;
        }
        DvObject* o = newObject(s, name == "Array" ? Ok::array : Ok::bytes);
        // New elements are nil in an Array and 0 in a ByteArray.
        if (name == "Array") o->slots.resize((size_t)n);
        else o->bytes.resize((size_t)n);
        *out = objectValue(o);
        return true;
    }
    auto fields = s.fieldsOf.find(name);
    // The fields table holds generated classes only, so new sent to another kernel class falls
    // through and is reported as not understood.
    if (sel == "new" && fields != s.fieldsOf.end()) {
        DvObject* o = newObject(s, Ok::instance);
        o->cls = intern(s, name);
        o->slots.resize(fields->second.size());
        std::vector<Dv> none;
        // Goes through the full lookup, so a generated initialize is run. Its answer becomes the
        // answer of new; when no class defines one, builtin answers the new object itself.
        return send(s, objectValue(o), "initialize", none, nullptr, out);
    }
    *handled = false;
    return true;
}

// What the kernel answers for a message no generated method implements.
bool builtin(S& s, const Dv& r, const std::string& sel, std::vector<Dv>& a, Dv* out) {
    // Once this holds, the handlers below can index the arguments their selector implies without
    // checking the count again.
    if (a.size() != selectorArgs(sel)) return refuse(s, "a send with the wrong number of arguments");
    bool same = false;
    if (sel == "==" || sel == "~~") {
        if (!identical(s, r, a[0], &same)) return false;
        *out = boolValue(sel == "==" ? same : !same);
        return true;
    }
    if (sel == "isNil" || sel == "notNil") {
        *out = boolValue((r.kind == Dk::nil) == (sel == "isNil"));
        return true;
    }
    if (sel == "yourself" || sel == "initialize") { *out = r; return true; }
    if (sel == "ifNil:" || sel == "ifNotNil:" || sel == "ifNil:ifNotNil:" || sel == "ifNotNil:ifNil:") {
        bool nilFirst = sel.compare(0, 6, "ifNil:") == 0;
        // Maps keyword order to roles: in ifNil:ifNotNil: the nil block is argument 0 and the
        // other argument 1, and in ifNotNil:ifNil: they are swapped. A null pointer marks a branch
        // the selector lacks, for which the receiver is the answer.
        const Dv* nilBlock = sel == "ifNotNil:" ? nullptr : &a[nilFirst ? 0 : 1];
        const Dv* notNilBlock = sel == "ifNil:" ? nullptr : &a[nilFirst ? (a.size() - 1) : 0];
        if (r.kind == Dk::nil) {
            if (!nilBlock) { *out = nilValue(); return true; }
            return valueOf(s, *nilBlock, {}, out);
        }
        if (!notNilBlock) { *out = r; return true; }
        if (!isBlock(*notNilBlock)) return refuse(s, "a block expected");
        // The not-nil block may ignore the receiver by taking no parameter, so the call follows
        // its parameter count.
        if (notNilBlock->o->block->params.empty()) return valueOf(s, *notNilBlock, {}, out);
        return valueOf(s, *notNilBlock, {r}, out);
    }
    if (sel.compare(0, 8, "perform:") == 0) {
        if (a[0].kind != Dk::symbol) return refuse(s, "perform: of a non-Symbol");
        std::vector<Dv> args;
        if (sel == "perform:withArguments:") {
            if (a[1].kind != Dk::object || a[1].o->kind != Ok::array) return refuse(s, "perform: with a non-Array");
            args = a[1].o->slots;
        } else {
            // The arguments after the selector are passed on: perform: #at:put: with: 1 with: 2
            // sends at:put: with 1 and 2.
            args.assign(a.begin() + 1, a.end());
        }
        if (args.size() != selectorArgs(*a[0].name)) return refuse(s, "perform: with the wrong number of arguments");
        // Starts a normal lookup at the receiver's class, so a performed selector reaches
        // generated methods as well as the built-in ones.
        return send(s, r, *a[0].name, args, nullptr, out);
    }
    bool handled = false;
    bool ok = true;
    switch (r.kind) {
    case Dk::integer: ok = integerMessage(s, r.i, sel, a, out, &handled); break;
    case Dk::boolean: ok = booleanMessage(s, r.b, sel, a, out, &handled); break;
    case Dk::klass: ok = classMessage(s, r, sel, a, out, &handled); break;
    case Dk::object:
        if (r.o->kind == Ok::block) ok = blockMessage(s, r, sel, a, out, &handled);
        else if (r.o->kind != Ok::instance) ok = indexedMessage(s, r.o, sel, a, out, &handled);
        break;
    default: break;
    }
    // A handler that fails has already set the unwinding, while one that does not know the
    // selector answers true with handled false. Only the second case may go on to the fallbacks
    // below.
    if (!ok || handled) return ok;
    // Reached by receivers whose handler left equality open; they compare by identity. Integers
    // were compared by value above.
    if (sel == "=" || sel == "~=") {
        if (!identical(s, r, a[0], &same)) return false;
        *out = boolValue(sel == "=" ? same : !same);
        return true;
    }
    return refuse(s, classOf(r) + " does not understand " + sel);
}

// Sends a message: the generated methods along the class chain first, then the kernel's.
bool send(S& s, const Dv& recv, const std::string& sel, std::vector<Dv>& args, const std::string* from, Dv* out) {
    // Generated methods take precedence over all built-in behaviour, even for selectors such as ==
    // or isNil. The walk ends at the empty name above Object.
    for (std::string c = from ? *from : classOf(recv); !c.empty(); c = superclassOf(s, c)) {
        auto it = s.methods.find(c + ">>" + sel);
        // Passes on the class where the method was found, since a super send inside it must start
        // above that class.
        if (it != s.methods.end()) return invoke(s, it->second, intern(s, c), recv, args, out);
    }
    return builtin(s, recv, sel, args, out);
}

// The kernel's classes that generated code meets, with their superclasses.
const char* const kernelClasses[][2] = {
    {"Object", ""}, {"UndefinedObject", "Object"}, {"Boolean", "Object"}, {"True", "Boolean"},
    {"False", "Boolean"}, {"Magnitude", "Object"}, {"Number", "Magnitude"}, {"Integer", "Number"},
    {"SmallInteger", "Integer"}, {"LargePositiveInteger", "Integer"},
    {"LargeNegativeInteger", "LargePositiveInteger"}, {"Collection", "Object"},
    {"SequenceableCollection", "Collection"}, {"ArrayedCollection", "SequenceableCollection"},
    {"Array", "ArrayedCollection"}, {"ByteArray", "ArrayedCollection"}, {"String", "ArrayedCollection"},
    {"Symbol", "String"}, {"BlockClosure", "Object"}, {"Behavior", "Object"},
    {"ClassDescription", "Behavior"}, {"Class", "ClassDescription"}};

}  // namespace

// Builds the class table and parses every method.
bool diffOracleLoad(DiffOracle& oracle, const DiffProgram& program, std::string* error) {
    S& s = *oracle.state;
    for (const auto& k : kernelClasses) s.superOf[k[0]] = k[1];
    for (const DiffClass& c : program.classes) {
        s.superOf[c.name] = c.superName;
        std::vector<std::string> fields;
        // Works from fields already recorded, so a generated superclass must come before its
        // subclasses in the program.
        auto inherited = s.fieldsOf.find(c.superName);
        if (inherited != s.fieldsOf.end()) fields = inherited->second;
        fields.insert(fields.end(), c.instVars.begin(), c.instVars.end());
        s.fieldsOf[c.name] = fields;
    }
    for (const DiffMethod& m : program.methods) {
        auto node = std::make_unique<IbMethodNode>();
        if (!ibParseMethod(m.source, m.className, 1, 1, node.get(), error)) return false;
        // The key uses the selector the parser read, for example "Foo class>>bar" for a class-side
        // method. The plain pointer stays valid when the unique_ptr is moved into parsed, as the
        // node itself does not move.
        s.methods[m.className + (m.classSide ? " class" : "") + ">>" + node->selector] = node.get();
        s.parsed.push_back(std::move(node));
    }
    return true;
}

// Runs one class-side unary method on fresh objects and answers its integer answer or refusal.
DiffAnswer diffOracleRun(DiffOracle& oracle, const std::string& className, const std::string& selector) {
    S& s = *oracle.state;
    // Only per-run state is reset; the class tables, parsed methods and interned names stay, so
    // one loaded oracle can run many test methods independently of each other.
    s.objects.clear();
    s.frames.clear();
    s.activations.clear();
    s.steps = 0;
    s.depth = 0;
    s.unwind = Unwind::none;
    s.refusal.clear();
    s.running.clear();
    DiffAnswer answer;
    Dv recv;
    // A class as receiver makes classOf add " class", so the lookup starts among the class-side
    // methods.
    recv.kind = Dk::klass;
    recv.name = intern(s, className);
    std::vector<Dv> none;
    Dv v;
    if (!send(s, recv, selector, none, nullptr, &v)) {
        answer.refusal = s.unwind == Unwind::refuse ? s.refusal : "a return that found no home";
        answer.where = s.where;
        return answer;
    }
    // The checks compare integers, so any other answer is reported as a refusal, even though the
    // method itself ran to its end.
    if (v.kind != Dk::integer) {
        answer.refusal = "an answer that is not an integer";
        return answer;
    }
    answer.answered = true;
    answer.value = v.i;
    return answer;
}
