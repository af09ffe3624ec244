// ibKernelRunTest.cpp: runs compiled kernel code by a small bytecode evaluator over the model, to test the compiler and kernel together.
#include <gtest/gtest.h>

#include "imagebuilder/ibFileIn.h"

#include <cstring>
#include <map>
#include <memory>

namespace {

// Outcome of running a method: its value, a pending non-local return, or the program's end.
struct Outcome {
    // Read the fields in order of precedence: a non-empty fault, then exited, then a homeId of 0
    // or more. value is the result of an ordinary return when none of these is set, and the value
    // being carried when homeId is.
    IbOop value = ibNone;
    // -1 means no non-local return is under way; activation ids start at 1.
    int homeId = -1;       // frame a non-local return is heading for
    bool exited = false;
    int status = 0;
    std::string fault;     // a fault of the evaluated code or of the evaluator
};

// One activation: method, receiver, temporaries and stack.
struct Activation {
    // Closures store this number as their link to the activation that made them, so a ^ inside a
    // block can look its home up in Evaluator::live.
    int id = 0;
    IbOop method = ibNone;
    IbOop receiver = ibNone;
    std::vector<uint8_t> code;
    // Index 0 here is slot 3 of the CompiledMethod.
    std::vector<IbOop> lits;
    // The arguments come first, then the temporaries, in one numbering that the bytecodes use.
    std::vector<IbOop> temps;
    std::vector<IbOop> stack;
    bool alive = true;
};

// The evaluator's state.
struct Evaluator {
    int nextId = 1;
    // Activations that have not returned yet, by id. The pointers lead to local variables of
    // activate, so an entry must be gone before its activate call returns.
    std::map<int, Activation*> live;
    int depth = 0;
    // Counts bytecodes over the whole run, across activations, so that endless loops end in a
    // fault.
    long steps = 0;
};

// Shared by the functions below and replaced by run before each expression.
Evaluator gEval;

Outcome fault(const std::string& text) {
    Outcome o;
    o.fault = text;
    return o;
}

Outcome value(IbOop v) {
    Outcome o;
    o.value = v;
    return o;
}

IbOop boolOop(bool b) { return b ? ibTrue() : ibFalse(); }

// The low 8 bits of a class format count its named instance variables. They occupy the first slots
// of an instance, so indexed access has to add this number.
int namedCount(IbOop obj) { return (int)(ibClassFormat(ibClassOf(obj)) & 0xFF); }

// Reads the bytecodes, literals and counts from a CompiledMethod object, as the engine does.
void decode(IbOop method, Activation& a, int* numArgs, int* numTemps) {
    // Slot 0 tells how the code is stored: a SmallInteger has short code packed into its own bits,
    // anything else is a byte object. Slots 1 and 2 are passed over, and literals begin at slot 3.
    IbOop header = ibSlotAt(method, 0);
    uint32_t n = ibSlotCount(method);
    for (uint32_t i = 3; i < n; i++) a.lits.push_back(ibSlotAt(method, i));
    if (ibIsSmallInt(header)) {
        uint32_t w = header;
        // The top three bytes of the word are code. The low byte holds the counts: 0x14, leaving
        // the two tag bits aside, means one argument (bits 4 and 5) and one temporary (bits 2 and
        // 3).
        a.code = {(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8)};
        // A SmallInteger as the last literal continues the packed code with three more bytes. It
        // is taken off the literals because it is code, and afterwards trailing bytes of 64, which
        // do nothing when run, are cut off as padding.
        if (!a.lits.empty() && ibIsSmallInt(a.lits.back())) {
            uint32_t e = a.lits.back();
            a.code.push_back((uint8_t)(e >> 24));
            a.code.push_back((uint8_t)(e >> 16));
            a.code.push_back((uint8_t)(e >> 8));
            a.lits.pop_back();
        }
        while (!a.code.empty() && a.code.back() == 64) a.code.pop_back();
        *numTemps = (int)((w >> 2) & 3);
        *numArgs = (int)((w >> 4) & 3);
        return;
    }
    std::vector<uint8_t>& b = ibBytesOf(header);
    // With the top bit set the header is four bytes long, with the counts in bytes 1 and 2.
    // Otherwise one byte holds both counts, at most 3 each: 0x09 means two arguments and one
    // temporary.
    if (b[0] & 0x80) {
        *numArgs = b[1];
        *numTemps = b[2];
        a.code.assign(b.begin() + 4, b.end());
    } else {
        *numArgs = (b[0] >> 2) & 3;
        *numTemps = b[0] & 3;
        a.code.assign(b.begin() + 1, b.end());
    }
}

// Declared early because the functions call each other in a circle: activate runs primitives and
// sends, primitives evaluate blocks and perform selectors, and send activates the method it finds.
Outcome send(IbOop rcv, IbOop selector, const std::vector<IbOop>& args, IbOop startClass);
Outcome activate(IbOop method, IbOop rcv, const std::vector<IbOop>& args);

bool small(IbOop o) { return ibIsSmallInt(o); }
int32_t sv(IbOop o) { return ibSmallIntValue(o); }
// Arithmetic is done in 64 bits and tested here before it is narrowed to 32, so an overflow is
// seen instead of wrapped.
bool fits(int64_t v) { return v >= ibSmallIntMin && v <= ibSmallIntMax; }

// Reads a SmallInteger or a LargeInteger of at most 7 magnitude bytes as an int64_t.
bool integerValue(IbOop o, int64_t* v) {
    if (small(o)) {
        *v = sv(o);
        return true;
    }
    if (!ibIsObject(o)) return false;
    IbOop cls = ibClassOf(o);
    bool neg = cls == ibFindClass("LargeNegativeInteger");
    if (!neg && cls != ibFindClass("LargePositiveInteger")) return false;
    const std::vector<uint8_t>& b = ibBytesOf(o);
    uint64_t m = 0;
    // The magnitude is stored with its least significant byte first, so the loop goes from the
    // last byte to the first: bytes 0, 1 give 1, then 256.
    for (size_t i = b.size(); i-- > 0;) {
        // If anything is set above bit 47, another byte would push the value past 56 bits.
        // Stopping here also leaves room for the sign in an int64_t.
        if (m >> 48) return false;
        m = (m << 8) | b[i];
    }
    *v = neg ? -(int64_t)m : (int64_t)m;
    return true;
}

// Reads a number for the float primitives: SmallIntegers and the classes in accepted.
bool floatValue(IbOop o, bool takeFloat, bool takeDouble, double* v) {
    if (small(o)) {
        *v = sv(o);
        return true;
    }
    if (!ibIsObject(o)) return false;
    IbOop cls = ibClassOf(o);
    const std::vector<uint8_t>& b = ibBytesOf(o);
    if (takeFloat && cls == ibFindClass("Float") && b.size() == 4) {
        float f;
        // The bytes are copied rather than read through a cast pointer, which would break the
        // alignment and aliasing rules.
        std::memcpy(&f, b.data(), 4);
        *v = f;
        return true;
    }
    if (takeDouble && cls == ibFindClass("Double") && b.size() == 8) {
        std::memcpy(v, b.data(), 8);
        return true;
    }
    return false;
}

// Runs a primitive; answers false when it fails (the method body then runs).
bool primitive(int prim, IbOop rcv, const std::vector<IbOop>& args, Outcome* out) {
    IbOop a = args.empty() ? ibNone : args[0];
    // Writes the result and answers true, so "condition && ok(...)" reads as: fail when the
    // condition is false, leaving *out untouched.
    auto ok = [&](IbOop v) {
        *out = value(v);
        return true;
    };
    if (prim >= 21 && prim <= 33) {
        // the LargeInteger family on values that fit 56 bits: enough for the tests here
        int64_t x, y;
        if (!integerValue(rcv, &x) || !integerValue(a, &y)) return false;
        // Operands lie below 2^56 in magnitude, so their sum or difference cannot overflow 64
        // bits. Results beyond 2^55 make the primitive fail.
        auto big = [](int64_t v) { return v > ((int64_t)1 << 55) || v < -((int64_t)1 << 55); };
        switch (prim) {
        case 21: return !big(x + y) && ok(ibInteger(x + y));
        case 22: return !big(x - y) && ok(ibInteger(x - y));
        case 23: return ok(boolOop(x < y));
        case 24: return ok(boolOop(x > y));
        case 25: return ok(boolOop(x <= y));
        case 26: return ok(boolOop(x >= y));
        case 27: return ok(boolOop(x == y));
        case 28: return ok(boolOop(x != y));
        case 29: return x != 0 && y != 0 && (big(x) || big(y) || big(x * y) || (x * y) / y != x) ? false : ok(ibInteger(x * y));
        // Only exact division succeeds: 6 by 3 answers 2, while 7 by 2 fails and leaves the answer
        // to the method body.
        case 30: return y != 0 && x % y == 0 && ok(ibInteger(x / y));
        // This case and the next need operands of the same sign. There the truncating C++
        // operators agree with rounding down; for -7 and 2 they would not, so the primitive fails.
        case 31: return y != 0 && (x < 0) == (y < 0) && ok(ibInteger(x % y));
        case 32: return y != 0 && (x < 0) == (y < 0) && ok(ibInteger(x / y));
        case 33: return y != 0 && ok(ibInteger(x / y));
        }
    }
    if (prim >= 1 && prim <= 18 && prim != 18) {
        // Another class of operand makes the primitive fail, and the method body can then go on in
        // a more general kind of number.
        if (!small(rcv) || !small(a)) return false;
        int64_t x = sv(rcv), y = sv(a);
        switch (prim) {
        // 536870911 + 1 does not fit and fails here; a test below expects the sum to come out as a
        // LargePositiveInteger.
        case 1: return fits(x + y) && ok(ibSmallInt((int32_t)(x + y)));
        case 2: return fits(x - y) && ok(ibSmallInt((int32_t)(x - y)));
        case 3: return ok(boolOop(x < y));
        case 4: return ok(boolOop(x > y));
        case 5: return ok(boolOop(x <= y));
        case 6: return ok(boolOop(x >= y));
        case 7: return ok(boolOop(x == y));
        case 8: return ok(boolOop(x != y));
        case 9: return fits(x * y) && ok(ibSmallInt((int32_t)(x * y)));
        case 10: return y != 0 && x % y == 0 && fits(x / y) && ok(ibSmallInt((int32_t)(x / y)));
        // The remainder takes the sign of the divisor, whereas C++ % follows the dividend: -7 % 2
        // is -1, and adding 2 gives 1.
        case 11: {
            if (y == 0) return false;
            int64_t m = x % y;
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return ok(ibSmallInt((int32_t)m));
        }
        // The quotient is rounded down: -7 / 2 truncates to -3 in C++, and since there is a
        // remainder and the signs differ it becomes -4. Case 13 keeps the truncated -3.
        case 12: {
            if (y == 0) return false;
            int64_t q = x / y;
            if ((x % y != 0) && ((x < 0) != (y < 0))) q--;
            return fits(q) && ok(ibSmallInt((int32_t)q));
        }
        case 13: return y != 0 && fits(x / y) && ok(ibSmallInt((int32_t)(x / y)));
        case 14: return ok(ibSmallInt((int32_t)(x & y)));
        case 15: return ok(ibSmallInt((int32_t)(x | y)));
        case 16: return ok(ibSmallInt((int32_t)(x ^ y)));
        case 17: {
            // A negative count shifts to the right and keeps the sign: -5 with count -1 gives -3.
            // Below -40 the answer is the limit, -1 for a negative value and 0 otherwise.
            int64_t r = y >= 0 ? (y > 40 ? (x ? (int64_t)1 << 62 : 0) : x << y) : (y < -40 ? (x < 0 ? -1 : 0) : x >> -y);
            return fits(r) && ok(ibSmallInt((int32_t)r));
        }
        }
        return false;
    }
    // Both families use one numbering of operations: 41 and 561 are op 1, 51 and 571 are op 11.
    if ((prim >= 41 && prim <= 51) || (prim >= 561 && prim <= 571)) {
        bool dbl = prim > 100;
        int op = dbl ? prim - 560 : prim - 40;
        double x, y = 0;
        // The receiver must belong to the family or be a SmallInteger. A Float primitive refuses a
        // Double argument, so 1.5 + 2.5d fails here and is left to the method body, and the tests
        // expect a Double from it.
        if (!floatValue(rcv, !dbl, dbl, &x)) return false;
        // Float primitives take SmallIntegers and Floats, Double ones Floats and Doubles too
        if (op != 11 && !floatValue(a, true, dbl, &y)) return false;
        // Sums are computed in double precision even for Floats and rounded to single precision
        // once, as the result is made.
        auto num = [&](double r) { return ok(dbl ? ibDouble(r) : ibFloat((float)r)); };
        switch (op) {
        case 1: return num(x + y);
        case 2: return num(x - y);
        case 3: return ok(boolOop(x < y));
        case 4: return ok(boolOop(x > y));
        case 5: return ok(boolOop(x <= y));
        case 6: return ok(boolOop(x >= y));
        case 7: return ok(boolOop(x == y));
        case 8: return ok(boolOop(x != y));
        case 9: return num(x * y);
        case 10: return y != 0 && num(x / y);
        case 11: return fits((int64_t)x) && ok(ibSmallInt((int32_t)x));
        }
        return false;
    }
    switch (prim) {
    case 40: return small(rcv) && ok(ibFloat((float)sv(rcv)));
    case 589: return small(rcv) && ok(ibDouble(sv(rcv)));
    case 588: {
        double x;
        return floatValue(rcv, false, true, &x) && ok(ibFloat((float)x));
    }
    // Unlike the three conversions above, this one converts the argument and does not look at the
    // receiver.
    case 560: {
        double x;
        return floatValue(a, true, false, &x) && ok(ibDouble(x));
    }
    case 573: {
        // The unbiased exponent field: -1023 for zero, 1024 for an infinity or a NaN.
        double x;
        uint64_t bits;
        if (!floatValue(rcv, false, true, &x)) return false;
        std::memcpy(&bits, &x, sizeof bits);
        // For 8.0 the field is 1026, so the answer is 3.
        return ok(ibSmallInt(static_cast<int32_t>((bits >> 52) & 0x7FF) - 1023));
    }
    // 60 and 63 read, 61 and 64 store; 63 and 64 exchange Characters with a byte object where 60
    // and 61 exchange numbers. An index out of range fails, and the method body then reports it:
    // #(1 2) at: 5 ends with status 248.
    case 60: case 61: case 63: case 64: {
        if (!ibIsObject(rcv) || !small(a)) return false;
        int i = sv(a);
        if (!ibHasPointers(rcv)) {
            std::vector<uint8_t>& b = ibBytesOf(rcv);
            if (i < 1 || i > (int)b.size()) return false;
            if (prim == 60) return ok(ibSmallInt(b[i - 1]));
            if (prim == 63) return ok(ibChar(b[i - 1]));
            IbOop v = args[1];
            // A byte takes 0 to 255. Anything else fails before the store, so the object is
            // unchanged. A Character's code is its oop shifted right by two.
            if (prim == 61 && (!small(v) || sv(v) < 0 || sv(v) > 255)) return false;
            if (prim == 64 && (!ibIsChar(v) || (v >> 2) > 255)) return false;
            b[i - 1] = (uint8_t)(prim == 61 ? sv(v) : (int)(v >> 2));
            return ok(v);
        }
        if (prim == 63 || prim == 64) return false;
        // Indexes count from 1 and start after the named variables: with two of them, index 1 is
        // slot 2.
        int named = namedCount(rcv);
        if (i < 1 || named + i > (int)ibSlotCount(rcv)) return false;
        if (prim == 60) return ok(ibSlotAt(rcv, (uint32_t)(named + i - 1)));
        ibSlotAtPut(rcv, (uint32_t)(named + i - 1), args[1]);
        return ok(args[1]);
    }
    case 62:
        if (!ibIsObject(rcv)) return false;
        if (!ibHasPointers(rcv)) return ok(ibSmallInt((int32_t)ibBytesOf(rcv).size()));
        return ok(ibSmallInt((int32_t)ibSlotCount(rcv) - namedCount(rcv)));
    // 70 makes instances of classes without indexed slots and 71 of those with them. Each refuses
    // the other's classes, and 71 refuses a negative size too.
    case 70:
        if (ibClassFormat(rcv) & ibFormatIndexable) return false;
        return ok(ibNewInstance(rcv, 0));
    case 71:
        if (!(ibClassFormat(rcv) & ibFormatIndexable) || !small(a) || sv(a) < 0) return false;
        return ok(ibNewInstance(rcv, (uint32_t)sv(a)));
    // Reaches named variables only, counted from 1; index 0 or one past the last fails.
    case 73: case 74: {
        if (!ibIsObject(rcv) || !small(a) || sv(a) < 1 || sv(a) > namedCount(rcv)) return false;
        if (prim == 73) return ok(ibSlotAt(rcv, (uint32_t)sv(a) - 1));
        ibSlotAtPut(rcv, (uint32_t)sv(a) - 1, args[1]);
        return ok(args[1]);
    }
    // The object's index cut to 14 bits, 0 to 16383. Different objects can share a number, so
    // equal answers do not prove identity.
    case 75: return ibIsObject(rcv) && ok(ibSmallInt((int32_t)(ibIndexOf(rcv) & 0x3FFF)));
    case 1061: return ok(ibIsChar(rcv) ? ibSmallInt((int32_t)(rcv >> 2)) : rcv);
    case 109: return ok(boolOop(rcv != a));
    case 110: return ok(boolOop(rcv == a));
    case 111: return ok(ibClassOf(rcv));
    case 113:
        out->exited = true;
        out->status = 0;
        return true;
    // Needs a SmallInteger. Smalltalk exit: nil fails here, and the method body ends the program
    // with 242 instead. The exited flag passes up through the pending sends without being changed.
    case 117:
        if (!small(a)) return false;
        out->exited = true;
        out->status = sv(a);
        return true;
    // Evaluates a closure: 500 takes the arguments in an Array, 501 to 504 take them directly. The
    // closure becomes the receiver of the new activation, so the block's code finds its captured
    // values and its home link there.
    case 500: case 501: case 502: case 503: case 504: {
        std::vector<IbOop> bargs = args;
        if (prim == 500) {
            if (!ibIsObject(a) || ibClassOf(a) != ibFindClass("Array")) return false;
            bargs.clear();
            for (uint32_t i = 0; i < ibSlotCount(a); i++) bargs.push_back(ibSlotAt(a, i));
        }
        IbOop m = ibSlotAt(rcv, 0);
        Activation probe;
        int na = 0, nt = 0;
        // Decoded here just for the argument count. A mismatch fails, so the method body can
        // report the error, which ends with status 245.
        decode(m, probe, &na, &nt);
        if (na != (int)bargs.size()) return false;
        *out = activate(m, rcv, bargs);
        return true;
    }
    // Sends the selector given as first argument. The rest are its arguments, or, for 510, the
    // elements of the Array in second place.
    case 510: case 511: case 512: case 513: {
        std::vector<IbOop> pargs(args.begin() + 1, args.end());
        if (prim == 510) {
            pargs.clear();
            for (uint32_t i = 0; i < ibSlotCount(args[1]); i++) pargs.push_back(ibSlotAt(args[1], i));
        }
        *out = send(rcv, a, pargs, ibNone);
        return true;
    }
    default:
        // A primitive not handled here counts as failed, so the Smalltalk code after it runs in
        // its place.
        return false;
    }
}

// Runs one method or block activation to its return.
Outcome activate(IbOop method, IbOop rcv, const std::vector<IbOop>& args) {
    // A Smalltalk call nests several C++ calls, so runaway recursion has to stop before the C++
    // stack is used up.
    if (++gEval.depth > 2000) return fault("evaluator recursion too deep");
    Activation a;
    a.id = gEval.nextId++;
    a.method = method;
    a.receiver = rcv;
    int numArgs = 0, numTemps = 0;
    decode(method, a, &numArgs, &numTemps);
    // The arguments fill the first places, and resize adds the temporaries as nil.
    a.temps = args;
    a.temps.resize((size_t)(numArgs + numTemps), ibNil());
    // From here on, a return has to go through finish, or live would keep a pointer to a variable
    // that is gone.
    gEval.live[a.id] = &a;
    size_t pc = 0;
    Outcome result;
    // Takes the activation off live and undoes the depth count. When the outcome is heading for
    // this very activation, clearing homeId turns it into an ordinary result, which the caller
    // pushes like any other.
    auto finish = [&](const Outcome& o) {
        a.alive = false;
        gEval.live.erase(a.id);
        gEval.depth--;
        Outcome r = o;
        if (r.homeId == a.id) r.homeId = -1;  // a non-local return home arrives here
        return r;
    };
    // A method with a primitive starts with 254 and the number in two bytes, high byte first: 1,
    // 244 is 500. Success skips the body.
    if (!a.code.empty() && a.code[0] == 254) {
        int prim = (a.code[1] << 8) | a.code[2];
        Outcome po;
        if (primitive(prim, rcv, args, &po)) {
            return finish(po);
        }
        // After a failure the body starts with a nil on the stack, behind the three bytes of the
        // primitive and behind a marker byte if one follows.
        a.stack.push_back(ibNil());
        pc = a.code.size() > 3 && a.code[3] == ibPrimitiveReturnMarker ? 4 : 3;
    }
    auto pop = [&]() {
        IbOop v = a.stack.back();
        a.stack.pop_back();
        return v;
    };
    // Expects the receiver below its arguments on the stack and replaces them with the answer.
    // False means that an exit, a fault or a non-local return is under way; the caller must then
    // return finish(o) at once, and finish decides whether the return ends here.
    auto doSend = [&](IbOop sel, int nargs, IbOop startClass, Outcome* o) {
        std::vector<IbOop> sargs(a.stack.end() - nargs, a.stack.end());
        a.stack.resize(a.stack.size() - (size_t)nargs);
        IbOop r = pop();
        *o = send(r, sel, sargs, startClass);
        if (o->exited || !o->fault.empty()) return false;
        if (o->homeId >= 0) return false;
        a.stack.push_back(o->value);
        return true;
    };
    // Lays out a closure: slot 0 the block's method, slot 1 the id of this activation or nil, slot
    // 2 the captured values. One value is stored bare and several in an Array, and bytecode 203
    // must unpack them by the same rule. Values are copied when the block is made, so a later
    // store to the temporary does not reach the closure.
    auto closure = [&](IbOop m, int n, bool full) {
        IbOop c = ibNewInstance(ibFindClass("BlockClosure"), 0);
        std::vector<IbOop> vals(a.stack.end() - n, a.stack.end());
        a.stack.resize(a.stack.size() - (size_t)n);
        ibSlotAtPut(c, 0, m);
        ibSlotAtPut(c, 1, full ? ibSmallInt(a.id) : ibNil());
        ibSlotAtPut(c, 2, n == 0 ? ibNil() : n == 1 ? vals[0] : ibArray(vals));
        a.stack.push_back(c);
    };
    while (pc < a.code.size()) {
        if (++gEval.steps > 5000000) return finish(fault("too many steps"));
        // pc moves on before the bytecode is run, and again for each operand, so jump distances
        // count from the byte after the whole instruction.
        int op = a.code[pc++];
        auto arg = [&]() { return (int)a.code[pc++]; };
        Outcome o;
        if (op <= 15) a.stack.push_back(ibSlotAt(rcv, (uint32_t)op));
        else if (op <= 27) a.stack.push_back(a.temps[(size_t)(op - 16)]);
        else if (op <= 43) a.stack.push_back(a.lits[(size_t)(op - 28)]);
        else if (op >= 52 && op <= 63) {
            // The literal is asked for its value with a real send, so a holder of any class can
            // answer in its own way.
            a.stack.push_back(a.lits[(size_t)(op - 52)]);
            if (!doSend(ibSymbol("value"), 0, ibNone, &o)) return finish(o);
        } else if (op >= 76 && op <= 83) a.temps[(size_t)(op - 76)] = pop();
        else if (op >= 88 && op <= 95) ibSlotAtPut(rcv, (uint32_t)(op - 88), pop());
        else if (op >= 107 && op <= 111) pc += (size_t)(op - 106);
        else if (op >= 112 && op <= 159) {
            // The ranges stand for no, one and two arguments. 152 to 159 are sends to self without
            // arguments, so the receiver is pushed first for doSend to find.
            int l, n;
            if (op < 128) l = op - 112, n = 0;
            else if (op < 144) l = op - 128, n = 1;
            else if (op < 152) l = op - 144, n = 2;
            else l = op - 152, n = 0, a.stack.push_back(rcv);
            if (!doSend(a.lits[(size_t)l], n, ibNone, &o)) return finish(o);
        } else if ((op >= 160 && op <= 191) || op == 206 || op == 223 || op == 240) {
            // The first 32 special selectors are in the bytecode itself; the other three bytecodes
            // take the index from the next byte.
            int s = op <= 191 ? op - 160 : arg();
            if (!doSend(ibSymbol(ibSpecialSelectors[s].name), ibSpecialSelectors[s].numArgs, ibNone, &o))
                return finish(o);
        } else if ((op >= 192 && op <= 199) || (op >= 232 && op <= 239)) {
            // Short jumps go 1 to 8 bytes and are taken on false. Long ones have a distance of up
            // to 1023, and 236 to 239 are taken on true: 237 followed by 4 jumps 1 * 256 + 4 = 260
            // bytes.
            int d = op <= 199 ? op - 191 : ((op - 232) & 3) * 256 + arg();
            bool onTrue = op >= 236;
            IbOop v = pop();
            // The kernel's mustBeBoolean normally ends the program. If it answers, there is no
            // branch to go on with, so that is a fault.
            if (v != ibTrue() && v != ibFalse()) {
                std::vector<IbOop> none;
                Outcome mb = send(v, ibSymbol("mustBeBoolean"), none, ibNone);
                return finish(mb.exited || !mb.fault.empty() ? mb : fault("mustBeBoolean answered"));
            }
            if ((v == ibTrue()) == onTrue) pc += (size_t)d;
        } else if (op >= 224 && op <= 227) {
            int b = arg();
            // The distance is negative: 227 followed by 250 gives -256 + 250, six bytes back. 228
            // to 231 below go forward.
            pc = (size_t)((int)pc + (op - 228) * 256 + b);
        } else if (op >= 228 && op <= 231) {
            int b = arg();
            pc += (size_t)((op - 228) * 256 + b);
        } else {
            switch (op) {
            case 64: case 103: break;
            case 68: a.stack.push_back(rcv); break;
            case 70: a.stack.push_back(ibNil()); break;
            case 71: a.stack.push_back(ibTrue()); break;
            case 72: a.stack.push_back(ibFalse()); break;
            // The evaluator keeps no context objects: thisContext is nil (error reports then
            // print no stack).
            case 84: a.stack.push_back(ibNil()); break;
            case 73: case 74: case 75: a.stack.push_back(ibSmallInt(op - 73)); break;
            case 96: return finish(value(rcv));
            case 98: return finish(value(ibNil()));
            case 99: return finish(value(ibTrue()));
            case 100: return finish(value(ibFalse()));
            // A return from a block without ^ also ends here: no homeId is set, so the value goes
            // to whoever evaluated the block.
            case 101: return finish(value(pop()));
            case 102: pop(); break;
            case 104: a.stack.push_back(a.stack.back()); break;
            case 200:
                // Adding 1 goes through a normal send, so overflow and receivers other than
                // SmallIntegers are handled by their own method.
                a.stack.push_back(ibSmallInt(1));
                if (!doSend(ibSymbol("+"), 1, ibNone, &o)) return finish(o);
                break;
            case 203: {
                int n = arg();
                // The receiver is the closure being evaluated. Its captured values go on the stack
                // in the order in which they were captured.
                IbOop cv = ibSlotAt(rcv, 2);
                if (n == 1) a.stack.push_back(cv);
                else for (int i = 0; i < n; i++) a.stack.push_back(ibSlotAt(cv, (uint32_t)i));
                break;
            }
            case 204: case 205: case 241: {
                // One byte holds both operands: 0x43 means literal 3 (low five bits) and two
                // arguments (high three bits).
                int b = arg();
                if (!doSend(a.lits[(size_t)(b & 31)], b >> 5, ibNone, &o)) return finish(o);
                break;
            }
            case 243: case 244: case 252: {
                int n = arg(), l = arg();
                if (!doSend(a.lits[(size_t)l], n, ibNone, &o)) return finish(o);
                break;
            }
            case 242: case 253: {
                int l, n;
                if (op == 242) {
                    int b = arg();
                    l = b & 31, n = b >> 5;
                } else {
                    n = arg();
                    l = arg();
                }
                // A super send finds a class on top of the arguments, and lookup starts above that
                // class. Starting above the receiver's class would find the wrong method when it
                // is inherited by a subclass.
                IbOop cls = pop();
                if (!doSend(a.lits[(size_t)l], n, ibSuperclassOf(cls), &o)) return finish(o);
                break;
            }
            case 207: closure(a.lits[(size_t)arg()], 0, true); break;
            case 247: case 250: {
                int l = arg(), n = arg();
                // 247 links the block to this activation and 250 does not, so a ^ in a block made
                // by 250 would have no home.
                closure(a.lits[(size_t)l], n, op == 247);
                break;
            }
            case 208: a.stack.push_back(ibSlotAt(rcv, (uint32_t)arg())); break;
            case 209: a.stack.push_back(a.temps[(size_t)arg()]); break;
            case 210: a.stack.push_back(a.lits[(size_t)arg()]); break;
            case 211:
                a.stack.push_back(a.lits[(size_t)arg()]);
                if (!doSend(ibSymbol("value"), 0, ibNone, &o)) return finish(o);
                break;
            // An Array of 1 to 256 slots. Closures that capture it share the object, so a store
            // through 220 or 246 in one is seen in the others and in the method.
            case 212: a.stack.push_back(ibNewInstance(ibFindClass("Array"), (uint32_t)arg() + 1)); break;
            case 213: {
                int n = arg() + 1;
                std::vector<IbOop> vals(a.stack.end() - n, a.stack.end());
                a.stack.resize(a.stack.size() - (size_t)n);
                a.stack.push_back(ibArray(vals));
                break;
            }
            case 215: a.stack.push_back(ibChar((uint32_t)arg())); break;
            case 216: a.stack.push_back(ibSmallInt(arg())); break;
            // The high half of the byte picks the temporary that holds the Array, the low half its
            // slot: 0x21 is slot 1 of temporary 2. 220 stores the same way; 245 and 246 use a
            // whole byte for each.
            case 217: { int b = arg(); a.stack.push_back(ibSlotAt(a.temps[(size_t)(b >> 4)], (uint32_t)(b & 15))); break; }
            case 218: ibSlotAtPut(rcv, (uint32_t)arg(), pop()); break;
            case 219: a.temps[(size_t)arg()] = pop(); break;
            case 220: { int b = arg(); ibSlotAtPut(a.temps[(size_t)(b >> 4)], (uint32_t)(b & 15), pop()); break; }
            case 222: {
                int d = arg();
                // Finds the home of a ^ inside d nested blocks. Slot 1 of the closure names the
                // activation that made it; if that one is itself a block, its receiver is a
                // closure with the next link, so d - 1 steps lead to the method.
                IbOop outer = ibSlotAt(rcv, 1);
                for (int i = 1; i < d && small(outer); i++) {
                    auto it = gEval.live.find(sv(outer));
                    if (it == gEval.live.end()) return finish(fault("cannotReturn: (dead home)"));
                    outer = ibSlotAt(it->second->receiver, 1);
                }
                // The home must still be running. Otherwise the evaluator reports a fault of its
                // own and does not run the kernel's error handling.
                if (!small(outer) || !gEval.live.count(sv(outer))) return finish(fault("cannotReturn:"));
                Outcome nl = value(pop());
                // From here the outcome passes through finish after finish until it meets the
                // activation with this id.
                nl.homeId = sv(outer);
                return finish(nl);
            }
            case 245: { int t = arg(), i = arg(); a.stack.push_back(ibSlotAt(a.temps[(size_t)t], (uint32_t)i)); break; }
            case 246: { int t = arg(), i = arg(); ibSlotAtPut(a.temps[(size_t)t], (uint32_t)i, pop()); break; }
            // The high byte is signed and the low one is not: 255, 254 give -256 + 254 = -2.
            case 249: { int hi = (int8_t)arg(); int lo = arg(); a.stack.push_back(ibSmallInt(hi * 256 + lo)); break; }
            default:
                return finish(fault("bytecode " + std::to_string(op) + " not handled"));
            }
        }
        (void)result;
    }
    return finish(fault("fell off the end of a method"));
}

// Looks the selector up from startClass (or the receiver's class) and runs the method found.
Outcome send(IbOop rcv, IbOop selector, const std::vector<IbOop>& args, IbOop startClass) {
    // A given startClass replaces the receiver's class for the lookup, which is how super sends
    // work.
    IbOop cls = startClass == ibNone ? ibClassOf(rcv) : startClass;
    IbOop m = ibLookupMethod(cls, ibSymbolText(selector));
    if (m == ibNone) {
        // The failed send is packed into a Message, selector in slot 0 and arguments in slot 1.
        // doesNotUnderstand: is looked up from the receiver's own class, even after a super send.
        IbOop msg = ibNewInstance(ibFindClass("Message"), 0);
        ibSlotAtPut(msg, 0, selector);
        ibSlotAtPut(msg, 1, ibArray(args));
        IbOop dnu = ibLookupMethod(ibClassOf(rcv), "doesNotUnderstand:");
        if (dnu == ibNone) return fault("no doesNotUnderstand: for " + ibSymbolText(selector));
        return activate(dnu, rcv, {msg});
    }
    Outcome o = activate(m, rcv, args);
    return o;
}

// Files in the kernel and a test class, compiles the expression, runs it; answers the outcome.
Outcome run(const std::string& expression, const std::string& source = "") {
    // The evaluator, the model and the file-in state all start afresh, so a class, global or
    // changed kernel value from one case cannot reach the next. The price is that the kernel is
    // filed in again each time.
    gEval = Evaluator();
    ibResetModel();
    ibResetFileIn();
    std::string err;
    if (!ibFileInKernel(ibDefaultKernelDir(), &err)) return fault(err);
    // The test classes come after the kernel because they are subclasses of its classes.
    if (!source.empty() && !ibFileInText(source, "test.st", &err)) return fault(err);
    // The expression is compiled as a class-side method of Object, so self in it is the class
    // Object.
    IbOop cls = ibMetaclassOf(ibFindClass("Object"));
    IbOop m = ibCompileDoit(expression, cls, "runTest", &err);
    if (m == ibNone) return fault(err);
    IbStartSpec entry;
    entry.method = m;
    entry.receiver = ibFindClass("Object");
    if (ibFinishModel(entry, &err) == ibNone) return fault(err);
    Outcome o = send(ibFindClass("Object"), ibSymbol("runTest"), {}, ibNone);
    // A homeId left at this level means that no activation on the way recognized the return as its
    // own.
    if (o.homeId >= 0 && o.fault.empty()) o.fault = "non-local return escaped";
    return o;
}

struct RunCase {
    const char* expression;
    int expected;
};

TEST(IbKernelRun, ProgramsAnswerTheirValues) {
    const RunCase cases[] = {
        {"3 + 4", 7},
        {"(1 to: 10) inject: 0 into: [:a :b | a + b]", 55},
        {"| oc | oc := OrderedCollection new. 1 to: 20 do: [:i | oc add: i * i]. oc last + oc size", 420},
        {"| oc | oc := OrderedCollection new. 1 to: 20 do: [:i | oc addFirst: i]. oc first * 100 + oc last", 2001},
        {"#(3 1 2) inject: 0 into: [:a :b | a max: b]", 3},
        {"| d | d := Dictionary new. 1 to: 30 do: [:i | d at: i put: i * 2]. (d at: 17) + d size", 64},
        {"| d | d := Dictionary new. d at: #a put: 1; at: #b put: 2. d removeKey: #a. (d at: #b) * 10 + d size", 21},
        {"| bs | bs := OrderedCollection new. 1 to: 3 do: [:i | bs add: [i]]. "
         "(bs collect: [:b | b value]) inject: 0 into: [:a :b | a * 10 + b]",
         123},
        {"| t | t := 0. #(1 2 3) do: [:e | t := t + e]. t", 6},
        {"#(1 5 9) detect: [:e | e > 3]", 5},
        {"#(1 2 3) detect: [:e | e > 7] ifNone: [42]", 42},
        {"('abc' , 'de') size", 5},
        {"(3 @ 4) x * 10 + (3 @ 4) y", 34},
        {"10 factorial \\\\ 1000", 800},
        {"17 gcd: 51", 17},
        {"-7 \\\\ 2 * 10 + (-7 // 2) negated", 14},
        {"(true & false | true) ifTrue: [1] ifFalse: [2]", 1},
        {"| s | s := Set new. #(1 2 2 3 3 3) do: [:e | s add: e]. s size", 3},
        {"((1 to: 5) collect: [:i | i * i]) last", 25},
        {"#(5 3 9) asOrderedCollection removeFirst", 5},
        {"12345 printString size", 5},
        {"(12345 printString at: 2) asInteger", 50},
        {"| i n | i := 0. n := 0. [i < 10] whileTrue: [i := i + 1. n := n + i]. n", 55},
        {"| n | n := 0. 5 timesRepeat: [n := n + 2]. n", 10},
        {"nil ifNil: [3] ifNotNil: [:x | x]", 3},
        {"4 ifNil: [3] ifNotNil: [:x | x + 1]", 5},
        {"#(1 2 3) reversed first", 3},
        {"((1 to: 10) select: [:x | x even]) size", 5},
        {"[:a :b | a - b] value: 10 value: 3", 7},
        {"(OrderedCollection new add: 1; add: 2; yourself) size", 2},
        {"Smalltalk errorStatus: 9. Smalltalk errorStatus", 9},
        {"(2 raisedTo: 10) + (4 lcm: 6)", 1036},
        // mixed arithmetic goes on in the more general kind: Float, then Double
        {"((3 + 1.5) * 2) truncated + ((3 + 1.5) class == Float ifTrue: [100] ifFalse: [0])", 109},
        {"(1.5 + 2.5d) class == Double ifTrue: [1] ifFalse: [0]", 1},
        {"(2.5d * 4) truncated + (7 / 2.0 * 2) truncated", 17},
        {"(0.1d + 0.2d > 0.3d ifTrue: [10] ifFalse: [0]) + (1.5 < 2 ifTrue: [1] ifFalse: [0]) + (2 < 1.5 ifTrue: [5] ifFalse: [0])", 11},
        {"(255 printString: 16) = 'FF' ifTrue: [1] ifFalse: [0]", 1},
        {"('Hello' asLowercase = 'hello') & ('hello world' includesSubstring: 'o w') ifTrue: [1] ifFalse: [0]", 1},
        {"(Array with: 1 with: 2 with: 3 with: 4) reverse first", 4},
        {"| d | d := Dictionary new. d at: 1 put: 10; at: 2 put: 20. d values inject: 0 into: [:a :b | a + b]", 30},
        // SmallInteger overflow goes on in LargeIntegers and comes back when the value fits
        {"536870911 + 1 - 1 = 536870911 ifTrue: [1] ifFalse: [0]", 1},
        {"(536870911 + 1) class == LargePositiveInteger ifTrue: [1] ifFalse: [0]", 1},
        {"1099511627776 // 34359738368", 32},
        {"18 factorial printString size", 16},
        {"(15 factorial // 14 factorial) + (-536870912 - 1) negated - 536870900", 28},
        {"#sym == #sym ifTrue: [1] ifFalse: [0]", 1},
        {"('abc' = 'abc') & ('abc' ~= 'abd') ifTrue: [1] ifFalse: [0]", 1},
        {"(#(1 $a 'x' #y) collect: [:e | e class]) size", 4},
        {"[:x | | t | t isNil ifTrue: [t := x]. t] value: 8", 8},
        {"| x | x := 0. ([x := 1] ensure: [x := x + 10]) * 100 + x", 111},
        {"| x | x := 5. [x := 1] ifCurtailed: [x := 99]. x", 1},
        {"| blocks | blocks := (1 to: 3) collect: [:i | [i * 10]]. (blocks at: 2) value", 20},
        {"| a | a := Array new: 3. a at: 2 put: 7. (a at: 2) + ((a at: 1) isNil ifTrue: [1] ifFalse: [0])", 8},
    };
    for (const RunCase& c : cases) {
        Outcome o = run(c.expression);
        // A fault is ruled out first, because exited and value mean nothing after one. These
        // ASSERTs end the test at the first case that breaks, whereas a wrong number lets the
        // remaining cases run.
        ASSERT_TRUE(o.fault.empty()) << c.expression << ": " << o.fault;
        ASSERT_FALSE(o.exited) << c.expression << " exited with " << o.status;
        ASSERT_TRUE(ibIsSmallInt(o.value)) << c.expression;
        EXPECT_EQ(ibSmallIntValue(o.value), c.expected) << c.expression;
    }
}

const char* kClasses =
    "Object subclass: #Base instanceVariableNames: 'x' classVariableNames: 'Shared' package: 'T'!\n"
    "Base subclass: #Derived instanceVariableNames: 'y' classVariableNames: '' package: 'T'!\n"
    "Smalltalk at: #Counter put: nil!\n"
    "!Base methodsFor: 't'!\n"
    "foo\n  ^1!\n"
    "setX: v\n  x := v!\n"
    "sumWith: n\n  ^[:k | x + k + n] value: 1!\n"
    "bumpX\n  [x := x + 1] value. ^x!\n"
    "a: a b: b c: c d: d\n  ^((a * 10 + b) * 10 + c) * 10 + d!\n"
    "share: v\n  Shared := v. ^Shared! !\n"
    "!Derived methodsFor: 't'!\n"
    "foo\n  ^super foo + 10!\n"
    "bar\n  ^[super foo + 100] value!\n"
    "baz\n  ^self foo; bar! !\n"
    "!Base class methodsFor: 't'!\n"
    "make\n  ^self new setX: 4; yourself! !\n"
    "Base subclass: #Counted instanceVariableNames: 'n' classVariableNames: '' package: 'T'!\n"
    "!Counted methodsFor: 't'!\n"
    "initialize\n  n := 40!\n"
    "n\n  ^n! !\n";

TEST(IbKernelRun, CompiledConstructsBehave) {
    // Derived new bar must be 101: super inside the block is Base's foo, 1, plus 100. In the last
    // case but one, a fresh t in each round makes the first block answer 1 and then 2, and the
    // second block 2, so the total is 4. Counted new n is 40 through initialize, while basicNew
    // leaves nil, which counts as 2.
    const RunCase cases[] = {
        {"#(1 2 3) do: [:e | #(4 5) do: [:f | e + f = 7 ifTrue: [^e * 10 + f]]]. 0", 25},
        {"| x b | x := 1. b := [x]. x := 5. b value", 5},
        {"| s | s := 0. 10 to: 1 by: -2 do: [:i | s := s * 10 + i]. s", 108642},
        {"Derived new foo", 11},
        {"Counted new n + (Counted basicNew n ifNil: [2])", 42},
        {"Derived new bar", 101},
        {"Derived new baz", 101},
        {"(Base make sumWith: 10) + Base make bumpX", 20},
        {"Base new a: 1 b: 2 c: 3 d: 4", 1234},
        {"Base new share: 6", 6},
        {"Counter := 5. Counter + 1", 6},
        {"#(1 2 #(3 4)) last first", 3},
        {"{1 + 1. 2 + 2} last + {} size", 4},
        {"$a < $b ifTrue: [1] ifFalse: [0]", 1},
        {"1073741824 class == LargePositiveInteger ifTrue: [1] ifFalse: [0]", 1},
        {"3 timesRepeat: []", 3},
        // a loop inside an expression starts with values on the stack
        {"| y | y := 0. 3 + ((1 to: 4 do: [:i | y := y + i]) ifNil: [y])", 13},
        {"[:a | a] numArgs * 10 + [:a :b :c :d | a] numArgs", 14},
        {"| n | n := 0. [n >= 5] whileFalse: [n := n + 1]. n", 5},
        {"(false or: [true]) & (true and: [false]) not ifTrue: [1] ifFalse: [0]", 1},
        {"| r | r := 0. #(1 nil 3) do: [:e | e ifNotNil: [:v | r := r + v]]. r", 4},
        {"| x | x := 0. [:k | x := x + k] value: 3; value: 4. x", 7},
        // an operand pushed before a store into the same variable keeps its old value
        {"| t | t := 1. t + (t := 5) * 10 + t", 65},
        {"(Base new setX: 2; yourself) sumWith: 0", 3},
        // a temporary declared in a loop body is a fresh variable in every round
        {"| bs | bs := OrderedCollection new. 1 to: 3 do: [:i | | t | t := i * 2. bs add: [t]]. "
         "(bs collect: [:b | b value]) inject: 0 into: [:a :b | a * 10 + b]",
         246},
        {"| bs | bs := OrderedCollection new. 1 to: 2 do: [:i | | t | t := 0. bs add: [t := t + i]]. "
         "(bs first value; value) + bs last value",
         4},
        {"(1 to: 3) inject: 0 into: [:a :i | a + ((1 to: i) inject: 0 into: [:b :j | b + j])]", 10},
    };
    for (const RunCase& c : cases) {
        Outcome o = run(c.expression, kClasses);
        ASSERT_TRUE(o.fault.empty()) << c.expression << ": " << o.fault;
        ASSERT_FALSE(o.exited) << c.expression << " exited with " << o.status;
        ASSERT_TRUE(ibIsSmallInt(o.value)) << c.expression;
        EXPECT_EQ(ibSmallIntValue(o.value), c.expected) << c.expression;
    }
}

TEST(IbKernelRun, ErrorsEndTheProgramWithTheirStatus) {
    // expected is the exit status here, not a value. A 0 after the failing statement would be the
    // answer if the program wrongly went on.
    const RunCase cases[] = {
        {"Smalltalk exit: 7", 7},
        {"nil foo", 253},
        {"3 ifTrue: [1]. 0", 252},
        {"Smalltalk exit: nil", 242},
        {"#(1 2) at: 5", 248},
        {"Object new error: 'x'", 255},
        {"[:a | a] value: 1 value: 2", 245},
        {"self assert: 3 > 4. 0", 241},
    };
    for (const RunCase& c : cases) {
        Outcome o = run(c.expression);
        ASSERT_TRUE(o.fault.empty()) << c.expression << ": " << o.fault;
        // exited is tested apart from the status, which is 0 by default and would not tell an exit
        // from an ordinary return.
        EXPECT_TRUE(o.exited) << c.expression;
        EXPECT_EQ(o.status, c.expected) << c.expression;
    }
}

}  // namespace
