// ibKernelAnswersRunTest.cpp: kernel answers a new program meets first, end to end: hashed collections that stay fast, independent copies, reading integers, unique immutable Symbols, Intervals, errors that name their cause, Double rounding, numbers compared exactly, enumerations of a changing OrderedCollection, processes given arguments, the cleanup of a terminated process.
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
		and: [(self averageProbesAdding: ((0 to: 7999) collect: [:i | {i \\ 100. i // 100}])) < 4]!
longArrays
	"Arrays that differ only past their eighth element: in the eleventh of eleven, in the last of
	100, in the middle of 1000 (the 16th of the 32 elements a long one mixes in)."
	^{self averageProbesAdding: ((1 to: 4000) collect: [:i | (Array new: 10 withAll: 0) , (Array with: i)]).
		self averageProbesAdding: ((1 to: 1000) collect: [:i | (Array new: 99 withAll: 0) , (Array with: i)]).
		self averageProbesAdding: ((1 to: 300) collect: [:i | (Array new: 1000 withAll: 0) at: 481 put: i; yourself])}
			allSatisfy: [:probes | probes < 4]!
vacated
	"Keys that share search paths, each removed ten adds after it came: those present are found, the
	removed ones are not, in the table and in its copy, and the slots the removals leave are used
	again rather than grown over."
	| d c |
	d := Dictionary new.
	1 to: 1000 do: [:i | d at: i * 1024 put: i. i > 10 ifTrue: [d removeKey: i - 10 * 1024]].
	c := d copy.
	^{d size. c size. (991 to: 1000) allSatisfy: [:i | (d at: i * 1024) = i and: [(c at: i * 1024) = i]].
		(1 to: 990) anySatisfy: [:i | (d includesKey: i * 1024) or: [c includesKey: i * 1024]].
		d keys size. (d instVarAt: 2) size <= 64}! !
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
!KA class methodsFor: 'entries'!
entries: aClass
	"Values that follow their keys through growth, removal and adding again; a value given to an
	association of associationsDo: goes back into the table, unless the block removed its key or
	after the block returned; the block may itself store at its key or grow the table."
	| d sum keys late g |
	d := aClass new.
	1 to: 5000 do: [:i | d at: i put: i * 3].
	1 to: 5000 by: 2 do: [:i | d removeKey: i].
	1 to: 5000 by: 4 do: [:i | d at: i put: i negated].
	d associationsDo: [:a | a key \\ 10 = 0 ifTrue: [a value: 0]. a key = 6 ifTrue: [late := a]. a key = 8 ifTrue: [d removeKey: 8. a value: 1]].
	late value: 99.
	sum := 0.
	d keysAndValuesDo: [:k :v | sum := sum + k + v].
	keys := Set new.
	d keysDo: [:k | keys add: k].
	g := aClass new at: 1 put: 1; yourself.
	g associationsDo: [:a | a key = 1 ifTrue: [2 to: 100 do: [:i | g at: i put: i]. a value: 5]].
	d associationsDo: [:a | a key = 4 ifTrue: [d at: 4 put: 7]].
	^{d size. d at: 10. d at: 4. d at: 5. d at: 6. d includesKey: 3. d includesKey: 8. sum. keys size.
		d values size. g size. g at: 1. g at: 100}! !
!KA class methodsFor: 'numbers'!
compare: a with: b
	"Both ways: = < > <= >=, then whether a Set holding one finds the other."
	^{a = b. b = a. a < b. b < a. a > b. b > a. a <= b. b <= a. a >= b. b >= a.
		(Set new add: a; yourself) includes: b. (Set new add: b; yourself) includes: a}! !
!KA class methodsFor: 'iterating'!
six
	"An OrderedCollection of 1 to 6 whose Array has no room left at the end."
	| o |
	o := OrderedCollection new.
	1 to: 6 do: [:i | o add: i].
	^o!
visit: aSelector mutating: aBlock
	"The elements an enumeration of KA six hands its block, which changes the collection with aBlock."
	| o seen |
	o := self six.
	seen := OrderedCollection new.
	o perform: aSelector with: [:e | seen add: e. aBlock value: o value: e. true].
	^seen asArray!
randomMutations: aSelector
	"Seeded rounds of an enumeration of an OrderedCollection of distinct Integers whose block, for
	its first 40 elements, adds and removes up to two at random ends: the number of elements it
	is handed that are not in the collection then."
	| seed next o n steps bad r |
	seed := 7.
	next := [:k | seed := seed * 16807 \\ 2147483647. seed \\ k].
	bad := 0.
	1 to: 300 do: [:round |
		o := OrderedCollection new.
		n := 0.
		(next value: 12) timesRepeat: [o add: (n := n + 1)].
		steps := 0.
		o perform: aSelector with: [:e |
			(o includes: e) ifFalse: [bad := bad + 1].
			(steps := steps + 1) <= 40 ifTrue: [
				(next value: 3) timesRepeat: [
					r := next value: 4.
					r = 0 ifTrue: [o addFirst: (n := n + 1)].
					r = 1 ifTrue: [o addLast: (n := n + 1)].
					(r = 2 and: [o notEmpty]) ifTrue: [o removeFirst].
					(r = 3 and: [o notEmpty]) ifTrue: [o removeLast]]]]].
	^bad! !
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
    // Shown by both checks when a row fails. The message gives neither the row's index nor its
    // statements, so the name is what identifies the row. Several rows run the same method, KA
    // compare:with: in three of them, so a name has to say which property its own row is about.
    const char* name;
    // Several statements may stand here, temporaries declared first; the last one gives the value.
    // C++ joins adjacent literals with nothing between them, so each piece has to carry its own
    // blank or period, as the pieces ending in "startingAt: 1. " do. These are ordinary literals,
    // unlike the raw string that holds KA's methods: Smalltalk's modulo operator, two backslashes
    // in KA, would have to be written with four here.
    const char* statements;
    // An Integer answer becomes the status: the block given 7 and 2 answers 5, and that row
    // expects 5. Rows that print a Boolean, an Array or a Symbol expect 0. Errors have a number by
    // kind: 240 for an object that is too large, 245 for a wrong argument count, 251 for a store
    // into a Symbol, 253 for a message not understood, and 255 for the other errors in the table,
    // such as a missing key, a division by zero or an Interval with a step of 0.
    DWORD status;
    // The newline belongs to the expected text: with it, an answer of 50 does not pass for 5.
    // Values appear in their print form, so Strings are quoted and Symbols carry a #, as in #(12
    // 'z' 'k' String 'q' OrderedCollection true 30). The 12 there is the ten words of the text,
    // the z added in front and the k added at the end. Error rows give the message line and in
    // some cases the first stack lines below it.
    const char* output;
};

// The enumeration rows can be traced from KA six, which holds 1 to 6. With a removeLast in each
// step, do: hands out 1, 2 and 3, after which only three elements are left and the end is reached;
// detect: in the same way never sees a value above 3 and answers #none. With two removeFirst in
// each step, do: hands out 1, 3 and 5. When each element is added again, do: still visits just the
// first six, which makes twelve, and addAll: with the collection itself makes twenty-four.
const AnswerCase kAnswerCases[] = {
    {"sequential keys are removed without re-entering their run", "KA removals", 0, "true\n"},
    {"a grid of Points spreads over the Set", "KA points", 0, "true\n"},
    {"distinct ByteArrays spread over the Set", "KA byteArrays", 0, "true\n"},
    {"LargeIntegers that differ above their low bytes spread over the Set", "KA largeIntegers", 0, "true\n"},
    {"Arrays spread over the Set by their elements", "KA arrays", 0, "true\n"},
    {"Arrays that differ only past their eighth element spread over the Set", "KA longArrays", 0, "true\n"},
    {"equal objects hash alike, a Symbol as the String it equals, a number as the Integer it equals",
     "{(3 @ 4) hash = (3 @ 4) hash. (1.0 @ 2) hash = (1 @ 2) hash. #[1 2 3] hash = #[1 2 3] copy hash. "
     "'abc' hash = #abc hash. (Dictionary new at: 'abc' put: 7; yourself) at: #abc ifAbsent: [0]. "
     "#(1 $a 'b' #c (2)) hash = #(1 $a 'b' #c (2)) copy hash. (Array with: 1.0 with: 2.0d) hash = #(1 2) hash. "
     "(2 raisedTo: 40) hash = (2 raisedTo: 40) asFloat hash. (2 raisedTo: 70) negated hash = (2 raisedTo: 70) negated asDouble hash}",
     0, "#(true true true true 7 true true true true)\n"},
    {"keys removed between adds leave slots that searches pass and adds take again", "KA vacated", 0,
     "#(10 10 true false 10 true)\n"},
    {"substrings splits at every run of blanks, tabs and line ends, and nowhere else",
     "{'  take the   lamp  ' substrings asArray. (String with: Character tab with: $a with: Character lf with: $b "
     "with: Character cr) substrings asArray. '' substrings size. '   ' substrings size. "
     "('a' , (String with: (Character value: 11)) , 'b') substrings size. 'word' substrings asArray}",
     0, "#(#('take' 'the' 'lamp') #('a' 'b') 0 0 1 #('word'))\n"},
    {"substrings answers an OrderedCollection of new Strings that grows at either end, past eight words too",
     "| w | w := 'a b c d e f g h i j' substrings. w addFirst: 'z'; addLast: 'k'. "
     "{w size. w first. w last. (w at: 2) class. ('x y' substrings first at: 1 put: $q; yourself). ('x y' substrings) class. "
     "(String new: 3 withAll: $ ) substrings isEmpty. ((String new: 30 withAll: $a) , ' b') substrings first size}",
     0, "#(12 'z' 'k' String 'q' OrderedCollection true 30)\n"},
    {"a join copies both parts, empty, short or long, from Strings, Symbols and other sequences",
     "{'' , ''. 'abc' , ''. '' , 'abc'. #ab , 'cd'. 'ab' , #cd. 'abcdefghij' , 'klmnopqrstuvwxyz'. "
     "'x' , #abcdefghijklmnopqrstuvwxyz. #abcdefghijklmnopqrstuvwxyz asString. #(1 2) , (3 to: 4). "
     "(OrderedCollection new add: 1; yourself) , #(2). 'abc' copyWith: $d. 'abcdefghijklmnopq' , 'rstuvwxyz0123456789'}",
     0, "#('' 'abc' 'abc' 'abcd' 'abcd' 'abcdefghijklmnopqrstuvwxyz' 'xabcdefghijklmnopqrstuvwxyz' "
        "'abcdefghijklmnopqrstuvwxyz' #(1 2 3 4) #(1 2) 'abcd' 'abcdefghijklmnopqrstuvwxyz0123456789')\n"},
    {"copies and replacements take the right part, also within one object in either direction",
     "| s t u a | s := 'abcdefghijklmnopqrstuvwxyz' copy. s replaceFrom: 3 to: 20 with: s startingAt: 1. "
     "t := 'abcde' copy. t replaceFrom: 3 to: 5 with: t startingAt: 1. u := 'abcde' copy. "
     "u replaceFrom: 1 to: 3 with: u startingAt: 3. a := #(1 2 3 4 5) copy. a replaceFrom: 2 to: 5 with: a startingAt: 1. "
     "{'hello world' copyFrom: 7 to: 11. 'abc' copyFrom: 2 to: 1. #(1 2 3 4) copyFrom: 2 to: 3. (1 to: 10) copyFrom: 3 to: 5. "
     "(String new: 5) replaceFrom: 1 to: 5 with: 'abcdefg' startingAt: 3. s. t. u. a. "
     "#(0 0 0) copy replaceFrom: 1 to: 2 with: (OrderedCollection new add: 7; add: 8; yourself) startingAt: 1}",
     0, "#('world' '' #(2 3) #(3 4 5) 'cdefg' 'ababcdefghijklmnopqruvwxyz' 'ababc' 'cdede' #(1 1 2 3 4) #(7 8 0))\n"},
    {"Arrays and ByteArrays copy long runs whole and short ones element by element, also within one object",
     "| b | b := (1 to: 40) asArray. b replaceFrom: 3 to: 40 with: b startingAt: 1. "
     "{b copyFrom: 1 to: 6. b last. ((1 to: 30) asArray copyFrom: 5 to: 25) first. "
     "(#[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20] copyFrom: 2 to: 19) last. (#[1 2 3] , #[4]) asArray. "
     "((ByteArray new: 20) , #[7]) last. ((1 to: 20) asArray , (21 to: 40)) last}",
     0, "#(#(1 2 1 2 3 4) 38 5 19 #(1 2 3 4) 7 40)\n"},
    {"Strings are equal by their characters and hash by their bytes, odd or even, short or long",
     "{'abcdefghijklmnopqrstuvwxyz1' = 'abcdefghijklmnopqrstuvwxyz1' copy. 'abcdefghijklmnopqrstuvwxyz1' = "
     "'abcdefghijklmnopqrstuvwxyz2'. 'abc' = 'abd'. 'abc' = 'abcd'. 'abcd' = 'abce'. 'abcd' = 'abcd' copy. "
     "'abcdefghijklmnopqrstuvwxyz' = #abcdefghijklmnopqrstuvwxyz. 'abc' = #(1 2 3). 'ab' hash = #ab hash. "
     "'abcde' hash = #abcde hash. 'abcdefghijklmnopqrstuvwxyz' hash = #abcdefghijklmnopqrstuvwxyz hash. "
     "'a' hash = 'b' hash. 'ab' hash = 'ba' hash. 'abc' hash = #[97 98 99] hash}",
     0, "#(true false false false false true true false true true true false false true)\n"},
    {"Strings are equal by their bytes on either side of 24, above 127 and empty, a String and a Symbol alike; "
     "their hash is the bytes' hash",
     "| a b | a := String new: 24 withAll: $x. b := String new: 25 withAll: $x. "
     "{a = a copy. a = (a copy at: 24 put: $y; yourself). b = b copy. b = (b copy at: 1 put: $y; yourself). "
     "a = b. a = #xxxxxxxxxxxxxxxxxxxxxxxx. b = #xxxxxxxxxxxxxxxxxxxxxxxxx. (b copy at: 25 put: $y; yourself) = #xxxxxxxxxxxxxxxxxxxxxxxxx. '' = ''. '' = #[]. "
     "(String with: (Character value: 200) with: $a) = (String with: (Character value: 200) with: $a). "
     "(String with: (Character value: 200)) = (String with: (Character value: 201)). 'abcd' hash = #[97 98 99 100] hash. "
     "(Dictionary new at: 'key12' put: 1; at: 'key13' put: 2; yourself) at: #key13 ifAbsent: [0]. '' hash. 'a' hash. "
     "#[200 201 255] hash. (ByteArray hashOfBytes: b) = b hash. (ByteArray hashOfBytes: #[1 2 3 4]) = #[1 2 3 4] hash}",
     0, "#(true false true false false true true false true false true false true 2 0 32846 80137067 true true)\n"},
    {"a write stream copies Strings and Symbols whole and grows for them, and takes other elements one by one",
     "{(WriteStream on: (String new: 2)) nextPutAll: 'abc'; nextPutAll: #defghijklmnopqrstuvwxyz0123; nextPut: $-; "
     "nextPutAll: #($x $y); contents. (WriteStream on: (Array new: 1)) nextPutAll: #(1 2 3); nextPutAll: 'ab'; contents}",
     0, "#('abcdefghijklmnopqrstuvwxyz0123-xy' #(1 2 3 $a $b))\n"},
    {"a copy of an OrderedCollection is changed, added to and removed from alone", "KA orderedCopy", 0,
     "#(#(1 2 3) 3 23 5)\n"},
    {"a copy of a Set is added to alone", "KA setCopy", 0, "#(2 false true 40)\n"},
    {"a copy of a Dictionary is changed, added to and removed from alone",
     "{KA dictionaryCopy: Dictionary. KA dictionaryCopy: IdentityDictionary}", 0,
     "#(#(1 1 false 31 false 3) #(1 1 false 31 false 3))\n"},
    {"a Dictionary's values follow their keys; an association's new value goes back into it",
     "{KA entries: Dictionary. KA entries: IdentityDictionary}", 0,
     "#(#(3749 0 7 -5 18 false false 21252468 3749 3749 100 5 100) #(3749 0 7 -5 18 false false 21252468 3749 3749 100 5 100))\n"},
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
    {"a SmallInteger beyond a Float's 24 bits equals no Float, and a Set holding one does not find the other",
     "KA compare: 16777217 with: 16777216.0", 0,
     "#(false false false true true false false true true false false false)\n"},
    {"a LargeInteger beyond a Float's 24 bits equals no Float, and a Set holding one does not find the other",
     "KA compare: (2 raisedTo: 40) + 1 with: (2 raisedTo: 40) asFloat", 0,
     "#(false false false true true false false true true false false false)\n"},
    {"a LargeInteger beyond a Double's 53 bits equals no Double, and a Set holding one does not find the other",
     "KA compare: ((2 raisedTo: 60) + 1) negated with: (2 raisedTo: 60) negated asDouble", 0,
     "#(false false true false false true true false false true false false)\n"},
    {"an Integer beyond the Double range compares with Floats and Doubles",
     "{(2 raisedTo: 2000) > 1.0d. (2 raisedTo: 2000) negated < 1.0. 1.0d308 < (10 raisedTo: 309). "
     "(10 raisedTo: 308) = 1.0d308. (10 raisedTo: 308) < 1.0d308}",
     0, "#(true true true false true)\n"},
    {"do: reads the bounds as removeLast moves them", "KA visit: #do: mutating: [:o :e | o removeLast]", 0,
     "#(1 2 3)\n"},
    {"do: visits the elements it began with, across the growth of its Array",
     "KA visit: #do: mutating: [:o :e | e < 4 ifTrue: [o add: e * 10]]", 0, "#(1 2 3 4 5 6)\n"},
    {"do: that adds each element again ends, with every element twice",
     "| o | o := KA six. o do: [:e | o add: e]. o addAll: o. o asArray", 0,
     "#(1 2 3 4 5 6 1 2 3 4 5 6 1 2 3 4 5 6 1 2 3 4 5 6)\n"},
    {"enumerations whose block adds and removes at both ends hand out only elements of the collection",
     "{KA randomMutations: #do:. KA randomMutations: #reverseDo:}", 0, "#(0 0)\n"},
    {"do: skips what is removed from the front ahead of it",
     "KA visit: #do: mutating: [:o :e | o removeFirst; removeFirst]", 0, "#(1 3 5)\n"},
    {"reverseDo: reads the bounds as removeFirst moves them", "KA visit: #reverseDo: mutating: [:o :e | o removeFirst]",
     0, "#(6 5 4)\n"},
    {"collect: reads the bounds as removeLast moves them",
     "| o | o := KA six. (o collect: [:e | o removeLast. e * 2]) asArray", 0, "#(2 4 6)\n"},
    {"select: visits the elements it began with, across the growth of its Array",
     "| o | o := KA six. {(o select: [:e | e < 4 ifTrue: [o add: e + 10]. e odd]) asArray. o size}", 0,
     "#(#(1 3 5) 9)\n"},
    {"detect: reads the bounds as removeLast moves them",
     "| o | o := KA six. o detect: [:e | o removeLast. e > 3] ifNone: [#none]", 0, "#none\n"},
    {"newProcessWith: runs the block with the Array's elements as its arguments",
     "| r | ([:x :y | r := x - y] newProcessWith: #(7 2)) resume. Processor yield. r", 5, "5\n"},
    {"newProcessWith: refuses a count the block does not take", "[:x | x] newProcessWith: #(1 2)", 245,
     "Error: BlockClosure: wrong number of arguments (takes 1, given 2)\n  BlockClosure>>newProcessWith:\n"},
    {"a Float divided by zero says so", "1.0 / 0", 255,
     "Error: Float error: division by zero\n  Float(Number)>>zeroDivide\n"},
    {"a Double divided by zero says so", "1.0d / 0.0", 255,
     "Error: Double error: division by zero\n  Double(Number)>>zeroDivide\n"},
    {"a Double overflow says so", "1.0d308 * 10", 255, "Error: Double error: floating-point overflow\n"},
    {"a Float overflow says so", "1.0e38 + 3.0e38", 255, "Error: Float error: floating-point overflow\n"},
    {"the square root of a negative Double names it", "-4.0d sqrt", 255,
     "Error: Double error: square root of a negative number: -4.0d\n  Double>>sqrt\n"},
    {"the square root of a negative Float names it", "-2.5 sqrt", 255,
     "Error: Float error: square root of a negative number: -2.5\n  Float>>sqrt\n"},
    {"an Interval says it cannot be changed", "(1 to: 5) at: 1 put: 9", 255,
     "Error: Interval error: cannot store 9 at 1 into (1 to: 5): an Interval cannot be changed\n"},
};

}  // namespace

// Each program prints what it should and ends with its status.
TEST(KernelAnswersRun, ProgramsAnswerAsTheyShould) {
    // The rows share nothing but the two source texts, so their order carries no meaning and a row
    // can be added or dropped without touching the others. Nothing in the loop leaves the test
    // early: a row that fails is reported and the next one still runs, so a single run shows how
    // many answers a kernel change has moved.
    for (const AnswerCase& c : kAnswerCases) {
        // Made anew for each row because sources is appended to: a plan kept across rows would
        // hold both texts twice in the second round, and so define the same classes again. It also
        // gives each row an image of its own, so a program that ends in an error, as nil foo does
        // with status 253, leaves nothing behind for the next.
        IbImageSpec plan;
        // KA counts its work with CountingSet and CountingDictionary, which its own source does
        // not define, so this text goes into the plan even for rows that count nothing. The limits
        // rest on whole division: averageProbesAdding: answers the probes // the number of
        // elements, so "< 4" accepts up to 31999 equality tests for the 8000 LargeIntegers and
        // refuses 32000. When an element is lost, the method answers a String instead of a number,
        // and the row cannot print true.
        plan.sources.emplace_back("Counting.st", kCountingCollectionsSource);
        // The longest trace here is KA entries:. It stores 5000 keys, drops the 2500 odd ones,
        // puts 1250 of them back with negated values and then loses key 8, which leaves 3749. In
        // the sum, each key put back cancels with its own value. The even keys without 8 come to
        // 6252492, and their tripled values, with those of the multiples of ten set to 0, to
        // 14999976: together 21252468. Key 4 still counts with 12, because its 7 is stored after
        // the sum.
        plan.sources.emplace_back("KA.st", kAnswersSource);
        // A forked process runs only once the program gives up the processor, so statements that
        // fork must yield before they read a result: without the Processor yield in the
        // newProcessWith: row, r would still be nil. In KA lockAfterTerminate the first yield lets
        // the holder log and wait inside critical:, the second lets the waiter queue for the lock.
        // After both are terminated, #after can be logged, which gives #(#(#holder #after) 1). The
        // 1 is the lock, free once; a second release would show as 2.
        plan.eval = c.statements;
        // The status alone cannot tell a right answer from a wrong one in the rows that answer an
        // Array or a Boolean, which end with 0, so the value has to be printed to be compared. KA
        // setCopy, for example, should print #(2 false true 40): the original keeps its two
        // elements and does not hold 3, while the copy has 1 and 2 and takes 3 to 40 beside them.
        plan.printResult = true;
        // The starting 0 is also what many rows expect, so it must not be taken for a result: it
        // counts only once runPlan has answered true. Declared inside the loop, it cannot carry
        // the status of one program over to the next row.
        DWORD status = 0;
        // Starts empty for each row, so the comparison below cannot meet text from an earlier
        // program. For KA orderedCopy it should begin with #(#(1 2 3) 3 23 5): the copy grows to
        // four elements when 5 is added, falls back to three with removeFirst and reaches 23 with
        // twenty addFirst:, its last element still 5, while the original keeps its three.
        std::string output;
        // Both checks need a program that has really been run. When runPlan answers false they are
        // skipped for this row, since a status still at 0 could match by chance and an empty
        // output would only add a second, misleading message. The loop then goes on with the next
        // row.
        if (!runPlan(plan, "ka", &status, &output)) continue;
        // A wrong status does not end the row: the text is still compared, and the output streamed
        // here usually shows which error took the place of the answer. The status can also differ
        // from the method's own answer. KA cleanupFails answers 0, yet its row expects 253,
        // because nil foo fails in the ensure: block of the process it terminates.
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        // With 0 as its last position, rfind tries index 0 alone, so a result of 0 means that the
        // output begins with the text; text found further on gives npos. Stack lines after an
        // error message therefore pass, as in the row for 1.0d308 * 10, which states the message
        // only. Answers are stated whole: KA vacated adds 1000 keys and removes each ten adds
        // later, so 991 to 1000 remain, and table and copy give #(10 10 true false 10 true), the
        // last true being a table of at most 64 slots.
        EXPECT_EQ(output.rfind(c.output, 0), 0u) << c.name << "\n" << output;
    }
}
