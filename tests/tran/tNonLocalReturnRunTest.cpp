// Non-local returns inside inlined loops and conditionals of blocks, and the sends after them, run end to end under several engine options.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

// One case: a class-side method of NlrRuns (its body) and the answer it must give.
struct NlrCase {
    const char* selector;
    const char* body;
    int32_t answer;
};

// A return from inside a loop, or a conditional return followed by a send of three or more
// arguments: the depth of the operand stack after the return's path must be that of its
// other paths, at loop heads and at joins alike.
const NlrCase kCases[] = {
    // returns inside inlined loops of a block
    {"toDoReturn", "#(6) do: [:e | 0 to: 3 do: [:i | ^0]]. ^1", 0},
    {"toDoIfTrueReturn", "#(6) do: [:e | 0 to: 3 do: [:i | 0 = 0 ifTrue: [^0]]]. ^1", 0},
    {"whileFalseReturn", "#(6) do: [:e | [0 = 1] whileFalse: [^0]]. ^1", 0},
    {"whileTrueCounted", "#(6) do: [:e | | k | k := 0. [k < 3] whileTrue: [k := k + 1. k = 2 ifTrue: [^k]]]. ^1", 2},
    {"timesRepeatReturn", "#(6) do: [:e | 3 timesRepeat: [e = 6 ifTrue: [^7]]]. ^1", 7},
    {"toDoInValuedBlock", "^[:e | 1 to: 3 do: [:i | i = 2 ifTrue: [^i * 10]]. 5] value: 1", 20},
    {"whileConditionReturns", "#(6) do: [:e | [^e + 1] whileTrue]. ^1", 7},
    {"toByDoDown", "#(6) do: [:e | 9 to: 1 by: -2 do: [:i | i < 4 ifTrue: [^i]]]. ^1", 3},
    {"nestedLoops", "#(6) do: [:e | 1 to: 3 do: [:i | 1 to: 3 do: [:j | i * j = 6 ifTrue: [^i * 10 + j]]]]. ^1", 23},
    {"loopAmongOperands", "^[:e | Array with: e with: (1 to: 3 do: [:i | i = 2 ifTrue: [^i * 100]]) with: e] value: 6", 200},
    {"loopInInnerBlock", "^[:x | [:y | 1 to: 3 do: [:i | i = y ifTrue: [^i * 100]]. 0] value: 2] value: 0", 200},
    {"loopRunsOut", "^([:e | 1 to: 3 do: [:i | i = 9 ifTrue: [^0]]. 5] value: 1) + ([:e | 3 timesRepeat: [e = 9 ifTrue: [^0]]. 6] value: 1)", 11},
    // a conditional return, then sends of three or more arguments
    {"ifTrueThenThreeArgs", "^[:x | x = 7 ifTrue: [^9]. self foo: 1 bar: 2 baz: 3] value: 0", 123},
    {"ifTrueThenArrayWith", "^[:x | | a | x = 7 ifTrue: [^9]. a := Array with: 1 with: 2 with: 3. (a at: 1) * 100 + ((a at: 2) * 10) + (a at: 3)] value: 0", 123},
    {"ifTrueThenFourArgs", "^[:x | x = 7 ifTrue: [^9]. self foo: 1 bar: 2 baz: 3 qux: 4] value: 0", 1234},
    {"ifTrueThenPerform", "^[:x | x = 7 ifTrue: [^9]. (3 perform: #between:and: with: 1 with: 5) ifTrue: [1] ifFalse: [0]] value: 0", 1},
    {"ifTrueThenPerformSelf", "^[:x | x = 7 ifTrue: [^9]. self perform: #dtK:with: with: 5 with: 3] value: 0", 53},
    {"ifTrueThenBlockValues", "^[:x | x = 7 ifTrue: [^9]. [:a :b :c | a + b + c] value: 1 value: 2 value: 3] value: 0", 6},
    {"ifTrueTaken", "^([:x | x = 7 ifTrue: [^9]. self foo: 1 bar: 2 baz: 3] value: 7) + 1000", 9},
    {"ifFalseThenThreeArgs", "^[:x | x = 0 ifFalse: [^9]. self foo: 1 bar: 2 baz: 3] value: 0", 123},
    {"andThenThreeArgs", "^[:x | x = 7 and: [^9]. self foo: 1 bar: 2 baz: 3] value: 0", 123},
    {"orValueThenThreeArgs", "^[:x | | r | r := x = 0 or: [^9]. self foo: (r ifTrue: [1] ifFalse: [0]) bar: 2 baz: 3] value: 0", 123},
    {"bothArmsReturn", "^([:x | x = 7 ifTrue: [^9] ifFalse: [^self foo: 1 bar: 2 baz: x]] value: 3) + 1000", 123},
    {"bothArmsReturnInValue", "^([:x | (x = 7 ifTrue: [^9] ifFalse: [^8]) + 1] value: 3) + 1000", 8},
    {"oneArmReturnsThenThreeArgs", "^[:x | x = 7 ifTrue: [^9] ifFalse: [x = 8 ifTrue: [^8]]. self foo: 1 bar: 2 baz: 3] value: 0", 123},
    {"whileBodyThenThreeArgs", "^[:x | | k | k := 0. [k < 5] whileTrue: [k := k + 1. k = 9 ifTrue: [^9]]. self foo: k bar: 2 baz: 3] value: 0", 523},
    {"nestedConditionals", "^[:x | x > 0 ifTrue: [x = 7 ifTrue: [^9]. x = 8 ifTrue: [^8]]. self foo: 1 bar: 2 baz: 3] value: 1", 123},
    {"ifNilThenThreeArgs", "^[:x | x ifNil: [^9]. x ifNotNil: [:v | v = 5 ifTrue: [^5]]. self foo: x bar: 2 baz: 3] value: 1", 123},
    {"innerBlockThenThreeArgs", "^[:x | [:y | y = 7 ifTrue: [^9]. self foo: x bar: y baz: 3] value: 2] value: 1", 123},
    {"returnAmongArguments", "^[:x | self foo: 1 bar: (x = 7 ifTrue: [^9] ifFalse: [2]) baz: 3] value: 0", 123},
    // the same shapes in a method, where ^ is the method's own return
    {"methodIfTrueThenThreeArgs", "^self method: 0", 123},
    {"methodLoopReturn", "1 to: 3 do: [:i | i = 2 ifTrue: [^i]]. ^0", 2},
};

// The class with its helpers, every case, and `all`, which answers how many cases answer wrongly.
std::string nlrSource() {
    std::string s = R"ST(Object subclass: #NlrRuns
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!NlrRuns class methodsFor: 'helpers'!
foo: a bar: b baz: c
	^a * 100 + (b * 10) + c!
foo: a bar: b baz: c qux: d
	^a * 1000 + (b * 100) + (c * 10) + d!
dtK: a with: b
	^a * 10 + b!
method: x
	x = 7 ifTrue: [^9].
	^self foo: 1 bar: 2 baz: 3! !
!NlrRuns class methodsFor: 'cases'!
)ST";
    std::string all = "all\n\t| wrong |\n\twrong := 0.\n";
    for (const NlrCase& c : kCases) {
        s += std::string(c.selector) + "\n\t" + c.body + "!\n";
        all += "\tself " + std::string(c.selector) + " = " + std::to_string(c.answer) +
               " ifFalse: [wrong := wrong + 1].\n";
    }
    return s + all + "\t^wrong! !\n";
}

// Runs every case in one engine; when that fails, each case alone, to name the wrong ones.
void expectNlrCases(const std::string& options) {
    const std::string source = nlrSource();
    DWORD status = 0;
    std::string output;
    if (!runProgram(source, "NlrRuns", "all", &status, &output, options)) return;
    if (status == 0) return;
    ADD_FAILURE() << "options '" << options << "': NlrRuns class>>all answered " << status << "\n" << output;
    for (const NlrCase& c : kCases) {
        if (!runProgram(source, "NlrRuns", c.selector, &status, &output, options)) continue;
        EXPECT_EQ(status, static_cast<DWORD>(c.answer)) << "options '" << options << "': " << c.selector << "\n" << output;
    }
}

// Blocks whose home has returned, with a cannotReturn: that answers: the path goes on at the
// next code after the return with the answer in place of the returned value where that code
// takes a value, and the block answers the answer where no code follows.
const char* const kResumedSource = R"ST(Object subclass: #NlrResumed
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!ContextPart methodsFor: 't'!
cannotReturn: aValue
	^aValue + 100! !
!NlrResumed class methodsFor: 't'!
loopEscaper
	^[:x | 0 to: 3 do: [:i | ^i]. 5]!
valueEscaper
	^[:x | 1000 + (x ifTrue: [3] ifFalse: [^4])]!
tailEscaper
	^[^4]!
afterLoop
	^self loopEscaper value: 0!
asValue
	^self valueEscaper value: false!
asAnswer
	^self tailEscaper value! !
)ST";

}  // namespace

TEST(NonLocalReturnRuns, InLoopsAndBeforeLongSends) { expectNlrCases(""); }

TEST(NonLocalReturnRuns, InLoopsAndBeforeLongSendsWithoutInlinePrimitives) { expectNlrCases("-o 0x10 "); }

TEST(NonLocalReturnRuns, InLoopsAndBeforeLongSendsUnderCollectorStress) { expectNlrCases("-o 31s "); }

TEST(NonLocalReturnRuns, AnsweredCannotReturnGoesOnSoundly) {
    for (const char* options : {"", "-o 0x10 ", "-o 31s "})
        expectPrograms(kResumedSource, "NlrResumed", {{"afterLoop", 5}, {"asValue", 1104}, {"asAnswer", 104}}, options);
}
