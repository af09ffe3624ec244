// ibCompilerTest.cpp: bytecodes, headers and literals the compiler produces for each construct.
#include <gtest/gtest.h>

#include "imagebuilder/ibCompiler.h"

namespace {

// Compiles one-method sources in memory and compares the result with exact bytecodes, block
// methods, header bytes, literals, error texts and listings. Most tests go through compileOk,
// which also runs ibCheckMethod on the method, or through compileError, which wants a refusal and
// answers its message; both use the scope built here, where x is slot 0, y is slot 1 and Count is
// a class variable. compileWide does the same with 20 instance variables, for operands too large
// for the short forms. Expected bytes are written in decimal, so a change to the instruction
// encoding has to be carried through all the tables.
IbClassScope testScope() {
    IbClassScope s;
    s.className = "Foo";
    s.instVars = {"x", "y"};
    s.classVars = {{"Count", "Foo"}};
    return s;
}

// Compiles source for class Foo; fails the test on a compile or check error.
IbMethod compileOk(const std::string& src) {
    IbMethod m;
    std::string err;
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // After a failure m is still returned, so later comparisons in the caller may fail as well.
    EXPECT_TRUE(ibCompileSource(src, "t.st", 1, 1, testScope(), &m, &err)) << src << ": " << err;
    std::string cerr;
    // The 2 is the number of instance variables in testScope; the two must agree, as the checker
    // refuses a slot beyond that count.
    EXPECT_TRUE(ibCheckMethod(m, 2, &cerr)) << src << ": " << cerr;
    return m;
}

std::string compileError(const std::string& src) {
    IbMethod m;
    std::string err;
    EXPECT_FALSE(ibCompileSource(src, "t.st", 3, 1, testScope(), &m, &err)) << src;
    return err;
}

// A source for class Foo and the complete bytecodes of its method, without the header or the
// padding.
struct BytecodeCase {
    const char* source;
    std::vector<uint8_t> bytecodes;
};

// The short forms add a small index to a base: 0 pushes x, 16 the first temporary or argument, 28
// the first literal and 52 the first literal variable; 76 pops into the first temporary and 88
// into x. 96 returns self and 101 the top of the stack. Wider integers follow 249 with the high
// byte first: 7, 208 is 7 * 256 + 208 = 2000.
TEST(IbCompiler, BytecodesOfEachConstruct) {
    // Jump distances count from the byte after the jump. In ifTrue:ifFalse: 193 skips two bytes
    // (74, 107) to reach 75, and 107 skips one to reach the return. In [x] whileTrue: the last
    // jump, 227 249, ends at index 7 and 249 is -7 as a signed byte, so it lands on the loop head
    // 103 at index 0. Adding or removing a byte in a loop body changes both its exit jump and its
    // backward jump.
    const BytecodeCase cases[] = {
        {"foo ^self", {96}},
        {"foo ^x", {0, 101}},
        {"foo: a x := a", {16, 88, 96}},
        {"foo | t | t := 3. ^t", {216, 3, 76, 16, 101}},
        {"foo ^1 + 2", {74, 75, 160, 101}},
        {"foo ^x + 1", {0, 200, 101}},
        {"foo ^self bar", {152, 101}},
        {"foo ^x bar: 1 baz: 2", {0, 74, 75, 144, 101}},
        {"foo ^nil", {98}},
        {"foo ^true", {99}},
        {"foo ^Count", {52, 101}},
        {"foo Count := 5", {28, 216, 5, 206, 24, 102, 96}},
        {"foo ^thisContext", {84, 101}},
        {"foo ^-5", {249, 255, 251, 101}},
        {"foo ^16r1F", {216, 31, 101}},
        {"foo ^2e3", {249, 7, 208, 101}},
        {"foo ^$a", {215, 97, 101}},
        {"foo ^x == y", {0, 1, 182, 101}},
        {"foo ^x at: 1 put: y", {0, 74, 1, 177, 101}},
        // inlined control messages
        {"foo ^x ifTrue: [1] ifFalse: [2]", {0, 193, 74, 107, 75, 101}},
        {"foo x ifTrue: [^1]. ^2", {0, 193, 74, 101, 75, 101}},
        {"foo ^x ifFalse: [1]", {0, 193, 70, 107, 74, 101}},
        {"foo ^x and: [y]", {0, 193, 1, 107, 72, 101}},
        {"foo ^x or: [y]", {0, 193, 71, 107, 1, 101}},
        {"foo [x] whileTrue: [x := false]", {103, 0, 195, 72, 88, 227, 249, 96}},
        {"foo [x] whileFalse", {103, 0, 236, 2, 227, 250, 96}},
        {"foo 1 to: 10 do: [:i | x := i]",
         {74, 76, 103, 16, 216, 10, 164, 198, 16, 88, 16, 200, 76, 227, 243, 96}},
        {"foo 10 to: 1 by: -1 do: [:i | x := i]",
         {216, 10, 76, 103, 16, 74, 165, 232, 10, 16, 88, 16, 249, 255, 255, 160, 76, 227, 240, 96}},
        // a captured loop variable is set from a hidden counter in every round
        {"foo | bs | bs := OrderedCollection new. 1 to: 3 do: [:i | bs add: [i]]",
         {52, 187, 76, 74, 78, 103, 18, 216, 3, 164, 232, 14, 18, 77, 16, 17, 250, 1, 1, 130, 102, 18, 200, 78,
          227, 235, 96}},
        {"foo ^x ifNil: [1]", {0, 104, 70, 182, 193, 102, 74, 101}},
        {"foo ^x ifNotNil: [:v | v]", {0, 104, 70, 182, 192, 108, 76, 16, 101}},
        // cascades, braces, super
        {"foo x bar; baz", {0, 104, 112, 102, 113, 102, 96}},
        {"foo ^{1. 2}", {74, 75, 213, 1, 101}},
        {"foo ^super foo", {68, 28, 242, 1, 101}},
        // blocks: clean, copying, reading self, full, shared temporaries
        {"foo ^[:a | a]", {28, 101}},
        {"foo: a ^[a]", {16, 250, 0, 1, 101}},
        {"foo ^[x]", {68, 250, 0, 1, 101}},
        {"foo ^[^3]", {207, 0, 101}},
        {"foo | t | ^[t := 1]", {212, 0, 76, 16, 250, 0, 1, 101}},
        // primitives with and without an error temporary
        {"foo <primitive: 60> ^nil", {254, 0, 60, 67, 102, 98}},
        {"foo: a <primitive: 60 error: ec> ^ec", {254, 0, 60, 67, 77, 17, 101}},
    };
    for (const BytecodeCase& c : cases) {
        IbMethod m = compileOk(c.source);
        EXPECT_EQ(m.bytecodes, c.bytecodes) << c.source;
    }
}

// What the block inside the source should become: its own bytecodes, its counts and the kind of
// literal that holds it. A copied value counts as a temporary of the block, not as an argument.
struct BlockCase {
    const char* source;
    std::vector<uint8_t> block;
    int numArgs;
    int numTemps;
    IbLitKind kind;
};

// A block that needs nothing from its method is a cleanBlock; reading a, x or a shared temporary,
// or returning with ^, makes it a blockMethod. In ^[a] the block begins with 203 1 76, which moves
// the one copied value into its first temporary, hence numTemps 1. [:a | [a]] stays clean because
// only the inner block copies something, and it copies from the outer block.
TEST(IbCompiler, BlockMethods) {
    const BlockCase cases[] = {
        {"foo ^[:a | a]", {16, 101}, 1, 0, IbLitKind::cleanBlock},
        {"foo: a ^[a]", {203, 1, 76, 16, 101}, 0, 1, IbLitKind::blockMethod},
        {"foo ^[x]", {203, 1, 76, 217, 0, 101}, 0, 1, IbLitKind::blockMethod},
        {"foo ^[^3]", {216, 3, 222, 1, 98}, 0, 0, IbLitKind::blockMethod},
        {"foo | t | ^[t := 1]", {203, 1, 76, 74, 220, 0, 217, 0, 101}, 0, 1, IbLitKind::blockMethod},
        {"foo ^[]", {70, 101}, 0, 0, IbLitKind::cleanBlock},
        {"foo ^[:a | [a]]", {16, 250, 0, 1, 101}, 1, 0, IbLitKind::cleanBlock},
    };
    for (const BlockCase& c : cases) {
        IbMethod m = compileOk(c.source);
        // Has to stop the test here, since literals[0] of an empty vector is undefined.
        ASSERT_FALSE(m.literals.empty()) << c.source;
        const IbLiteral& lit = m.literals[0];
        EXPECT_EQ(lit.kind, c.kind) << c.source;
        // Stops before the null block would be followed in the lines below.
        ASSERT_TRUE(lit.block) << c.source;
        EXPECT_TRUE(lit.block->isBlock);
        EXPECT_EQ(lit.block->bytecodes, c.block) << c.source;
        EXPECT_EQ(lit.block->numArgs, c.numArgs) << c.source;
        EXPECT_EQ(lit.block->numTemps, c.numTemps) << c.source;
    }
}

// Compiles for a class with 20 instance variables i0 .. i19.
IbMethod compileWide(const std::string& src) {
    IbClassScope s;
    s.className = "Wide";
    // Names run from i0 to i19, so that the number in a name is its slot and, in the sources
    // below, its expected operand.
    for (int i = 0; i < 20; i++) s.instVars.push_back("i" + std::to_string(i));
    IbMethod m;
    std::string err;
    EXPECT_TRUE(ibCompileSource(src, "w.st", 1, 1, s, &m, &err)) << src << ": " << err;
    EXPECT_TRUE(ibCheckMethod(m, 20, &err)) << src << ": " << err;
    return m;
}

// Each group takes an index at or near the end of a one-byte form and one past it, where an opcode
// followed by an operand byte has to take over.
TEST(IbCompiler, ShortAndLongOperandForms) {
    // instance variables: one-byte forms up to 15 (push) and 7 (store), then the extended ones
    EXPECT_EQ(compileWide("foo ^i15").bytecodes, (std::vector<uint8_t>{15, 101}));
    // Slot 17 doesn't fit the one-byte pushes 0 to 15, so 208 is followed by the slot number.
    EXPECT_EQ(compileWide("foo ^i17").bytecodes, (std::vector<uint8_t>{208, 17, 101}));
    EXPECT_EQ(compileWide("foo i7 := 1").bytecodes, (std::vector<uint8_t>{74, 95, 96}));
    EXPECT_EQ(compileWide("foo i9 := 1").bytecodes, (std::vector<uint8_t>{74, 218, 9, 96}));
    // temporaries: push up to 11, store up to 7
    std::string temps = "foo | ";
    // Thirteen temporaries, t0 to t12: enough to pass both the last short store (t7, 76 + 7 = 83)
    // and the last short push (t11, 16 + 11 = 27).
    for (int i = 0; i < 13; i++) temps += "t" + std::to_string(i) + " ";
    temps += "| ";
    EXPECT_EQ(compileWide(temps + "t7 := 1. ^t11").bytecodes, (std::vector<uint8_t>{74, 83, 27, 101}));
    EXPECT_EQ(compileWide(temps + "t12 := 1. ^t12").bytecodes, (std::vector<uint8_t>{74, 219, 12, 209, 12, 101}));
    // literals: push up to 15, literal variables up to 11, sends by literal index and arity
    std::string lits = "foo ^{";
    // Seventeen different symbols make seventeen literals, so byte i pushes literal i up to 15: 28
    // + 15 = 43. The next needs two bytes, 210 16.
    for (int i = 0; i < 17; i++) lits += "#s" + std::to_string(i) + ". ";
    lits += "}";
    IbMethod m = compileWide(lits);
    EXPECT_EQ(m.bytecodes[15], 43);
    EXPECT_EQ(m.bytecodes[16], 210);
    EXPECT_EQ(m.bytecodes[17], 16);
    std::string vars = "foo ^{";
    // Capitalised names that the scope doesn't declare compile as literal variables, whereas a
    // lower-case one such as zork is an error. G11 is 52 + 11 = 63, and G12 needs 211 12.
    for (int i = 0; i < 13; i++) vars += "G" + std::to_string(i) + ". ";
    vars += "}";
    IbMethod g = compileWide(vars);
    EXPECT_EQ(g.bytecodes[11], 63);
    EXPECT_EQ(g.bytecodes[12], 211);
    EXPECT_EQ(g.bytecodes[13], 12);
    // Only the end of the method is compared, because the pushes of receiver and arguments before
    // the send are covered elsewhere.
    struct SendCase {
        const char* src;
        std::vector<uint8_t> tail;  // the send and what follows
    };
    // The operand byte packs the argument count above five bits of literal index: three arguments
    // and literal 1 give 96 + 1 = 97. Three bits hold at most 7 arguments, so the send with eight
    // takes 252 with a byte for each number. The super send has selector index 1, since literal 0
    // is pushed just before it.
    const SendCase sends[] = {
        {"foo ^i0 a: 1 b: 2 c: 3", {241, (3 << 5) | 0, 101}},
        {"foo ^i0 a: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8", {252, 8, 0, 101}},
        {"foo ^super a: 1 b: 2 c: 3", {242, (3 << 5) | 1, 101}},
        {"foo ^'x' size", {206, 18, 101}},
        {"foo ^nil foo", {204, 0, 101}},
        {"foo ^#(1) a: 2 b: 3 c: 4", {205, (3 << 5) | 1, 101}},
        {"foo ^3 timesRepeat: [i0 := 1]", {}},
    };
    for (const SendCase& c : sends) {
        IbMethod sm = compileWide(c.src);
        // An empty tail means that compiling and passing the checker is enough; the exact bytes of
        // timesRepeat: are compared after the loop.
        if (c.tail.empty()) continue;
        // Keeps the subtraction below from going before the start of the vector.
        ASSERT_GE(sm.bytecodes.size(), c.tail.size()) << c.src;
        std::vector<uint8_t> tail(sm.bytecodes.end() - (long)c.tail.size(), sm.bytecodes.end());
        EXPECT_EQ(tail, c.tail) << c.src;
    }
    // timesRepeat: counts a hidden temporary from 1 to its receiver and answers the receiver
    EXPECT_EQ(compileWide("foo ^3 timesRepeat: [i0 := 1]").bytecodes,
              (std::vector<uint8_t>{74, 76, 103, 16, 216, 3, 164, 198, 74, 88, 16, 200, 76, 227, 243, 216, 3, 101}));
}

TEST(IbCompiler, NestedNonLocalReturnMakesEveryLevelFull) {
    // The ^a leaves the method from two blocks down, so the outer block has to be a full one as
    // well, though it has no ^ of its own. The method therefore creates it with 207, where a clean
    // block would be pushed as a literal with 28.
    IbMethod m = compileOk("foo ^[:a | [^a]]");
    EXPECT_EQ(m.bytecodes, (std::vector<uint8_t>{207, 0, 101}));
    const IbMethod& outer = *m.literals[0].block;
    EXPECT_EQ(outer.bytecodes, (std::vector<uint8_t>{16, 247, 0, 1, 101}));
    // The operand of 222 counts the blocks to leave: 1 in ^[^3], 2 here.
    const IbMethod& inner = *outer.literals[0].block;
    EXPECT_EQ(inner.bytecodes, (std::vector<uint8_t>{203, 1, 76, 16, 222, 2, 98}));
}

// Goes from the smallest header to the largest; each source is chosen to just outgrow the form
// before it or to need a flag. The named methods a to e are kept for the round trip at the end.
TEST(IbCompiler, HeaderForms) {
    // three bytecodes or fewer: the SmallInteger header alone, padded with no-ops
    IbMethod a = compileOk("foo ^self");
    EXPECT_TRUE(a.smallHeader);
    // Read from the high byte: 0x60 is the bytecode 96, the two 0x40 are no-ops (64), and the low
    // byte 3 holds only the SmallInteger tag, as there are no arguments or temporaries.
    EXPECT_EQ(a.headerWord, 0x60404003u);
    EXPECT_TRUE(a.literals.empty());
    // four to six: the extension SmallInteger as the last literal
    IbMethod b = compileOk("foo ^x bar baz");
    EXPECT_TRUE(b.smallHeader);
    ASSERT_EQ(b.literals.size(), 3u);
    // intValue is the number without its tag, so shifting by two and setting the low bits rebuilds
    // the stored word. Its first byte 0x65 is 101, the fourth bytecode; the first three are in the
    // header word.
    EXPECT_EQ(((uint32_t)b.literals[2].intValue << 2) | 3u, 0x65404003u);
    // a real SmallInteger literal last forces an extension word of no-ops
    IbMethod c = compileOk("foo ^100000");
    // Two bytecodes fit the header, yet without a second literal the 100000 would be read as an
    // extension word and run as bytecodes. The decoder leaves the extension out of its count,
    // hence 1 below.
    ASSERT_EQ(c.literals.size(), 2u);
    EXPECT_EQ(((uint32_t)c.literals[1].intValue << 2) | 3u, 0x40404003u);
    EXPECT_EQ(ibDecodeHeader(c).literalCount, 1);
    // one argument and two temporaries, more bytecodes: the short ByteArray form
    IbMethod d = compileOk("foo: a | t u | t := a. u := t. ^u + t");
    EXPECT_FALSE(d.smallHeader);
    // The argument count sits above two bits for the temporaries: one argument and two temporaries
    // give 6.
    EXPECT_EQ(d.headerBytes[0], (1 << 2) | 2);
    // four arguments: the extended form
    IbMethod e = compileOk("a: a b: b c: c d: d ^d");
    EXPECT_FALSE(e.smallHeader);
    // The flag byte 0x80 marks the extended form, followed by the argument count 4. The bytecodes
    // begin after four header bytes: 19 pushes d, the fourth argument (16 + 3), and 101 returns
    // it.
    EXPECT_EQ(e.headerBytes, (std::vector<uint8_t>{0x80, 4, 0, 0, 19, 101}));
    // an unwind-marked method, and one whose receivers may be contexts: extended headers
    IbMethod u = compileOk("foo <unwind> ^x");
    // 0x88 is the extended mark 0x80 with the unwind bit 0x08. The flag alone forces this form,
    // though two bytecodes would fit a SmallInteger header.
    EXPECT_EQ(u.headerBytes, (std::vector<uint8_t>{0x88, 0, 0, 0, 0, 101}));
    IbClassScope ctxScope = testScope();
    ctxScope.contextReceiver = true;
    IbMethod cm;
    std::string cerr;
    ASSERT_TRUE(ibCompileSource("foo ^[x] value", "t.st", 1, 1, ctxScope, &cm, &cerr)) << cerr;
    EXPECT_EQ(cm.headerBytes[0], 0x90);
    // The block inherits the context receiver bit 0x10 from its class scope and adds the block bit
    // 0x20.
    EXPECT_EQ(cm.literals[0].block->headerBytes[0], 0x80 | 0x20 | 0x10);
    EXPECT_TRUE(ibDecodeHeader(cm).contextReceiver);
    // a block header has its block bit
    IbMethod f = compileOk("foo ^[:a | a]");
    EXPECT_EQ(f.literals[0].block->headerWord & 0xFF, 0x80u | 0x10u | 3u);
    // Decoding has to give back what the compiler recorded in each form. For a this means {96}
    // alone, so the padding no-ops must not show up among the decoded bytecodes.
    for (const IbMethod* m : {&a, &b, &c, &d, &e}) {
        IbDecodedHeader h = ibDecodeHeader(*m);
        EXPECT_EQ(h.bytecodes, m->bytecodes);
        EXPECT_EQ(h.numArgs, m->numArgs);
        EXPECT_EQ(h.numTemps, m->numTemps);
    }
}

// At the innermost send fifteen values wait on the stack, fourteen x and the 1. Such a method has
// to use the extended header, whose decoded frame size must leave room for them.
TEST(IbCompiler, DeepStackStatesItsFrame) {
    std::string src = "foo ^";
    for (int i = 0; i < 14; i++) src += "(x bar: ";
    src += "1";
    for (int i = 0; i < 14; i++) src += ")";
    IbMethod m = compileOk(src);
    IbDecodedHeader h = ibDecodeHeader(m);
    EXPECT_TRUE(h.extended);
    EXPECT_GE(h.frameSize, 16);
}

TEST(IbCompiler, LiteralForms) {
    // Inside a literal array the parentheses need no #, and bare words such as foo:, + and at:put:
    // become symbols, while nil and true stand for their values.
    IbMethod m = compileOk("foo ^#(1 -2 $a 'str' #sym foo: (2 3) #[1 255] nil true 3.5 2.5d 1073741824 -1073741824 + at:put:)");
    ASSERT_EQ(m.literals.size(), 1u);
    const IbLiteral& a = m.literals[0];
    ASSERT_EQ(a.kind, IbLitKind::array);
    ASSERT_EQ(a.elements.size(), 16u);
    EXPECT_EQ(a.elements[0].intValue, 1);
    EXPECT_EQ(a.elements[1].intValue, -2);
    EXPECT_EQ(a.elements[2].kind, IbLitKind::character);
    EXPECT_EQ(a.elements[3].kind, IbLitKind::string);
    EXPECT_EQ(a.elements[4].text, "sym");
    EXPECT_EQ(a.elements[5].text, "foo:");
    EXPECT_EQ(a.elements[6].elements.size(), 2u);
    EXPECT_EQ(a.elements[7].bytes, (std::vector<uint8_t>{1, 255}));
    EXPECT_EQ(a.elements[8].kind, IbLitKind::nil);
    EXPECT_EQ(a.elements[9].kind, IbLitKind::trueValue);
    EXPECT_EQ(a.elements[10].kind, IbLitKind::floatValue);
    EXPECT_EQ(a.elements[11].kind, IbLitKind::doubleValue);
    EXPECT_EQ(a.elements[11].number, 2.5);
    EXPECT_EQ(a.elements[12].kind, IbLitKind::largeInteger);
    EXPECT_FALSE(a.elements[12].negative);
    // The bytes hold the magnitude, lowest first: 1073741824 is 0x40000000. The sign is kept apart
    // in negative, as the next element shows.
    EXPECT_EQ(a.elements[12].bytes, (std::vector<uint8_t>{0, 0, 0, 0x40}));
    EXPECT_TRUE(a.elements[13].negative);
    EXPECT_EQ(a.elements[14].text, "+");
    EXPECT_EQ(a.elements[15].text, "at:put:");
    // the SmallInteger range ends exactly at 2^29 - 1 and -2^29
    EXPECT_EQ(compileOk("foo ^536870911").literals[0].kind, IbLitKind::smallInteger);
    // 536870912 is 2^29, one past the largest. Two of the 32 bits of a word are the tag, which
    // leaves 30 for a signed value.
    EXPECT_EQ(compileOk("foo ^536870912").literals[0].kind, IbLitKind::largeInteger);
    EXPECT_EQ(compileOk("foo ^-536870912").literals[0].kind, IbLitKind::smallInteger);
    EXPECT_EQ(compileOk("foo ^-536870913").literals[0].kind, IbLitKind::largeInteger);
    // Without a decimal point 1e100 is an integer, not a Float. It needs 333 bits, which fill 42
    // bytes.
    EXPECT_EQ(compileOk("foo ^1e100").literals[0].bytes.size(), 42u);
    // the edges of what a Float literal holds; a zero stays a zero
    EXPECT_EQ(compileOk("foo ^3.4028235e38").literals[0].kind, IbLitKind::floatValue);   // the largest Float, printed
    // Below the smallest normal Float but still held as a denormal, so it is accepted; 1.0e-50
    // would become zero and is refused.
    EXPECT_EQ(compileOk("foo ^1.0e-38").literals[0].kind, IbLitKind::floatValue);
    EXPECT_EQ(compileOk("foo ^0.0e-99").literals[0].number, 0.0);
    EXPECT_EQ(compileOk("foo ^1.0d100").literals[0].number, 1.0e100);
    EXPECT_EQ(compileOk("foo ^#foo:bar:").literals[0].text, "foo:bar:");
    EXPECT_EQ(compileOk("foo ^#'hello world'").literals[0].text, "hello world");
    EXPECT_EQ(compileOk("foo ^'it''s'").literals[0].bytes.size(), 4u);
}

TEST(IbCompiler, ErrorsNameFileLineAndColumn) {
    EXPECT_EQ(compileError("foo ^zork"), "t.st:3:6: undeclared variable 'zork'");
    EXPECT_EQ(compileError("foo: a a := 1"), "t.st:3:8: cannot assign to argument 'a'");
    // The position is where the missing parenthesis was noticed, the end of the second line:
    // column 10, just after the 2.
    EXPECT_EQ(compileError("foo\n  ^(1 + 2"), "t.st:4:10: ')' expected");
    EXPECT_EQ(compileError("foo ^'abc"), "t.st:3:6: unterminated string");
    EXPECT_EQ(compileError("foo | a a | ^a"), "t.st:3:9: 'a' declared twice");
    EXPECT_EQ(compileError("foo self := 1"), "t.st:3:5: cannot assign to 'self'");
    EXPECT_EQ(compileError("foo 1 to: 2 do: [:i | i := 3]"), "t.st:3:23: cannot assign to argument 'i'");
    EXPECT_EQ(compileError("foo <primitive: 60 error: self> ^1"), "t.st:3:27: 'self' cannot be declared");
    // number literals their kind cannot hold would become an infinity or zero
    EXPECT_EQ(compileError("foo ^1.0e100 printString"),
              "t.st:3:6: the Float literal 1.0e100 is out of range (a Float has 4 bytes; the Double 1.0d100 holds it)");
    // One step in the last digit above the largest accepted literal, 3.4028235e38. The message
    // suggests the same digits with d, which a Double can hold; 2.5d400 has no wider kind to
    // offer, so its message stops sooner.
    EXPECT_EQ(compileError("foo ^3.4028236e38"), "t.st:3:6: the Float literal 3.4028236e38 is out of range (a Float has 4 bytes; the Double 3.4028236d38 holds it)");
    EXPECT_EQ(compileError("foo ^#(3.5e39)"), "t.st:3:8: the Float literal 3.5e39 is out of range (a Float has 4 bytes; the Double 3.5d39 holds it)");
    EXPECT_EQ(compileError("foo ^1.0e-50"), "t.st:3:6: the Float literal 1.0e-50 is out of range (a Float has 4 bytes; the Double 1.0d-50 holds it)");
    EXPECT_EQ(compileError("foo ^2.5d400"), "t.st:3:6: the Double literal 2.5d400 is out of range");
    // branches and loops beyond the reach of the jump bytecodes
    std::string many;
    // Each statement takes three bytes (push, send, pop), so the block is about 1200 bytes long.
    // The error is placed at the control message, not at the block.
    for (int i = 0; i < 400; i++) many += "x foo. ";
    EXPECT_EQ(compileError("foo x ifTrue: [" + many + "]"), "t.st:3:7: code too large for a jump");
    EXPECT_EQ(compileError("foo [x] whileTrue: [" + many + "]"), "t.st:3:9: code too large for a jump");
}

TEST(IbCompiler, EveryTruncatedSourceFailsCleanlyOrCompiles) {
    const std::string src =
        "foo: a bar: b <primitive: 60 error: ec> | t u | t := #(1 $a 'x' #(2) #[3]) , {a. b}. "
        "u := [:k | | v | v := k + x. [^v] value] value: 3. "
        "a ifNil: [^nil] ifNotNil: [:w | w foo; bar: 1]. 1 to: 3 do: [:i | t := t + i]. "
        "[u < 2] whileTrue: [u := u + 1]. ^super foo: (t > 2 and: [u isNil or: [ec == 16r1F]])";
    // n goes up to and including the full length, so the last round compiles the whole source. A
    // shorter prefix may be a complete method too, and then it has to pass the checker.
    for (size_t n = 0; n <= src.size(); n++) {
        IbMethod m;
        std::string err;
        if (ibCompileSource(src.substr(0, n), "t.st", 1, 1, testScope(), &m, &err)) {
            EXPECT_TRUE(ibCheckMethod(m, 2, &err)) << n << ": " << err;
        } else {
            // Only a truncated source may fail; the complete one must compile.
            EXPECT_LT(n, src.size()) << err;
            EXPECT_EQ(err.rfind("t.st:1:", 0), 0u) << n << ": " << err;
        }
    }
}

TEST(IbCompiler, CheckerRejectsBrokenMethods) {
    IbMethod m = compileOk("foo ^x ifTrue: [1] ifFalse: [2]");
    std::string err;
    IbMethod bad = m;
    // 194 skips three bytes where 193 skipped two, so the false path lands on the return with an
    // empty stack while the true path arrives with one value.
    bad.bytecodes = {0, 194, 74, 107, 75, 101};  // the two paths reach the return with different depths
    bad.smallHeader = false;
    bad.headerBytes = {0};
    // The header bytes carry a copy of the bytecodes, so both are rebuilt together; otherwise the
    // checker might refuse the method for the mismatch and not for the jump. The leading 0 states
    // no arguments and no temporaries.
    bad.headerBytes.insert(bad.headerBytes.end(), bad.bytecodes.begin(), bad.bytecodes.end());
    EXPECT_FALSE(ibCheckMethod(bad, 2, &err));
    IbMethod loop = compileOk("foo [x] whileTrue");
    // 64 is a no-op, which leaves the backward jump aiming at something that isn't a loop head;
    // the message is checked to be sure that this was the reason.
    loop.bytecodes[0] = 64;  // the loop head gone
    loop.headerBytes = {0};
    loop.smallHeader = false;
    loop.headerBytes.insert(loop.headerBytes.end(), loop.bytecodes.begin(), loop.bytecodes.end());
    EXPECT_FALSE(ibCheckMethod(loop, 2, &err));
    EXPECT_NE(err.find("loop head"), std::string::npos);
    IbMethod iv = compileOk("foo ^y");
    // y is slot 1, which a class with a single instance variable doesn't have.
    EXPECT_FALSE(ibCheckMethod(iv, 1, &err));
}

// The method itself only creates the block, so finding pushInt 300 and special + shows that the
// listing goes on into the code of its blocks.
TEST(IbCompiler, ListingShowsInstructionsAndBlocks) {
    std::string text = ibListMethod(compileOk("foo: a ^[a + 300]"));
    EXPECT_NE(text.find("Foo>>foo:  args 1 temps 0"), std::string::npos) << text;
    EXPECT_NE(text.find("copyingBlock lit n 0 1"), std::string::npos) << text;
    EXPECT_NE(text.find("pushInt 300"), std::string::npos) << text;
    EXPECT_NE(text.find("special +"), std::string::npos) << text;
}

}  // namespace
