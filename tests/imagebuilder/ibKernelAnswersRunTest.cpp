// ibKernelAnswersRunTest.cpp: kernel answers a new program meets first, end to end: hashed collections that stay fast, independent copies, reading integers, unique immutable Symbols, Intervals, errors that name their cause, Double rounding, the cleanup of a terminated process.
#include <gtest/gtest.h>

#include <string>

#include "ibCountingCollections.h"
#include "support/runProgram.h"

namespace {

// The programs' own methods, beside the counting collections.
const char* const kAnswersSource = R"ST(Object subclass: #KA
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!KA class methodsFor: 'hashing'!
removals
	"Hashes computed for each removal of the first 10,000 of 20,000 sequential keys (every key of a
	run that a removal re-enters costs one): the average, with the entries left checked."
	| d before |
	d := CountingDictionary new.
	1 to: 20000 do: [:i | d at: i put: i * 2].
	before := d hashes.
	1 to: 10000 do: [:i | d removeKey: i].
	((10001 to: 20000) allSatisfy: [:i | (d at: i) = (i * 2)]) ifFalse: [^'lost an entry'].
	((1 to: 10000) anySatisfy: [:i | d includesKey: i]) ifTrue: [^'kept a removed key'].
	^d size = 10000 and: [d hashes - before // 10000 < 4]!
averageProbesAdding: aCollection
	"The equality tests an add makes on average, each element present once afterwards."
	| s probes |
	s := CountingSet new.
	aCollection do: [:e | s add: e].
	probes := s probes.
	s size = aCollection size ifFalse: [^'lost an element'].
	(aCollection allSatisfy: [:e | s includes: e]) ifFalse: [^'an element is not found'].
	^probes // aCollection size!
points
	"A grid 200 wide: whole diagonals (equal x + y) of points."
	^(self averageProbesAdding: ((0 to: 19999) collect: [:i | (i \\ 200) @ (i // 200)])) < 4!
byteArrays
	| arrays |
	arrays := (1 to: 20000) collect: [:i | (ByteArray new: 4) unsignedLongAt: 0 put: i * 7; yourself].
	^(self averageProbesAdding: arrays) < 4!
largeIntegers
	"LargeIntegers that differ only above their low four bytes."
	^(self averageProbesAdding: ((1 to: 8000) collect: [:i | i bitShift: 32])) < 4!
arrays
	"One-element Arrays, and two-element ones whose elements sum alike."
	^(self averageProbesAdding: ((1 to: 8000) collect: [:i | Array with: i])) < 4
		and: [(self averageProbesAdding: ((0 to: 7999) collect: [:i | {i \\ 100. i // 100}])) < 4]! !
!KA class methodsFor: 'copying'!
orderedCopy
	"A copy changed, added to and removed from; the original as it was."
	| oc c |
	oc := OrderedCollection new add: 1; add: 2; add: 3; yourself.
	c := oc copy.
	c at: 1 put: 99; add: 5; removeFirst.
	20 timesRepeat: [c addFirst: 0].
	^{oc asArray. oc size. c size. c last}!
setCopy
	| s c |
	s := Set new add: 1; add: 2; yourself.
	c := s copy.
	c add: 3.
	3 to: 40 do: [:i | c add: i].
	^{s size. s includes: 3. (1 to: 40) allSatisfy: [:i | c includes: i]. c size}!
dictionaryCopy: aClass
	"A copy whose value at a key changes, that gains keys and loses one."
	| d c |
	d := aClass new at: #a put: 1; yourself.
	c := d copy.
	c at: #a put: 2; at: #b put: 3; removeKey: #a.
	1 to: 30 do: [:i | c at: i put: i].
	^{d size. d at: #a. d includesKey: #b. c size. c includesKey: #a. c at: #b}! !
!KA class methodsFor: 'terminating'!
lockAfterTerminate
	"The holder is terminated inside critical:, the waiter while it waits for the lock: the lock is
	free once, and a later critical: enters."
	| m log holder waiter |
	log := OrderedCollection new.
	m := Semaphore forMutualExclusion.
	holder := [m critical: [log add: #holder. Semaphore new wait]] fork.
	Processor yield.
	waiter := [m critical: [log add: #waiter]] fork.
	Processor yield.
	waiter terminate.
	holder terminate.
	[m critical: [log add: #after]] fork.
	Processor yield.
	^{log asArray. m excessSignals}!
lockOfWokenWaiter
	"The waiter is woken by the signal that hands it the lock, and terminated before it runs."
	| m log waiter |
	log := OrderedCollection new.
	m := Semaphore forMutualExclusion.
	m wait.
	waiter := [m critical: [log add: #waiter]] fork.
	Processor yield.
	m signal.
	waiter terminate.
	[m critical: [log add: #after]] fork.
	Processor yield.
	^{log asArray. m excessSignals}!
cleanupOfWaiter
	"A waiter's blocks run innermost first; one that never ran has none pending; the Semaphore no
	longer holds the waiter."
	| s log waiter fresh |
	log := OrderedCollection new.
	s := Semaphore new.
	waiter := [[[s wait] ifCurtailed: [log add: 1]] ensure: [log add: 2]] fork.
	Processor yield.
	fresh := [[log add: 3] ensure: [log add: 4]] fork.
	fresh terminate.
	waiter terminate.
	s signal.
	^{log asArray. s excessSignals}!
terminateInsideEnsure
	"A process that terminates itself in an ensure: block runs the blocks around it, not the rest
	of that block."
	| log |
	log := OrderedCollection new.
	[[[[log add: 1] ensure: [log add: 2. Processor activeProcess terminate. log add: #never]]
		ensure: [log add: 3]] ifCurtailed: [log add: 4]. log add: #after] fork.
	Processor yield.
	^log asArray!
terminateTwice
	"The second terminate meets the process waiting in a block of the first: the blocks still
	pending run, none twice, and both terminates return."
	| s log p |
	log := OrderedCollection new.
	s := Semaphore new.
	p := [[[s wait] ensure: [log add: 1. s wait. log add: #resumed]] ensure: [log add: 2]] fork.
	Processor yield.
	[p terminate. log add: #first] fork.
	10 timesRepeat: [Processor yield].
	p terminate.
	log add: #second.
	10 timesRepeat: [Processor yield].
	^log asArray!
terminateBeforeItRuns
	"Two terminates before the process has run the cleanup the first asked for: its block runs
	once and both return."
	| s log p |
	log := OrderedCollection new.
	s := Semaphore new.
	p := [[s wait] ensure: [log add: 1]] fork.
	Processor yield.
	[p terminate. log add: #first] fork.
	[p terminate. log add: #second] fork.
	10 timesRepeat: [Processor yield].
	^log asArray!
cleanupFails
	| p |
	p := [[Semaphore new wait] ensure: [nil foo]] fork.
	Processor yield.
	p terminate.
	^0! !
)ST";

// One program: statements whose value is printed, the exit status and what the program prints
// (its output is checked to begin with it).
struct AnswerCase {
    const char* name;
    const char* statements;
    DWORD status;
    const char* output;
};

const AnswerCase kAnswerCases[] = {
    {"sequential keys are removed without re-entering their run", "KA removals", 0, "true\n"},
    {"a grid of Points spreads over the Set", "KA points", 0, "true\n"},
    {"distinct ByteArrays spread over the Set", "KA byteArrays", 0, "true\n"},
    {"LargeIntegers that differ above their low bytes spread over the Set", "KA largeIntegers", 0, "true\n"},
    {"Arrays spread over the Set by their elements", "KA arrays", 0, "true\n"},
    {"equal objects hash alike, a Symbol as the String it equals, a number as the Integer it equals",
     "{(3 @ 4) hash = (3 @ 4) hash. (1.0 @ 2) hash = (1 @ 2) hash. #[1 2 3] hash = #[1 2 3] copy hash. "
     "'abc' hash = #abc hash. (Dictionary new at: 'abc' put: 7; yourself) at: #abc ifAbsent: [0]. "
     "#(1 $a 'b' #c (2)) hash = #(1 $a 'b' #c (2)) copy hash. (Array with: 1.0 with: 2.0d) hash = #(1 2) hash. "
     "(2 raisedTo: 40) hash = (2 raisedTo: 40) asFloat hash. (2 raisedTo: 70) negated hash = (2 raisedTo: 70) negated asDouble hash}",
     0, "#(true true true true 7 true true true true)\n"},
    {"a copy of an OrderedCollection is changed, added to and removed from alone", "KA orderedCopy", 0,
     "#(#(1 2 3) 3 23 5)\n"},
    {"a copy of a Set is added to alone", "KA setCopy", 0, "#(2 false true 40)\n"},
    {"a copy of a Dictionary is changed, added to and removed from alone",
     "{KA dictionaryCopy: Dictionary. KA dictionaryCopy: IdentityDictionary}", 0,
     "#(#(1 1 false 31 false 3) #(1 1 false 31 false 3))\n"},
    {"a Symbol's copy is the Symbol itself", "{#abc copy == #abc. #abc shallowCopy == #abc. #abc copy}", 0,
     "#(true true #abc)\n"},
    {"a new Symbol is refused", "Symbol new: 3", 255,
     "Error: Symbol class error: Symbols are unique: a new one cannot be made\n  Symbol class>>basicNew:\n"},
    {"an Interval with a step of 0 is refused when it is made", "(1 to: 5 by: 0) size", 255,
     "Error: Interval class error: from 1 to 5 by 0: the step must not be zero\n  Interval class>>from:to:by:\n"},
    {"an object beyond the largest one is named so with both sizes", "ByteArray new: 268435457", 240,
     "Error: ByteArray class: an object of 268435457 bytes is larger than the largest object, 268435456 bytes\n"
     "  ByteArray class(Behavior)>>basicNew:\n  ByteArray class(Behavior)>>new:\n"},
    {"a pointer object beyond one segment is named so with both sizes", "Array new: 150000000", 240,
     "Error: Array class: an object of 600000000 bytes is larger than the largest object, 536870911 bytes\n"
     "  Array class(Behavior)>>basicNew:\n  Array class(Behavior)>>new:\n"},
    {"asInteger reads the leading integer, nil without one",
     "{'12abc' asInteger. '3.7' asInteger. '-42' asInteger. 'abc' asInteger. '' asInteger. '-' asInteger. "
     "'123456789012345678901234567890' asInteger}",
     0, "#(12 3 -42 nil nil nil 123456789012345678901234567890)\n"},
    {"a Symbol cannot be stored into", "#abc at: 1 put: $z. #abc", 251,
     "Error: Symbol: cannot store $z at 1 into the immutable #abc\n  Symbol(String)>>at:put:\n"},
    {"a Symbol's bytes cannot be stored into", "#abc basicAt: 2 put: 122. #abc", 251,
     "Error: Symbol: cannot store 122 at 2 into the immutable #abc\n  Symbol(Object)>>basicAt:put:\n"},
    {"an Interval with a Float step answers its elements",
     "{(0 to: 1 by: 0.25) asArray. (1 to: 0 by: -0.5) asArray. (0 to: 1 by: 0.25) last. (1 to: 10 by: 3) asArray. "
     "(5 to: 1) size}",
     0, "#(#(0.0 0.25 0.5 0.75 1.0) #(1.0 0.5 0.0) 1.0 #(1 4 7 10) 0)\n"},
    {"a missing key is named", "Dictionary new at: 42", 255, "Error: Dictionary error: key not found: 42\n"},
    {"a missing key to remove is named", "(Dictionary new at: 1 put: 2; yourself) removeKey: 'one'", 255,
     "Error: Dictionary error: key not found: 'one'\n"},
    {"a character code out of range is named", "Character value: 300", 255,
     "Error: Character class error: value 300 is out of range (0 to 255)\n"},
    {"a process terminated inside critical: frees the lock, one terminated waiting for it does not",
     "KA lockAfterTerminate", 0, "#(#(#holder #after) 1)\n"},
    {"a process terminated after the signal that hands it the lock, before it ran, gives the lock back",
     "KA lockOfWokenWaiter", 0, "#(#(#after) 1)\n"},
    {"a terminated waiter runs its ifCurtailed: and ensure: blocks innermost first, off the Semaphore",
     "KA cleanupOfWaiter", 0, "#(#(1 2) 1)\n"},
    {"a process that terminates itself in an ensure: block runs the blocks around it",
     "KA terminateInsideEnsure", 0, "#(1 2 3 4)\n"},
    {"terminating a process in its cleanup runs no block twice", "KA terminateTwice", 0,
     "#(1 2 #second #first)\n"},
    {"two terminates before the process has run its cleanup both return, its block once",
     "KA terminateBeforeItRuns", 0, "#(1 #second #first)\n"},
    {"a terminated process's cleanup that fails is reported", "KA cleanupFails", 253,
     "Error: UndefinedObject does not understand #foo\n  [] in KA class\n"},
    {"Double rounding beyond the primitive rounds as the primitive does: both answer alike",
     "#(0.49999999999999994d -0.49999999999999994d 0.5d -2.5d 1.5d 536870911.5d -536870912.5d 4503599627370495.5d "
     "1.0d30) collect: [:x | x rounded = x roundedLarge ifTrue: [x roundedLarge] ifFalse: [{x rounded. x roundedLarge}]]",
     0, "#(0 0 1 -3 2 536870912 -536870913 4503599627370496 1000000000000000019884624838656)\n"},
};

}  // namespace

// Each program prints what it should and ends with its status.
TEST(KernelAnswersRun, ProgramsAnswerAsTheyShould) {
    for (const AnswerCase& c : kAnswerCases) {
        IbImageSpec plan;
        plan.sources.emplace_back("Counting.st", kCountingCollectionsSource);
        plan.sources.emplace_back("KA.st", kAnswersSource);
        plan.eval = c.statements;
        plan.printResult = true;
        DWORD status = 0;
        std::string output;
        if (!runPlan(plan, "ka", &status, &output)) continue;
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        EXPECT_EQ(output.rfind(c.output, 0), 0u) << c.name << "\n" << output;
    }
}
