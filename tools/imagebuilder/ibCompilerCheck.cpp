// ibCompilerCheck.cpp: decodes compiled-method headers and checks methods against the bytecode set.
#include "ibCompiler.h"

#include <vector>

// Decodes the header as the engine does: SmallInteger form with its extension literal, or ByteArray.
IbDecodedHeader ibDecodeHeader(const IbMethod& m) {
    // Both header forms fill the same structure. Fields the small form cannot express keep their
    // defaults, so it never reports an extended header, unwind, handler or a context receiver.
    IbDecodedHeader h;
    h.literalCount = (int)m.literals.size();
    if (m.smallHeader) {
        uint32_t w = m.headerWord;
        // The word holds three bytecodes from the top byte down, then a byte of counts and flags.
        // With a low byte of 0x57, bit 6 states a frame of 12, bits 5-4 give one argument, bits
        // 3-2 one temporary, and the clear bit 7 means no block.
        std::vector<uint8_t> b = {(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8)};
        // With a small header, a SmallInteger in the last literal slot is always read as three
        // more bytecodes, so an ordinary integer must not end the literals there. Taking it out of
        // the count keeps later index checks from accepting it as an operand.
        if (!m.literals.empty() && m.literals.back().kind == IbLitKind::smallInteger) {
            // Shifting by two and setting the low bits rebuilds the tagged word, which puts the
            // extension's bytecodes at the same byte positions as in the header word.
            uint32_t e = ((uint32_t)m.literals.back().intValue << 2) | 3u;
            b.push_back((uint8_t)(e >> 24));
            b.push_back((uint8_t)(e >> 16));
            b.push_back((uint8_t)(e >> 8));
            h.literalCount--;
        }
        while (!b.empty() && b.back() == 64) b.pop_back();
        // Trailing 64s have been dropped as padding, because the slots come in threes: a one-byte
        // method carries two of them. Code that itself ended in 64 would no longer match in
        // ibCheckMethod.
        h.bytecodes = b;
        h.numTemps = (int)((w >> 2) & 3);
        h.numArgs = (int)((w >> 4) & 3);
        h.frameSize = (w & 0x40) ? 12 : 0;
        h.block = (w & 0x80) != 0;
        return h;
    }
    if (m.headerBytes.empty()) return h;
    uint8_t f = m.headerBytes[0];
    h.block = (f & 0x20) != 0;
    size_t start = 1;
    if (f & 0x80) {
        h.extended = true;
        // The extended form is flags, arguments, temporaries and frame size, with code from index
        // 4. A shorter header is answered with zero counts before any of those bytes is read.
        if (m.headerBytes.size() < 4) return h;
        h.numArgs = m.headerBytes[1];
        h.numTemps = m.headerBytes[2];
        h.frameSize = m.headerBytes[3];
        h.contextReceiver = (f & 0x10) != 0;
        // A zero size byte beside the context-receiver flag is reported as 12, the same value the
        // short form's frame bit gives.
        if (h.contextReceiver && h.frameSize == 0) h.frameSize = 12;
        h.unwind = (f & 0x08) != 0;
        h.handler = (f & 0x04) != 0;
        start = 4;
    } else {
        // A flag byte of 0x16 decodes to one argument, two temporaries and a frame of 12. Two bits
        // per count limit this form to three of each.
        h.numArgs = (f >> 2) & 3;
        h.numTemps = f & 3;
        h.frameSize = (f & 0x10) ? 12 : 0;
    }
    h.bytecodes.assign(m.headerBytes.begin() + (long)start, m.headerBytes.end());
    return h;
}

namespace {

// One decoded instruction.
struct Insn {
    int pc = 0;
    int len = 1;
    int op = 0;
    int a = 0, b = 0;    // operand bytes
    // pop is taken before push, so it also states the depth an instruction needs. A dup is
    // therefore 1 and 2, not 0 and 1, which catches a dup on an empty stack.
    int pop = 0;         // values consumed
    int push = 0;        // values produced
    int jump = -1;       // target of a jump, -1 when none
    bool conditional = false;
    bool ends = false;   // no fall-through (return, unconditional jump)
    bool backward = false;
};

// Describes a fault with the method and bytecode position; always answers false.
bool fail(std::string* err, const IbMethod& m, int pc, const std::string& text) {
    *err = (m.isBlock ? std::string("block in ") : std::string()) + m.className + (m.classSide ? " class" : "") + ">>" +
           m.selector + " at " + std::to_string(pc) + ": " + text;
    // Answering false lets each check report and leave in one statement. err is written without a
    // null test, so it must point to a string.
    return false;
}

// Answers the number of arguments a selector takes.
int arity(const std::string& sel) {
    if (sel.empty()) return 0;
    char c0 = sel[0];
    // A selector that does not start with a letter or underscore is a binary operator and takes
    // one argument. Otherwise the colons count: at:put: takes two, size none.
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return 1;
    int n = 0;
    for (char ch : sel)
        if (ch == ':') n++;
    return n;
}

// Checks that literal l exists and is a selector of nargs arguments.
bool checkSelector(const IbMethod& m, const IbDecodedHeader& h, int pc, int l, int nargs, std::string* err) {
    if (l >= h.literalCount) return fail(err, m, pc, "selector literal out of range");
    const IbLiteral& s = m.literals[(size_t)l];
    if (s.kind != IbLitKind::symbol) return fail(err, m, pc, "selector literal is not a symbol");
    if (arity(s.text) != nargs) return fail(err, m, pc, "selector " + s.text + " sent with wrong argument count");
    return true;
}

}  // namespace

// Walks the bytecodes, checking each instruction, then the stack along every path.
bool ibCheckMethod(const IbMethod& m, int namedFields, std::string* err) {
    IbDecodedHeader h = ibDecodeHeader(m);
    // The comparison comes first because everything below walks the decoded bytes; once they
    // match, each finding also holds for the method's own bytecodes.
    if (h.bytecodes != m.bytecodes) return fail(err, m, 0, "header does not decode to the method's bytecodes");
    if (h.numArgs != m.numArgs || h.numTemps != m.numTemps)
        return fail(err, m, 0, "header does not decode to the method's counts");
    if (h.block != m.isBlock) return fail(err, m, 0, "header block flag wrong");
    const std::vector<uint8_t>& bc = h.bytecodes;
    int n = (int)bc.size();
    int nTemps = h.numArgs + h.numTemps;
    std::vector<Insn> code;
    // Maps a byte position to its index in code. Operand bytes keep -1, which is how a jump into
    // the middle of an instruction is found later.
    std::vector<int> startAt((size_t)n + 1, -1);
    int copied = -1;
    for (int pc = 0; pc < n;) {
        Insn in;
        in.pc = pc;
        in.op = bc[(size_t)pc];
        int op = in.op;
        auto need = [&](int len) { return pc + len <= n; };
        auto opnd = [&](int k) { return (int)bc[(size_t)(pc + k)]; };
        int len = 1;
        if (op == 254) {
            if (pc != 0) return fail(err, m, pc, "primitive bytecode not first");
            if (!need(3)) return fail(err, m, pc, "truncated primitive");
            // The fourth byte is tested for existence before it is read. Taking 67 as the marker
            // is unambiguous, since no instruction accepted below has that opcode.
            len = need(4) && opnd(3) == ibPrimitiveReturnMarker ? 4 : 3;
            // A primitive leaves one value on the stack, so the code after it starts at depth 1.
            in.push = 1;
        } else if ((op >= 203 && op <= 213) || op == 215 || op == 216 || (op >= 217 && op <= 220) ||
                   op == 222 || op == 223 || (op >= 224 && op <= 241) || op == 242) {
            len = 2;
        } else if (op == 243 || op == 244 || op == 245 || op == 246 || op == 247 || op == 249 || op == 250 ||
                   op == 252 || op == 253) {
            len = 3;
        }
        // This must precede the operand reads below, which would otherwise run past the end of a
        // cut-off last instruction.
        if (!need(len)) return fail(err, m, pc, "truncated instruction");
        in.len = len;
        if (len > 1) in.a = opnd(1);
        if (len > 2) in.b = opnd(2);
        // Arguments and temporaries share one index range, so the limit is their sum.
        auto badTemp = [&](int t) { return t >= nTemps; };
        auto pushLit = [&](int l) { return l < h.literalCount; };
        if (op <= 15 || op == 208) {
            int i = op == 208 ? in.a : op;
            if (m.isBlock) return fail(err, m, pc, "instance variable bytecode in a block");
            if (i >= namedFields) return fail(err, m, pc, "instance variable out of range");
            in.push = 1;
        } else if ((op >= 16 && op <= 27) || op == 209) {
            if (badTemp(op == 209 ? in.a : op - 16)) return fail(err, m, pc, "temporary out of range");
            in.push = 1;
        } else if ((op >= 28 && op <= 43) || op == 210) {
            int l = op == 210 ? in.a : op - 28;
            if (!pushLit(l)) return fail(err, m, pc, "literal out of range");
            in.push = 1;
        } else if ((op >= 52 && op <= 63) || op == 211) {
            int l = op == 211 ? in.a : op - 52;
            if (!pushLit(l) || m.literals[(size_t)l].kind != IbLitKind::binding)
                return fail(err, m, pc, "literal variable is not a binding");
            in.push = 1;
        } else if (op == 64) {
        } else if (op == 68 || (op >= 70 && op <= 75) || op == 84 || op == 215 || op == 216 || op == 249) {
            in.push = 1;
        } else if (op == 69 || op == 86 || op == 87) {
            in.pop = 1;
            in.push = 1;
        } else if ((op >= 76 && op <= 83) || op == 219) {
            if (badTemp(op == 219 ? in.a : op - 76)) return fail(err, m, pc, "temporary out of range");
            in.pop = 1;
        } else if ((op >= 88 && op <= 95) || op == 218) {
            int i = op == 218 ? in.a : op - 88;
            if (m.isBlock) return fail(err, m, pc, "instance variable store in a block");
            if (i >= namedFields) return fail(err, m, pc, "instance variable out of range");
            in.pop = 1;
        } else if (op == 96 || (op >= 98 && op <= 100)) {
            in.ends = true;
        } else if (op == 101) {
            in.pop = 1;
            in.ends = true;
        } else if (op == 102 || op == 106) {
            in.pop = 1;
        } else if (op == 103) {
        } else if (op == 104) {
            in.pop = 1;
            in.push = 2;
        } else if (op == 105) {
            // Drops the top value and duplicates the one below: a b c becomes a b b. The depth
            // stays the same, but two values must be present.
            in.pop = 2;
            in.push = 2;
        } else if (op >= 107 && op <= 111) {
            // Jump distances count from the end of the instruction: 109 at position 10 goes to 10
            // + 1 + 3 = 14.
            in.jump = pc + 1 + (op - 106);
            in.ends = true;
        } else if (op >= 112 && op <= 159) {
            // An argument count of -1 marks the sends to self, whose receiver is not on the stack:
            // they consume nothing and push the result.
            int l, na;
            if (op < 128) l = op - 112, na = 0;
            else if (op < 144) l = op - 128, na = 1;
            else if (op < 152) l = op - 144, na = 2;
            else l = op - 152, na = -1;
            if (!checkSelector(m, h, pc, l, na < 0 ? 0 : na, err)) return false;
            if (na < 0) in.push = 1;
            else in.pop = na + 1, in.push = 1;
        } else if ((op >= 160 && op <= 191) || op == 206 || op == 223 || op == 240) {
            int s = op <= 191 ? op - 160 : in.a;
            // The one-byte forms cannot exceed the table, but an operand byte can, and the index
            // is used on the next line.
            if (s >= ibSpecialSelectorCount) return fail(err, m, pc, "special selector out of range");
            in.pop = ibSpecialSelectors[s].numArgs + 1;
            in.push = 1;
        } else if (op >= 192 && op <= 199) {
            in.pop = 1;
            in.jump = pc + 1 + (op - 191);
            in.conditional = true;
        } else if (op == 200) {
            in.pop = 1;
            in.push = 1;
        } else if (op == 203) {
            if (!m.isBlock) return fail(err, m, pc, "copied values pushed outside a block");
            copied = in.a;
            // One instruction pushes all copied values at once, so the depth grows by the operand.
            in.push = in.a;
        } else if (op == 204 || op == 205 || op == 241) {
            // The operand packs the argument count into the top three bits and the literal into
            // the low five: 67 is two arguments and literal 3, popping three values with the
            // receiver.
            if (!checkSelector(m, h, pc, in.a & 31, in.a >> 5, err)) return false;
            in.pop = (in.a >> 5) + 1;
            in.push = 1;
        } else if (op == 243 || op == 244 || op == 252) {
            if (!checkSelector(m, h, pc, in.b, in.a, err)) return false;
            in.pop = in.a + 1;
            in.push = 1;
        } else if (op == 242 || op == 253) {
            int l = op == 242 ? in.a & 31 : in.b;
            int na = op == 242 ? in.a >> 5 : in.a;
            if (!checkSelector(m, h, pc, l, na, err)) return false;
            // the class operand must be a literal pushed right before the send
            if (code.empty()) return fail(err, m, pc, "super send without class operand");
            const Insn& prev = code.back();
            // Both forms of the literal push are accepted. The index was range-checked when that
            // push was decoded, so it can be used directly.
            int cl = prev.op == 210 ? prev.a : (prev.op >= 28 && prev.op <= 43 ? prev.op - 28 : -1);
            if (cl < 0 || m.literals[(size_t)cl].kind != IbLitKind::classObject)
                return fail(err, m, pc, "super send class operand is not a class literal");
            // The class operand lies on top of the receiver and arguments, hence one more value
            // than an ordinary send.
            in.pop = na + 2;
            in.push = 1;
        } else if (op == 207 || op == 247 || op == 250) {
            int l = in.a;
            int k = op == 207 ? 0 : in.b;
            if (!pushLit(l) || m.literals[(size_t)l].kind != IbLitKind::blockMethod || !m.literals[(size_t)l].block)
                return fail(err, m, pc, "closure literal is not a block method");
            const IbMethod& bm = *m.literals[(size_t)l].block;
            // A block states how many values it expects in its opening 203 instruction; without
            // one it expects none. The creating side must pop exactly that many, or the block
            // would read a wrong stack.
            int bk = bm.bytecodes.size() >= 2 && bm.bytecodes[0] == 203 ? bm.bytecodes[1] : 0;
            if (bk != k) return fail(err, m, pc, "closure copies a different number of values than its block reads");
            in.pop = k;
            in.push = 1;
        } else if (op == 212) {
            in.push = 1;
        } else if (op == 213) {
            // The operand is the size minus one: 2 consumes three elements.
            in.pop = in.a + 1;
            in.push = 1;
        } else if (op == 217 || op == 220) {
            // The temporary sits in the upper four bits, so this form reaches indices 0 to 15; 245
            // and 246 give it a whole byte.
            if (badTemp(in.a >> 4)) return fail(err, m, pc, "temporary out of range");
            if (op == 217) in.push = 1;
            else in.pop = 1;
        } else if (op == 245 || op == 246) {
            if (badTemp(in.a)) return fail(err, m, pc, "temporary out of range");
            if (op == 245) in.push = 1;
            else in.pop = 1;
        } else if (op == 222) {
            if (!m.isBlock) return fail(err, m, pc, "non-local return outside a block");
            if (in.a < 1) return fail(err, m, pc, "non-local return depth 0");
            in.pop = 1;
            in.ends = true;
        } else if (op >= 224 && op <= 227) {
            // The high part is negative: 227 with operand 250 at position 20 gives 22 - 256 + 250
            // = 16. Multiplying avoids left-shifting a negative number, which is undefined before
            // C++20.
            in.jump = pc + 2 + ((op - 228) * 256) + in.a;
            in.backward = true;
            in.ends = true;
        } else if (op >= 228 && op <= 231) {
            in.jump = pc + 2 + ((op - 228) << 8) + in.a;
            in.ends = true;
        } else if (op >= 232 && op <= 239) {
            // Masking with 3 folds the two conditional groups, 232-235 and 236-239, onto the same
            // distances: 238 with operand 4 skips 2 * 256 + 4 = 516 bytes.
            in.jump = pc + 2 + (((op - 232) & 3) << 8) + in.a;
            in.pop = 1;
            in.conditional = true;
        } else if (op == 254) {
        } else {
            return fail(err, m, pc, "invalid bytecode " + std::to_string(op));
        }
        startAt[(size_t)pc] = (int)code.size();
        code.push_back(in);
        pc += len;
    }
    // every nested block method is checked on its own
    for (const IbLiteral& l : m.literals)
        if ((l.kind == IbLitKind::blockMethod || l.kind == IbLitKind::cleanBlock) && l.block) {
            // A clean block has no closure creation to supply copied values, so it must not open
            // with 203.
            if (l.kind == IbLitKind::cleanBlock && !l.block->bytecodes.empty() && l.block->bytecodes[0] == 203)
                return fail(err, m, 0, "clean block reads copied values");
            if (!ibCheckMethod(*l.block, namedFields, err)) return false;
        }
    (void)copied;
    // jump targets and the stack along every path
    std::vector<int> depthAt(code.size(), -1);
    std::vector<size_t> work;
    if (!code.empty()) {
        // Depth counts evaluation-stack values, not arguments or temporaries, and is 0 on entry. A
        // depth of -1 means not yet reached.
        depthAt[0] = 0;
        work.push_back(0);
    }
    int maxDepth = 0;
    while (!work.empty()) {
        size_t i = work.back();
        work.pop_back();
        const Insn& in = code[i];
        int d = depthAt[i];
        if (d < in.pop) return fail(err, m, in.pc, "stack underflow");
        d = d - in.pop + in.push;
        if (d > maxDepth) maxDepth = d;
        auto flow = [&](int pc, int depth) -> bool {
            // Position n is refused too, so a reachable path cannot run off the end of the code.
            if (pc < 0 || pc >= n || startAt[(size_t)pc] < 0)
                return fail(err, m, in.pc, "jump or fall-through to " + std::to_string(pc) + " is not an instruction");
            size_t j = (size_t)startAt[(size_t)pc];
            if (depthAt[j] < 0) {
                // The first path to arrive fixes the depth and queues the instruction; later
                // arrivals are just compared. Each instruction is queued at most once, so loops in
                // the code cannot keep this walk going.
                depthAt[j] = depth;
                work.push_back(j);
            } else if (depthAt[j] != depth) {
                return fail(err, m, pc, "stack depths differ where paths join");
            }
            return true;
        };
        if (in.jump >= 0) {
            if (in.backward && (in.jump < 0 || in.jump >= n || bc[(size_t)in.jump] != 103))
                return fail(err, m, in.pc, "backward jump does not reach a loop head");
            if (!flow(in.jump, d)) return false;
        }
        // A conditional jump continues both ways with the same depth, its condition already
        // popped.
        if (!in.ends && !flow(in.pc + in.len, d)) return false;
    }
    int words = ibFrameWords(h.numArgs, h.numTemps, maxDepth);
    // A frame size of 0 stands for the default of 12 words. The depth used is the deepest one
    // reachable code attains.
    int stated = h.frameSize == 0 ? 12 : h.frameSize;
    if (words > stated)
        return fail(err, m, 0, "stated frame size " + std::to_string(h.frameSize) + " below the " +
                                   std::to_string(words) + " words needed");
    if (m.primitive >= 0) {
        // The number is stored high byte first: primitive 394 is 254 1 138, as 1 * 256 + 138 =
        // 394. The length test guards the three reads.
        if (n < 3 || bc[0] != 254 || ((bc[1] << 8) | bc[2]) != m.primitive)
            return fail(err, m, 0, "primitive bytecode missing");
    } else if (n > 0 && bc[0] == 254) {
        return fail(err, m, 0, "primitive bytecode in a method without primitive");
    }
    return true;
}
