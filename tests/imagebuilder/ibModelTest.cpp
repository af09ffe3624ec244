// ibModelTest.cpp: the object graph: class formats, literals, method installation and finishing checks.
#include <gtest/gtest.h>

#include "ibModelKit.h"
#include "imagebuilder/ibHeader.h"

// The whole format word is compared. Its low digits count the fields, so P0 gives 0x4000 and P2,
// with a and b, 0x4002; the rest follows the kind. Bytes and words share 0x1000, so the format
// alone cannot tell those two apart.
TEST(ibModel, classFormatsFollowTheKindAndInheritedFields) {
    kitDefineKernel();
    struct Case { const char* name; IbClassKind kind; std::vector<std::string> vars; uint32_t format; };
    const Case cases[] = {
        {"P0", IbClassKind::pointers, {}, 0x4000},
        {"P2", IbClassKind::pointers, {"a", "b"}, 0x4002},
        {"V1", IbClassKind::indexablePointers, {"a"}, 0x5001},
        {"B0", IbClassKind::bytes, {}, 0x1000},
        {"W0", IbClassKind::words, {}, 0x1000},
        {"K1", IbClassKind::weak, {"a"}, 0xD001},
        {"E2", IbClassKind::ephemeron, {"k", "v"}, 0x14002},
    };
    // All rows are defined in one kernel, so their names must differ, and P2 has to stay defined
    // because Sub below inherits from it.
    for (const Case& c : cases) {
        IbOop cls = kitClass(c.name, "Object", c.vars, c.kind);
        EXPECT_EQ(ibClassFormat(cls), c.format) << c.name;
    }
    // Inherited fields count, and come first.
    kitClass("Sub", "P2", {"c"});
    EXPECT_EQ(ibClassFormat(ibFindClass("Sub")), 0x4003u);
    EXPECT_EQ(ibInstVarIndex(ibFindClass("Sub"), "c"), 2);
    // A metaclass's instances (the class objects) carry Class's fields plus class-side ones.
    ASSERT_TRUE(ibSetClassInstVars(ibFindClass("Sub"), {"count"}, nullptr));
    // Class contributes seven names, at indexes 0 to 6, and Sub's class-side count follows at 7.
    std::vector<std::string> meta = ibAllInstVarNames(ibMetaclassOf(ibFindClass("Sub")));
    ASSERT_EQ(meta.size(), 8u);
    EXPECT_EQ(meta[3], "name");
    EXPECT_EQ(meta[7], "count");
    // At the root the two sides differ: Object has no superclass but its metaclass has Class,
    // which is how class objects come by Class's fields.
    EXPECT_EQ(ibSuperclassOf(ibMetaclassOf(ibFindClass("Object"))), ibFindClass("Class"));
}

TEST(ibModel, badClassDefinitionsAreRefused) {
    kitDefineKernel();
    std::string error;
    IbClassDef d;
    d.name = "Orphan";
    d.superName = "Missing";
    EXPECT_EQ(ibDefineClass(d, &error), ibNone);
    EXPECT_NE(error.find("Missing"), std::string::npos);
    // The definition is reused, so its superclass must now exist; otherwise the missing one could
    // be reported in place of the field x in a class of bytes.
    d.superName = "Object";
    d.kind = IbClassKind::bytes;
    d.instVars = {"x"};
    EXPECT_EQ(ibDefineClass(d, &error), ibNone);
    EXPECT_NE(error.find("cannot have instance variables"), std::string::npos);
    // Redefining Object under one of its subclasses would make a loop.
    d = IbClassDef();
    // Starting from a fresh definition drops the bytes kind and the field x, which are grounds for
    // refusal by themselves.
    d.name = "Object";
    d.superName = "Array";
    EXPECT_EQ(ibDefineClass(d, &error), ibNone);
    EXPECT_NE(error.find("itself"), std::string::npos);
}

TEST(ibModel, integersAreNormalised) {
    kitDefineKernel();
    // The SmallInteger range is -2^29 to 2^29 - 1. Both ends are tested, and then the first value
    // beyond each.
    EXPECT_EQ(ibInteger((1 << 29) - 1), ibSmallInt((1 << 29) - 1));
    EXPECT_EQ(ibInteger(-(1 << 29)), ibSmallInt(-(1 << 29)));
    IbOop big = ibInteger(1 << 29);
    EXPECT_EQ(ibClassOf(big), ibFindClass("LargePositiveInteger"));
    // 2^29 is 0x20000000 and the bytes go lowest first, so 0x20 comes last.
    EXPECT_EQ(ibBytesOf(big), (std::vector<uint8_t>{0, 0, 0, 0x20}));
    IbOop neg = ibInteger(-(int64_t(1) << 29) - 1);
    EXPECT_EQ(ibClassOf(neg), ibFindClass("LargeNegativeInteger"));
    // The magnitude is 2^29 + 1, or 0x20000001. The class alone carries the sign; the bytes are
    // not in two's complement.
    EXPECT_EQ(ibBytesOf(neg), (std::vector<uint8_t>{1, 0, 0, 0x20}));
    // Leading zero bytes are dropped, and a magnitude that fits answers a SmallInteger.
    EXPECT_EQ(ibLargeInteger(true, {5, 0, 0, 0, 0}), ibSmallInt(-5));
    EXPECT_TRUE(ibIsImmutable(big));
}

TEST(ibModel, literalsBecomeSharedObjects) {
    kitDefineKernel();
    kitClass("Holder", "Object", {"slot"});
    // Shared has to be declared before the method is installed, because installing resolves the
    // cvar literal and fails on an undeclared name.
    ASSERT_TRUE(ibAddClassVars(ibFindClass("Holder"), {"Shared"}, nullptr));
    IbMethod m;
    m.selector = "lits";
    m.className = "Holder";
    m.headerBytes = {0x10, 73, 101};
    IbLiteral sym{IbLitKind::symbol};
    sym.text = "foo:bar:";
    IbLiteral glob{IbLitKind::binding};
    glob.text = "Transcript";
    IbLiteral cvar{IbLitKind::binding};
    cvar.text = "Shared";
    cvar.bindingClass = "Holder";
    IbLiteral meta{IbLitKind::classObject};
    meta.text = "Holder";
    // With intValue 1 the literal resolves to Holder's metaclass instead of Holder itself, as slot
    // 6 shows below.
    meta.intValue = 1;
    IbLiteral arr{IbLitKind::array};
    arr.elements = {sym, IbLiteral{IbLitKind::trueValue}};
    IbLiteral clean{IbLitKind::cleanBlock};
    clean.block = std::make_shared<IbMethod>();
    clean.block->isBlock = true;
    clean.block->className = "Holder";
    clean.block->headerBytes = {0x20, 98};
    // The order matters to the checks below: literal i is expected in method slot 3 + i, after the
    // class in slot 1 and the selector in slot 2, so sym lands in slot 3 and clean in slot 8.
    m.literals = {sym, glob, cvar, meta, arr, clean};
    std::string error;
    IbOop method = ibInstallMethod(m, &error);
    ASSERT_NE(method, ibNone) << error;
    EXPECT_EQ(ibSlotAt(method, 1), ibFindClass("Holder"));
    EXPECT_EQ(ibSlotAt(method, 2), ibSymbol("lits"));
    EXPECT_EQ(ibSlotAt(method, 3), ibSymbol("foo:bar:"));
    EXPECT_EQ(ibSlotAt(method, 4), ibGlobalBinding("Transcript", false));
    // Asking through the metaclass must find the very binding that was declared on the class, so
    // both sides share one variable.
    EXPECT_EQ(ibSlotAt(method, 5), ibClassVarBinding(ibMetaclassOf(ibFindClass("Holder")), "Shared"));
    EXPECT_EQ(ibSlotAt(method, 6), ibMetaclassOf(ibFindClass("Holder")));
    EXPECT_EQ(ibSlotAt(ibSlotAt(method, 7), 0), ibSymbol("foo:bar:"));
    IbOop closure = ibSlotAt(method, 8);
    EXPECT_EQ(ibClassOf(closure), ibFindClass("BlockClosure"));
    // Slot 0 of the closure is the compiled block, laid out like a method: its class is in slot 1,
    // and slot 2, where a method keeps its selector, is nil.
    EXPECT_EQ(ibSlotAt(ibSlotAt(closure, 0), 1), ibFindClass("Holder"));
    EXPECT_EQ(ibSlotAt(ibSlotAt(closure, 0), 2), ibNil());
    EXPECT_EQ(ibSlotAt(closure, 1), ibNil());
    // Reinstalling a selector replaces the method; lookup goes up the superclass chain.
    IbOop again = ibInstallMethod(m, &error);
    EXPECT_EQ(ibLocalMethod(ibFindClass("Holder"), "lits"), again);
    kitClass("SubHolder", "Holder", {});
    EXPECT_EQ(ibLookupMethod(ibFindClass("SubHolder"), "lits"), again);
    // An undefined class variable is an error, not a new global.
    cvar.text = "Missing";
    m.literals = {cvar};
    EXPECT_EQ(ibInstallMethod(m, &error), ibNone);
    EXPECT_NE(error.find("Missing"), std::string::npos);
}

TEST(ibModel, methodDictionariesAreSortedFromTheSearchLimit) {
    for (int methods : {79, 80}) {
        kitDefineKernel();
        kitClass("Many", "Object", {});
        for (int i = 0; i < methods; ++i) kitMethod("Many", "m" + std::to_string(i), {96});
        ASSERT_EQ(kitFinish(), "");
        IbOop dict = ibSlotAt(ibFindClass("Many"), ibClsMethodDictX);
        // Slot 0 holds the count and selector and method pairs follow, so pair i starts at slot 1
        // + 2 * i: 79 methods take 159 slots and 80 take 161.
        ASSERT_EQ(ibSlotCount(dict), 1u + 2 * methods);
        EXPECT_EQ(ibSlotAt(dict, 0), ibSmallInt(methods));
        bool sorted = true, inOrder = true;
        for (int i = 1; i < methods; ++i) {
            sorted &= ibHashOf(ibSlotAt(dict, 1 + 2 * (i - 1))) <= ibHashOf(ibSlotAt(dict, 1 + 2 * i));
            inOrder &= ibSlotAt(dict, 1 + 2 * i) == ibSymbol("m" + std::to_string(i));
        }
        for (int i = 0; i < methods; ++i) {
            IbOop sel = ibSlotAt(dict, 1 + 2 * i);
            // Selector and method must move together: sorting that moved only the selectors would
            // pass the order check and still pair them with the wrong methods.
            EXPECT_EQ(ibSlotAt(dict, 2 + 2 * i), ibLocalMethod(ibFindClass("Many"), ibSymbolText(sel)));
        }
        // From 80 methods on the selectors lie in ascending hash order, equal hashes allowed; with
        // 79 they keep the order of installation.
        if (methods == 80) EXPECT_TRUE(sorted);
        else EXPECT_TRUE(inOrder);
    }
}

TEST(ibModel, classObjectsCarryTheirFields) {
    kitDefineKernel();
    IbOop pt = ibFindClass("Point");
    ASSERT_EQ(kitFinish(), "");
    EXPECT_EQ(ibSlotAt(pt, ibClsSuperclassX), ibFindClass("Object"));
    EXPECT_EQ(ibSlotAt(pt, ibClsFormatX), ibSmallInt(0x4002));
    EXPECT_EQ(ibSlotAt(pt, ibClsNameX), ibSymbol("Point"));
    EXPECT_EQ(ibSymbolText(ibSlotAt(ibSlotAt(pt, ibClsInstVarNamesX), 1)), "y");
    EXPECT_EQ(ibSlotCount(pt), 7u);  // Class's six fields and its category
    IbOop meta = ibMetaclassOf(pt);
    EXPECT_EQ(ibClassOf(pt), meta);
    EXPECT_EQ(ibClassOf(meta), ibFindClass("Metaclass"));
    // The class and its metaclass point at each other, through the class pointer one way and this
    // slot the other.
    EXPECT_EQ(ibSlotAt(meta, ibMetaThisClassX), pt);
    EXPECT_EQ(ibSlotAt(meta, ibClsSuperclassX), ibMetaclassOf(ibFindClass("Object")));
    EXPECT_EQ(ibSlotAt(ibMetaclassOf(ibFindClass("Object")), ibClsSuperclassX), ibFindClass("Class"));
    EXPECT_EQ(ibSlotAt(ibFindClass("Object"), ibClsSuperclassX), ibNil());
    EXPECT_EQ(ibGlobalValue("Point"), pt);
    EXPECT_EQ(ibClassOf(ibGlobalValue("Processor")), ibFindClass("ProcessorScheduler"));
}

TEST(ibModel, finishingRefusesGraphsTheEngineCouldNotRun) {
    struct Case { const char* what; int priority; int priorities; const char* skip; const char* expect; };
    // Priorities count from 1 up to the number of lists, so both 0 and 9 of 8 are refused. The row
    // without lists uses priority 1, so that the complaint is about the lists. The remaining rows
    // leave one class out of the kernel through skip.
    const Case cases[] = {
        {"priority 0", 0, 8, nullptr, "priority 0 lies outside"},
        {"priority above the lists", 9, 8, nullptr, "priority 9 lies outside the 8"},
        {"no ready lists", 1, 0, nullptr, "ready lists"},
        {"missing Semaphore", 4, 8, "Semaphore", "class named Semaphore"},
        {"missing Process", 4, 8, "Process", "class named Process"},
        {"missing WeakArray", 4, 8, "WeakArray", "class named WeakArray"},
        {"missing True", 4, 8, "True", "class named True"},
    };
    for (const Case& c : cases) {
        kitDefineKernel(c.skip);
        std::string error = kitFinish(c.priority, c.priorities);
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
        // A refused graph must leave no registry behind, so a caller cannot go on with a
        // half-finished one.
        EXPECT_EQ(ibRegistry(), ibNone) << c.what;
    }
}

TEST(ibModel, objectsMustHaveTheShapeOfTheirClass) {
    // Growing an indexable object is fine; a fixed-size one with an extra field is refused.
    struct Case { const char* cls; const char* expect; };
    const Case cases[] = {{"Array", ""}, {"Point", "does not have the shape of its class Point"}};
    for (const Case& c : cases) {
        kitDefineKernel();
        IbOop o = ibNewInstance(ibFindClass(c.cls), 0);
        // Point has slots 0 and 1, so writing slot 2 gives the object a third one that its class
        // does not declare. Array has no fixed fields, so there the same write only makes it
        // longer.
        ibSlotAtPut(o, 2, ibNil());
        ibSetGlobal("Planted", o);
        std::string error = kitFinish();
        // An empty expectation means success and needs its own branch, since searching for an
        // empty text would succeed on any error.
        if (c.expect[0] == 0) EXPECT_EQ(error, "") << c.cls;
        else EXPECT_NE(error.find(c.expect), std::string::npos) << c.cls << ": " << error;
    }
}

TEST(ibModel, startMethodMustBeResumable) {
    struct Case { const char* what; std::vector<uint8_t> bytecodes; bool frame; size_t args; const char* expect; };
    const Case cases[] = {
        {"answers a constant without a frame", {73, 101}, false, 0, "without a frame"},
        {"answers self without a frame", {96}, false, 0, "without a frame"},
        {"sends, so gets a frame", {112, 101}, false, 0, ""},
        {"wrong argument count", {73, 101}, true, 1, "takes 0 arguments, 1 given"},
    };
    for (const Case& c : cases) {
        kitDefineKernel();
        IbStartSpec start;
        // The sending row passes false for the frame as well, yet must be accepted, because a send
        // gets the method a frame regardless.
        start.method = kitMethod("UndefinedObject", "doIt", c.bytecodes, c.frame, false);
        start.args.assign(c.args, ibNil());
        std::string error;
        ibFinishModel(start, &error);
        if (c.expect[0] == 0) EXPECT_EQ(error, "") << c.what;
        else EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ibModel, headersDecodeInBothForms) {
    IbHeaderInfo h;
    // SmallInteger form: bytecodes in the top three bytes, three more from a SmallInteger last
    // literal, trailing no-ops dropped; low byte: temps 2, args 1, frame, not a block.
    uint32_t word = (68u << 24) | (96u << 16) | (64u << 8) | 0x40 | (1 << 4) | (2 << 2) | 3;
    // The low two bits of the word are the SmallInteger tag 3, as in raw 0x17, which is (5 << 2) |
    // 3.
    ASSERT_TRUE(ibDecodeHeaderParts(word, nullptr, {ibSmallInt(5)}, &h, nullptr));
    EXPECT_EQ(h.numArgs, 1);
    EXPECT_EQ(h.numTemps, 2);
    EXPECT_EQ(h.frameSize, 12);
    // The SmallInteger was used up as bytecodes, so it no longer counts as a literal.
    EXPECT_EQ(h.literalCount, 0u);
    // The literal SmallInteger 5 is raw 0x17: its top three bytes are 0, 0, 0.
    EXPECT_EQ(h.bytecodes, (std::vector<uint8_t>{68, 96, 64, 0, 0, 0}));
    ASSERT_TRUE(ibDecodeHeaderParts(word, nullptr, {ibSymbol("x")}, &h, nullptr));
    // A Symbol supplies no bytecodes and stays a literal. Now 64 is the last bytecode and is
    // dropped as a no-op, whereas above it was kept because three more bytes followed it.
    EXPECT_EQ(h.bytecodes, (std::vector<uint8_t>{68, 96}));
    EXPECT_EQ(h.literalCount, 1u);
    // Extended ByteArray form with a primitive.
    std::vector<uint8_t> bytes = {0x80 | 0x08, 2, 3, 20, 254, 0, 60, 219, 3};
    // Here the arguments, temporaries and frame size have a byte each (2, 3, 20), and 254, 0, 60
    // after them gives primitive 60.
    ASSERT_TRUE(ibDecodeHeaderParts(ibNone, &bytes, {}, &h, nullptr));
    EXPECT_TRUE(h.extended);
    EXPECT_TRUE(h.unwind);
    EXPECT_EQ(h.numArgs, 2);
    EXPECT_EQ(h.numTemps, 3);
    EXPECT_EQ(h.frameSize, 20);
    EXPECT_EQ(h.primitive, 60);
    // Short ByteArray form: args in bits 2-3, temps in bits 0-1, block bit 5.
    bytes = {0x20 | (1 << 2) | 1, 16, 125};
    ASSERT_TRUE(ibDecodeHeaderParts(ibNone, &bytes, {}, &h, nullptr));
    EXPECT_TRUE(h.block);
    EXPECT_EQ(h.numArgs, 1);
    EXPECT_EQ(h.numTemps, 1);
    EXPECT_EQ(h.frameSize, 0);
}
