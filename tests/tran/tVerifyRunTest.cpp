// Methods that the translation-time check must let run, and damaged fields of temporaries' objects that end cleanly, end to end under several engine options.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

// One case: a class-side method of KindRuns (its body) and the exit status it must give.
struct KindCase {
    const char* selector;
    const char* body;
    int32_t answer;
};

// Legal methods whose sends of kind 1 (no class test) or kind 2 (no tag test) have a receiver
// the check cannot prove to be what the kind takes for granted: they run as checked sends.
// Hand-made methods carry their header byte first; a method installed as `<case>Slot` of
// KindRuns (or SmallInteger) is then sent to an instance.
const KindCase kLegal[] = {
    // a kind-2 send to a temporary holding an Array made earlier: 205, 243 and 206's size form
    {"objectSendToTemp", "^self block: #[33 212 2 76 16 205 0 101] literals: #(#size)", 3},
    {"objectSendToTempInMethod",
     "self install: #[1 212 2 76 16 205 0 101] literals: #(#size) in: KindRuns as: #objectSendToTempInMethodSlot.\n"
     "\t^KindRuns new objectSendToTempInMethodSlot", 3},
    {"wideObjectSendToTemp", "^self block: #[33 212 2 76 16 243 0 0 101] literals: #(#size)", 3},
    {"specialObjectSendToTemp", "^self block: #[33 212 3 76 16 206 18 101] literals: #()", 4},
    {"objectPlusToATempsSmallInteger", "^self block: #[33 216 3 76 16 216 4 206 0 101] literals: #()", 7},
    // kind 2 and kind 1 to self, in an ordinary class, its subclass, and SmallInteger
    {"objectSendToSelf",
     "self install: #[0 68 205 0 101] literals: #(#two) in: KindRuns as: #objectSendToSelfSlot.\n"
     "\t^KindRuns new objectSendToSelfSlot * 100 + KindSub new objectSendToSelfSlot", 220},
    {"uncheckedSendToSelf",
     "self install: #[0 68 204 0 101] literals: #(#two) in: KindRuns as: #uncheckedSendToSelfSlot.\n"
     "\t^KindRuns new uncheckedSendToSelfSlot * 100 + KindSub new uncheckedSendToSelfSlot", 220},
    {"wideUncheckedSendToSelf",
     "self install: #[0 68 244 0 0 101] literals: #(#two) in: KindRuns as: #wideUncheckedSendToSelfSlot.\n"
     "\t^KindSub new wideUncheckedSendToSelfSlot * 100 + KindRuns new wideUncheckedSendToSelfSlot", 2002},
    {"objectSendToSmallIntegerSelf",
     "self install: #[0 68 205 0 101] literals: #(#yourself) in: SmallInteger as: #objectSendToSmallIntegerSelfSlot.\n"
     "\t^3 objectSendToSmallIntegerSelfSlot + 4 objectSendToSmallIntegerSelfSlot", 7},
    // kinds that name the wrong receiver: an immediate, a join with a Character, a send's answer
    {"objectSendToASmallInteger", "^(self block: #[32 28 205 1 101] literals: #(3 #yourself)) + 1", 4},
    {"objectSendToAJoinWithACharacter", "^self block: #[32 72 193 28 107 29 205 2 101] literals: #('abc' $d #asInteger)", 100},
    {"uncheckedSendToASendsAnswer", "^self block: #[32 29 112 204 2 101] literals: #(#size 'abc' #yourself)", 3},
    {"uncheckedSendToAJoinOfTwoConstants",
     "^(self block: #[32 71 193 28 107 29 204 2 101] literals: #('abc' 'de' #size)) * 10 +\n"
     "\t\t(self block: #[32 72 193 28 107 29 204 2 101] literals: #('abc' 'de' #size))", 32},
    // the builder's empty brace: Array new, then a send marked as one to an object
    {"emptyBraceSizePlusThree", "^{} size + 3", 3},
    {"emptyBraceIsNil", "^{} isNil ifTrue: [1] ifFalse: [2]", 2},
    {"emptyBraceConcatenated", "^({} , #(4)) at: 1", 4},
    {"braceConcatenated", "^({5} , #(4)) at: 1", 5},
    // fields of a temporary's object that exist: pointer objects small and large
    {"fieldsOfATempsArray", "^self block: #[33 212 3 76 216 9 220 3 217 0 102 217 3 101] literals: #()", 9},
    {"wideFieldsOfALargeArray", "^self block: #[33 28 76 216 9 246 0 200 245 0 200 101] literals: {Array new: 1000}", 9},
};

// Cases that end the run, each run alone: a literal variable that is a SmallInteger is sent
// value (not understood: the kernel quits with 253); damaged operands of the field bytecodes on
// temporaries (217, 220, 245, 246): a field that the temporary's object lacks sends
// badBytecodeAt: (the kernel quits with 250).
const KindCase kAlone[] = {
    {"literalVariableHoldingASmallInteger", "^self block: #[32 52 101] literals: #(7)", 253},
    {"fieldOfASmallInteger", "^self block: #[33 216 5 76 217 0 101] literals: #()", 250},
    {"fieldBeyondAnArray", "^self block: #[33 212 0 76 217 3 101] literals: #()", 250},
    {"fieldOfNil", "^self block: #[33 217 0 101] literals: #()", 250},
    {"fieldOfAByteArray", "^self block: #[33 28 76 217 0 101] literals: #(#[1 2 3 4 5 6 7 8])", 250},
    {"largerFieldOfACachedTemp", "^self block: #[33 212 0 76 217 0 102 217 5 101] literals: #()", 250},
    {"storeBeyondAnArray", "^self block: #[33 212 0 76 216 9 220 5 70 101] literals: #()", 250},
    {"wideFieldBeyondAnArray", "^self block: #[33 212 0 76 245 0 200 101] literals: #()", 250},
    {"wideStoreIntoACharacter", "^self block: #[33 215 65 76 216 9 246 0 0 70 101] literals: #()", 250},
    {"fieldOfASmallIntegerInMethod",
     "self install: #[1 216 5 76 217 0 101] literals: #() in: KindRuns as: #fieldOfASmallIntegerInMethodSlot.\n"
     "\t^KindRuns new fieldOfASmallIntegerInMethodSlot", 250},
};

// The classes, the helpers that make and install hand-made methods, a placeholder `<case>Slot`
// for every case, every case, and `all`, which answers how many legal cases answer wrongly.
std::string kindSource() {
    std::string s = R"ST(Object subclass: #KindRuns
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'T'!
KindRuns subclass: #KindSub
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!KindRuns methodsFor: 't'!
two
	^2! !
!KindSub methodsFor: 't'!
two
	^20! !
!KindRuns class methodsFor: 'helpers'!
method: bytes literals: literals class: aClass
	| m |
	m := CompiledMethod new: literals size.
	m instVarAt: 1 put: bytes.
	m instVarAt: 2 put: aClass.
	1 to: literals size do: [:i | m basicAt: i put: (literals at: i)].
	^m!
block: bytes literals: literals
	| b |
	b := BlockClosure basicNew.
	b instVarAt: 1 put: (self method: bytes literals: literals class: Object).
	^b value!
install: bytes literals: literals in: aClass as: selector
	| d |
	d := aClass instVarAt: 2.
	1 to: d basicSize by: 2 do: [:i |
		(d basicAt: i) == selector ifTrue: [d basicAt: i + 1 put: (self method: bytes literals: literals class: aClass)]]! !
)ST";
    std::string slots;
    for (const KindCase& c : kLegal) slots += std::string(c.selector) + "Slot\n\t^0!\n";
    for (const KindCase& c : kAlone) slots += std::string(c.selector) + "Slot\n\t^0!\n";
    s += "!KindRuns methodsFor: 'slots'!\n" + slots + "!\n!SmallInteger methodsFor: 'slots'!\n" + slots + "!\n";
    s += "!KindRuns class methodsFor: 'cases'!\n";
    std::string all = "all\n\t| wrong |\n\twrong := 0.\n";
    for (const KindCase& c : kLegal) {
        s += std::string(c.selector) + "\n\t" + c.body + "!\n";
        all += "\tself " + std::string(c.selector) + " = " + std::to_string(c.answer) + " ifFalse: [wrong := wrong + 1].\n";
    }
    for (const KindCase& c : kAlone) s += std::string(c.selector) + "\n\t" + c.body + "!\n";
    return s + all + "\t^wrong! !\n";
}

// Runs the legal cases in one engine (each alone when that fails, to name the wrong ones), then
// every case that ends the run in an engine of its own.
void expectKindCases(const std::string& options) {
    const std::string source = kindSource();
    DWORD status = 0;
    std::string output;
    if (runProgram(source, "KindRuns", "all", &status, &output, options) && status != 0) {
        ADD_FAILURE() << "options '" << options << "': KindRuns class>>all answered " << status << "\n" << output;
        for (const KindCase& c : kLegal) {
            if (!runProgram(source, "KindRuns", c.selector, &status, &output, options)) continue;
            EXPECT_EQ(status, static_cast<DWORD>(c.answer)) << "options '" << options << "': " << c.selector << "\n" << output;
        }
    }
    for (const KindCase& c : kAlone) {
        if (!runProgram(source, "KindRuns", c.selector, &status, &output, options)) continue;
        EXPECT_EQ(status, static_cast<DWORD>(c.answer)) << "options '" << options << "': " << c.selector << "\n" << output;
        // The refused method is named as the report's first frame.
        if (c.answer == 250)
            EXPECT_EQ(output.rfind("Error: CompiledMethod: bad bytecode at ", 0), 0u) << c.selector << "\n" << output;
    }
}

}  // namespace

TEST(VerifyRuns, UnprovedReceiversAreTestedAndTempFieldsChecked) { expectKindCases(""); }

TEST(VerifyRuns, UnprovedReceiversAreTestedAndTempFieldsCheckedWithoutInlinePrimitives) { expectKindCases("-o 0x10 "); }

TEST(VerifyRuns, UnprovedReceiversAreTestedAndTempFieldsCheckedUnderCollectorStress) { expectKindCases("-o 31s "); }
