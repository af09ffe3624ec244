// ibFileInTest.cpp: chunk-format reading into the model, and the whole kernel filed in and checked.
#include <gtest/gtest.h>

#include "imagebuilder/ibFileIn.h"

namespace {

// Starts from an empty model with the kernel's root classes filed in.
void freshModel() {
    // The model and the list of filed-in methods are reached through free functions that take no
    // model argument, so they outlive a single test. Both resets come before any file-in;
    // otherwise classes and method positions from an earlier test would show up in the next.
    ibResetModel();
    ibResetFileIn();
}

// The four methods come in the order balance, deposit:, bang, count, and the test below picks them
// by that position, so a method added or moved here shifts its indexes. A chunk ends at a single
// '!', and the extra ' !' after a method closes its methodsFor: section.
const char* kSample =
    "nil subclass: #Root instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Root subclass: #Account\n"
    "\tinstanceVariableNames: 'balance owner'\n"
    "\tclassVariableNames: 'Rate'\n"
    "\tpackage: 'Test'!\n"
    "Root variableByteSubclass: #Blob instanceVariableNames: '' classVariableNames: '' package: 'Test'!\n"
    "Account class instanceVariableNames: 'count'!\n"
    "Account comment: 'Money kept for an owner.'!\n"
    "\n"
    "!Account methodsFor: 'access'!\n"
    "balance\n"
    "\t^balance!\n"
    "deposit: n\n"
    "\tbalance := balance + n.\n"
    "\tRate := n!\n"
    "bang\n"
    "\t^'a!!b'! !\n"
    "\n"
    "!Account class methodsFor: 'creation'!\n"
    "count\n"
    "\t^count! !\n"
    "Account initialize!\n";

TEST(IbFileIn, DefinesClassesAndInstallsMethods) {
    freshModel();
    std::string err;
    ASSERT_TRUE(ibFileInText(kSample, "sample.st", &err)) << err;
    IbOop account = ibFindClass("Account");
    ASSERT_NE(account, ibNone);
    EXPECT_EQ(ibAllInstVarNames(account), (std::vector<std::string>{"balance", "owner"}));
    EXPECT_EQ(ibClassKindOf(ibFindClass("Blob")), IbClassKind::bytes);
    EXPECT_NE(ibClassVarBinding(account, "Rate"), ibNone);
    EXPECT_NE(ibLocalMethod(account, "balance"), ibNone);
    EXPECT_NE(ibLocalMethod(account, "deposit:"), ibNone);
    EXPECT_NE(ibLocalMethod(ibMetaclassOf(account), "count"), ibNone);
    // Account and its metaclass keep separate methods: count was filed in under 'Account class',
    // so looking it up on the instance side must find nothing.
    EXPECT_EQ(ibLocalMethod(account, "count"), ibNone);
    const std::vector<IbMethod>& ms = ibFiledInMethods();
    ASSERT_EQ(ms.size(), 4u);
    // Root adds no instance variables, so balance has index 0, and that index is the first byte of
    // the method; the return makes up the rest.
    EXPECT_EQ(ms[0].bytecodes, (std::vector<uint8_t>{0, 101}));
    // a class variable store goes through its binding, owned by the defining class
    const IbMethod& dep = ms[1];
    // It starts false so that a method with no binding for Rate fails too, not only one whose
    // binding names another class.
    bool sawRate = false;
    for (const IbLiteral& l : dep.literals)
        if (l.kind == IbLitKind::binding && l.text == "Rate") sawRate = l.bindingClass == "Account";
    EXPECT_TRUE(sawRate);
    // a doubled '!' inside a chunk is one '!'
    EXPECT_EQ(std::string(ms[2].literals[0].bytes.begin(), ms[2].literals[0].bytes.end()), "a!b");
    // the class-side method reads the class-side instance variable
    EXPECT_EQ(ms[3].bytecodes[0], ibInstVarIndex(ibMetaclassOf(account), "count"));
    EXPECT_TRUE(ibCheckGlobals(&err)) << err;
    // The last chunk of the sample is kept as statement text, with '.' and a newline in place of
    // its '!'. The class definitions and the comment: chunk leave nothing here.
    EXPECT_EQ(ibStartupStatements(), "Account initialize.\n");
}

TEST(IbFileIn, EveryTruncatedFileFailsCleanlyOrFilesIn) {
    std::string text = kSample;
    // The bound is inclusive, so the cuts run from the empty text to the whole sample. Each cut
    // gets a fresh model, or classes defined by a shorter cut would still exist for the next one.
    // Either outcome is accepted; a failure must only give a message that begins with the file's
    // name.
    for (size_t n = 0; n <= text.size(); n++) {
        freshModel();
        std::string err;
        if (!ibFileInText(text.substr(0, n), "cut.st", &err))
            EXPECT_EQ(err.rfind("cut.st:", 0), 0u) << n << ": " << err;
    }
}

TEST(IbFileIn, ErrorsNameTheFileLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Lines and columns count from 1. In the first case the fourth line is '  ^a +! !': the caret
    // is in column 3, the '+' in column 6, and the error points at column 7, the '!' where an
    // operand was due. In the last case column 2 is the class name just behind the '!'.
    const Case cases[] = {
        {"nil subclass: #Root instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
         "!Root methodsFor: 'x'!\nfoo\n  ^a +! !\n",
         "bad.st:4:7: expression expected"},
        {"nil subclass: #Root instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
         "!Root methodsFor: 'x'!\nfoo\n  ^b! !\n",
         "bad.st:4:4: undeclared variable 'b'"},
        {"Nothing subclass: #Root instanceVariableNames: '' classVariableNames: '' package: 'T'!\n",
         "bad.st:1:1: unknown superclass Nothing"},
        {"!Missing methodsFor: 'x'!\nfoo ^1! !\n", "bad.st:1:2: unknown class Missing"},
    };
    for (const Case& c : cases) {
        freshModel();
        std::string err;
        EXPECT_FALSE(ibFileInText(c.text, "bad.st", &err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
}

TEST(IbFileIn, UndefinedGlobalsAreFound) {
    freshModel();
    std::string err;
    // Unlike the lowercase b of the test above, a capitalized unknown name does not stop the
    // file-in, since a later chunk or file may still define it. Declared passes because Smalltalk
    // at:put: declares it before its use.
    ASSERT_TRUE(ibFileInText("nil subclass: #Root instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                             "!Root methodsFor: 'x'!\nfoo\n  ^Later! !\n"
                             "Smalltalk at: #Declared put: nil!\n"
                             "!Root methodsFor: 'x'!\nbar\n  ^Declared! !\n",
                             "g.st", &err))
        << err;
    EXPECT_FALSE(ibCheckGlobals(&err));
    EXPECT_EQ(err, "g.st:3:1: undefined global 'Later'");
    ASSERT_TRUE(ibFileInText("Root subclass: #Later instanceVariableNames: '' classVariableNames: '' package: 'T'!\n",
                             "g2.st", &err));
    EXPECT_TRUE(ibCheckGlobals(&err)) << err;
}

TEST(IbKernel, FilesInAndEveryMethodPassesItsChecks) {
    freshModel();
    std::string err;
    ASSERT_TRUE(ibFileInKernel(ibDefaultKernelDir(), &err)) << err;
    const std::vector<IbMethod>& ms = ibFiledInMethods();
    // A lower bound keeps the loops below from passing on an empty or mostly unread kernel; the
    // counts of blocks and primitives serve the same end.
    EXPECT_GT(ms.size(), 300u);
    int withBlocks = 0, withPrims = 0;
    for (const IbMethod& m : ms) {
        IbOop cls = ibFindClass(m.className);
        ASSERT_NE(cls, ibNone) << m.className;
        // Class-side code reads the metaclass's instance variables, so the count given to
        // ibCheckMethod has to come from there.
        if (m.classSide) cls = ibMetaclassOf(cls);
        std::string cerr;
        EXPECT_TRUE(ibCheckMethod(m, (int)ibAllInstVarNames(cls).size(), &cerr)) << cerr;
        for (const IbLiteral& l : m.literals)
            if (l.block) withBlocks++;
        if (m.primitive >= 0) withPrims++;
    }
    EXPECT_GT(withBlocks, 20);
    // methods that may run on contexts read their fields through the engine; others do not
    for (const IbMethod& m : ms) {
        bool onContexts = m.className == "ContextPart" && !m.classSide;
        if (m.className == "ContextPart" || m.className == "Object" || m.className == "BlockClosure")
            EXPECT_EQ(ibDecodeHeader(m).contextReceiver, onContexts) << m.className << ">>" << m.selector;
        if (m.className == "BlockClosure" && (m.selector == "ensure:" || m.selector == "ifCurtailed:"))
            EXPECT_TRUE(ibDecodeHeader(m).unwind) << m.selector;
    }
    EXPECT_GT(withPrims, 50);
    // every selector the kernel sends is implemented by some class (or metaclass)
    std::vector<const IbMethod*> all;
    for (const IbMethod& m : ms) all.push_back(&m);
    // The list works as a queue: blocks found in a method's literals are appended and later
    // scanned themselves, which reaches blocks nested in blocks. The outer loop goes by index
    // because push_back may move the vector's storage; the inner one walks the literals of the
    // method pointed to, which do not move. The pointers own nothing.
    for (size_t k = 0; k < all.size(); k++)
        for (const IbLiteral& l : all[k]->literals)
            if (l.block) all.push_back(l.block.get());
    std::vector<IbOop> classes = ibAllClasses();
    for (const IbMethod* m : all) {
        const std::vector<uint8_t>& bc = m->bytecodes;
        for (size_t pc = 0; pc < bc.size();) {
            int op = bc[pc];
            int l = -1, len = 1;
            // The literal index of the selector is the distance from the start of the opcode's
            // group, so 130 names literal 2 (130 - 128) and 146 also names literal 2 (146 - 144).
            // Longer forms carry it in an operand byte: the low five bits of the second byte, or
            // the whole third byte. An l left at -1 means there is no selector to look up.
            if (op >= 112 && op <= 159) l = op < 128 ? op - 112 : op < 144 ? op - 128 : op < 152 ? op - 144 : op - 152;
            else if (op == 204 || op == 205 || op == 241 || op == 242) l = bc[pc + 1] & 31;
            else if (op == 243 || op == 244 || op == 252 || op == 253) l = bc[pc + 2];
            // The length must be right for every opcode, even those that send nothing: one wrong
            // step and operand bytes would be read as opcodes from there on. Opcode 254 takes
            // three bytes only at the very start of a method.
            if ((op >= 203 && op <= 242) && op != 214 && op != 221) len = 2;
            if (op == 243 || op == 244 || op == 245 || op == 246 || op == 247 || op == 249 || op == 250 ||
                op == 252 || op == 253 || (op == 254 && pc == 0))
                len = 3;
            if (l >= 0) {
                std::string sel = m->literals[(size_t)l].text;
                bool found = false;
                // The receiver's class is not known here, so an implementation on either side of
                // any class is enough; the check catches misspelled or missing selectors, not
                // sends to the wrong kind of object.
                for (IbOop c : classes)
                    if (ibLocalMethod(c, sel) != ibNone || ibLocalMethod(ibMetaclassOf(c), sel) != ibNone) found = true;
                EXPECT_TRUE(found) << m->className << ">>" << m->selector << " sends #" << sel;
            }
            pc += (size_t)len;
        }
    }
    // These names come from a table and not from a method's literals, so they get the same search
    // on their own.
    for (const IbSpecialSelector& sp : ibSpecialSelectors) {
        bool found = false;
        for (IbOop c : classes)
            if (ibLocalMethod(c, sp.name) != ibNone || ibLocalMethod(ibMetaclassOf(c), sp.name) != ibNone) found = true;
        EXPECT_TRUE(found) << "special selector #" << sp.name;
    }
    // the graph the kernel makes is one the writer accepts
    IbOop cls = ibFindClass("Object");
    // The expression is compiled as the entry method but not run; the test asks only that
    // ibFinishModel accepts the whole graph with it.
    IbOop start = ibCompileDoit("^(3 + 4) * 6", cls, "doit", &err);
    ASSERT_NE(start, ibNone) << err;
    IbStartSpec entry;
    entry.method = start;
    EXPECT_NE(ibFinishModel(entry, &err), ibNone) << err;
}

}  // namespace

// A method with <cFunction: 'name'> becomes a CPrimitiveMethod: header, class, selector, then the
// unlinked function and its name, then the literals; without primitive 394 it is refused.
TEST(IbFileIn, CFunctionMethodsAreCPrimitiveMethods) {
    freshModel();
    std::string err;
    // The fresh model holds no kernel, so the source defines the method classes itself. Their
    // instance variables fix the slots read below: header, mclass and selector are 0 to 2,
    // function is 3, functionName is 4, and the first literal, #failed, is 5.
    const char* source =
        "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Object variableSubclass: #CompiledMethod instanceVariableNames: 'header mclass selector' classVariableNames: '' package: 'T'!\n"
        "CompiledMethod variableSubclass: #CPrimitiveMethod instanceVariableNames: 'function functionName' classVariableNames: '' package: 'T'!\n"
        "Object subclass: #Blit instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "!Blit methodsFor: 'calls'!\n"
        "copy\n\t<primitive: 394 error: ec>\n\t<cFunction: 'primitiveCopyBits'>\n\t^#failed! !\n";
    ASSERT_TRUE(ibFileInText(source, "c.st", &err)) << err;
    IbOop m = ibLocalMethod(ibFindClass("Blit"), "copy");
    ASSERT_NE(m, ibNone);
    EXPECT_EQ(ibClassOf(m), ibFindClass("CPrimitiveMethod"));
    ASSERT_GE(ibSlotCount(m), 6u);
    EXPECT_EQ(ibSlotAt(m, 3), ibNil());
    EXPECT_EQ(ibSymbolText(ibSlotAt(m, 4)), "primitiveCopyBits");
    EXPECT_EQ(ibSymbolText(ibSlotAt(m, 5)), "failed");
    // Blit is still in the model from the first source, so the refusal comes from the method
    // itself and not from an unknown class.
    EXPECT_FALSE(ibFileInText("!Blit methodsFor: 'calls'!\nbad\n\t<cFunction: 'f'>\n\t^1! !\n", "bad.st", &err));
    EXPECT_NE(err.find("primitive: 394"), std::string::npos) << err;
}
