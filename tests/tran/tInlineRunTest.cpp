// Smalltalk programs whose + - and comparisons run inline: the 30-bit edges, operands that fall into the send, non-Boolean answers, loops; with and without the short inline limit.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Operands come from temporaries so that nothing is folded at translation.
const char* const kInlineSource = R"ST(Object subclass: #InlineRuns
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Maybe
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Odd
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Pair
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'T'!
!Pair methodsFor: 't'!
a: x b: y
	a := x. b := y!
chain
	^b + 1 + a!
chainConstants
	^a + 1 + 2 - 3 + 1000!
chainCompare
	^(a + 1 < 1000) ifTrue: [1] ifFalse: [2]!
bump
	a := a + 1.
	b := a - 1.
	^a + b! !
!Maybe methodsFor: 't'!
mustBeBoolean
	^true! !
!Odd methodsFor: 't'!
< x
	^Maybe new!
> x
	^42!
+ x
	^x + 100! !
!InlineRuns class methodsFor: 'guarded'!
down: n
	n < 2 ifTrue: [^n].
	^(self down: n - 1) + 1!
upFrom: n
	n > 2 ifFalse: [^0].
	^n + 1!
test: n thenDecrement: m
	n < 2 ifTrue: [^0].
	^m - 1!
bumpFields
	"Sums on instance variables stored back into them: SmallIntegers, the edge where the sum
	 becomes a LargeInteger (the send's path), a Float."
	| r |
	r := 0.
	(Pair new a: 5 b: 0) bump = 11 ifTrue: [r := r + 1].
	(Pair new a: 536870911 b: 0) bump - 1073741000 = 823 ifTrue: [r := r + 2].
	(Pair new a: 2.5 b: 0) bump = 6.0 ifTrue: [r := r + 4].
	^r!
guardedArithmetic
	"An operand that a comparison has just tested goes on into the arithmetic of the branch the
	 comparison took: SmallIntegers, a Float (through the sends), the overflow at the edge, and an
	 operand other than the tested one."
	| r |
	r := 0.
	(self down: 10) = 10 ifTrue: [r := r + 1].
	(self down: 7.5) = 7.5 ifTrue: [r := r + 2].
	(self upFrom: 536870911) - 536870000 = 912 ifTrue: [r := r + 4].
	(self upFrom: 5) = 6 ifTrue: [r := r + 8].
	(self upFrom: 2) = 0 ifTrue: [r := r + 16].
	(self test: 5 thenDecrement: 2.5) = 1.5 ifTrue: [r := r + 32].
	(self test: 5 thenDecrement: 100) = 99 ifTrue: [r := r + 64].
	(self test: 1 thenDecrement: 100) = 0 ifTrue: [r := r + 128].
	^r! !
!InlineRuns class methodsFor: 'edges'!
maxPlusOne
	| a |
	a := 536870911.
	^(a + 1) - 536870000!
maxPlusOneByVariables
	| a b |
	a := 536870911. b := 1.
	^(a + b) - 536870000!
minMinusOne
	| a |
	a := -536870912.
	^(a - 1) + 536871000!
minMinusOneByVariables
	| a b |
	a := -536870912. b := 1.
	^(a - b) + 536871000!
justBelowTheEdges
	| a b |
	a := 536870910. b := -536870911.
	^((a + 1) - 536870000) + ((b - 1) + 536870912)!
overflowKeepsTheClass
	| a b |
	a := 536870911. b := -536870912.
	^((a + 1) class == LargePositiveInteger ifTrue: [1] ifFalse: [0])
		+ ((b - 1) class == LargeNegativeInteger ifTrue: [2] ifFalse: [0])
		+ ((a + a) class == LargePositiveInteger ifTrue: [4] ifFalse: [0])
		+ ((b - a) class == LargeNegativeInteger ifTrue: [8] ifFalse: [0])
		+ ((a - a + b - b) class == SmallInteger ifTrue: [16] ifFalse: [0])!
largeIntegerOperands
	| big small |
	big := 1073741824. small := 3.
	^((small + big) - big) + ((big - small) - (big - 10)) + ((big + 5 < big) ifTrue: [100] ifFalse: [200])!
floatOperands
	| f one |
	f := 2.5. one := 1.
	^((one + f) * 10) truncated + ((f - one) * 100) truncated
		+ ((one < f) ifTrue: [1000] ifFalse: [0]) + ((f < one) ifTrue: [0] ifFalse: [2000])!
chains
	| p |
	p := Pair new a: 5 b: 6.
	^p chain + (p chainConstants * 100) + (p chainCompare * 1000000)!
chainsAtTheEdge
	| p |
	p := Pair new a: 536870911 b: 536870910.
	^(p chain - 1073741000) + ((p chainConstants - 536871000) * 1000) + (p chainCompare * 1000000)!
otherReceivers
	| o |
	o := Odd new.
	^(o + 1) + (nil == o ifTrue: [1000] ifFalse: [0])! !
!InlineRuns class methodsFor: 'comparisons'!
comparisonsAtTheEdges
	| a b |
	a := 536870911. b := -536870912.
	^((a > b) ifTrue: [1] ifFalse: [0]) + ((b < a) ifTrue: [2] ifFalse: [0])
		+ ((a <= a) ifTrue: [4] ifFalse: [0]) + ((b >= b) ifTrue: [8] ifFalse: [0])
		+ ((a = a) ifTrue: [16] ifFalse: [0]) + ((a ~= b) ifTrue: [32] ifFalse: [0])
		+ ((a < b) ifTrue: [64] ifFalse: [0]) + ((a = b) ifTrue: [128] ifFalse: [0])!
comparisonsWithConstants
	| a b |
	a := 536870911. b := -536870912.
	^((a > -536870912) ifTrue: [1] ifFalse: [0]) + ((b < 536870911) ifTrue: [2] ifFalse: [0])
		+ ((a >= 536870911) ifTrue: [4] ifFalse: [0]) + ((b <= -536870912) ifTrue: [8] ifFalse: [0])
		+ ((a = 536870911) ifTrue: [16] ifFalse: [0]) + ((b ~= 5) ifTrue: [32] ifFalse: [0])
		+ ((b > 5) ifTrue: [64] ifFalse: [0]) + ((a < 0) ifTrue: [128] ifFalse: [0])!
comparisonsAsValues
	| a b t |
	a := 3. b := 4.
	t := Array new: 8.
	t at: 1 put: a < b; at: 2 put: a > b; at: 3 put: a <= 3; at: 4 put: b >= 5;
		at: 5 put: a = 3; at: 6 put: a ~= 3; at: 7 put: 3 = b; at: 8 put: a == a.
	^(t inject: 0 into: [:s :x | s * 2 + (x ifTrue: [1] ifFalse: [0])])!
comparisonsOfOtherKinds
	| big f |
	big := 1073741824. f := 0.5.
	^((1 < big) ifTrue: [1] ifFalse: [0]) + ((big > 1) ifTrue: [2] ifFalse: [0])
		+ ((f < 1) ifTrue: [4] ifFalse: [0]) + ((1 <= f) ifTrue: [0] ifFalse: [8])
		+ ((big = 1073741824) ifTrue: [16] ifFalse: [0]) + ((1 = f) ifTrue: [0] ifFalse: [32])!
identity
	| a b n |
	a := 7. b := Object new. n := nil.
	^((a == 7) ifTrue: [1] ifFalse: [0]) + ((b ~~ a) ifTrue: [2] ifFalse: [0])
		+ ((n == nil) ifTrue: [4] ifFalse: [0]) + ((b == b) ifTrue: [8] ifFalse: [0])
		+ ((a ~~ 7) ifTrue: [16] ifFalse: [0]) + ((b == nil) ifTrue: [32] ifFalse: [0])
		+ ((a == b) == false ifTrue: [64] ifFalse: [0])
		+ ((b yourself == b yourself) ifTrue: [128] ifFalse: [0])
		+ ((b yourself ~~ n yourself) ifTrue: [256] ifFalse: [0])!
notBooleanThatAnswersTrue
	(Odd new < 3) ifTrue: [^1].
	^2!
notBooleanSmallInteger
	(Odd new > 3) ifTrue: [^1].
	^2!
notBooleanKept
	| t |
	t := Odd new < 3.
	^t class == Maybe ifTrue: [5] ifFalse: [6]! !
!InlineRuns class methodsFor: 'loops'!
sumTo
	| s |
	s := 0.
	1 to: 1000 do: [:i | s := s + i].
	^s!
countDown
	| i n |
	i := 100. n := 0.
	[i > 0] whileTrue: [i := i - 3. n := n + 1].
	^n * 1000 + (i + 100)!
loopToTheEdge
	| i |
	i := 536870900.
	[i < 536870911] whileTrue: [i := i + 1].
	^i - 536870000!
loopPastTheEdge
	| i n |
	i := 536870905. n := 0.
	[i <= 536870915] whileTrue: [i := i + 1. n := n + 1].
	^n * 1000 + (i - 536870000)!
loopBelowTheEdge
	| i n |
	i := -536870905. n := 0.
	[i >= -536870915] whileTrue: [i := i - 2. n := n + 1].
	^n * 1000 + (i + 536871000)!
fib: n
	n < 2 ifTrue: [^n].
	^(self fib: n - 1) + (self fib: n - 2)!
fib
	^self fib: 20! !
)ST";

// Every program gives the same answers whether the special sends are inlined or all sent.
void expectInlinePrograms(const std::string& options) {
    // Checks inside one program add distinct powers of two, so a wrong total shows which one
    // failed. comparisonsAtTheEdges must reach 63: the terms for 64 and 128 have to stay false.
    // guardedArithmetic needs all eight bits, 255. comparisonsAsValues doubles the running sum per
    // element, so the first comparison ends up as the highest bit: 3 < 4, 3 <= 3, 3 = 3 and a == a
    // are true, giving 10101001. Results near the edges are rebased to stay small: 536870911 + 1 -
    // 536870000 is 912. When adding a program, give its selector without arguments, as fib does
    // for fib:, and keep its answer independent of the options.
    expectPrograms(kInlineSource, "InlineRuns",
                   {
                       {"maxPlusOne", 912},
                       {"maxPlusOneByVariables", 912},
                       {"minMinusOne", 87},
                       {"minMinusOneByVariables", 87},
                       {"justBelowTheEdges", 911},
                       {"overflowKeepsTheClass", 31},
                       {"largeIntegerOperands", 3 + 7 + 200},
                       {"floatOperands", 35 + 150 + 1000 + 2000},
                       {"otherReceivers", 101},
                       {"chains", 12 + 100500 + 1000000},
                       {"chainsAtTheEdge", 822 + 911000 + 2000000},
                       {"comparisonsAtTheEdges", 63},
                       {"comparisonsWithConstants", 63},
                       {"comparisonsAsValues", 0b10101001},
                       {"comparisonsOfOtherKinds", 63},
                       {"identity", 79 + 128 + 256},
                       {"notBooleanThatAnswersTrue", 1},
                       {"notBooleanSmallInteger", 252},
                       {"notBooleanKept", 5},
                       {"sumTo", 500500},
                       {"countDown", 34 * 1000 + 98},
                       {"loopToTheEdge", 911},
                       {"loopPastTheEdge", 11 * 1000 + 916},
                       {"loopBelowTheEdge", 6 * 1000 + 83},
                       {"fib", 6765},
                       {"guardedArithmetic", 255},
                       {"bumpFields", 7},
                   },
                   options);
}

// 536870911 and -536870912 are the ends of the 30-bit signed range, so one step beyond must yield
// a large integer and not wrap. If maxPlusOne wrapped, the sum would turn negative and the answer
// could not be 912. overflowKeepsTheClass looks at classes as well as values: its 31 is 1 + 2 + 4
// + 8 for four overflowing results plus 16 for a - a + b - b, which has to be a SmallInteger
// again. bumpFields stores the overflowing sum back into an instance variable and then reads it:
// 536870912 + 536870911 - 1073741000 is 823.
TEST(InlineRuns, SmallIntegerAnswersInline) { expectInlinePrograms(""); }

// The same table has to hold under this option, including the programs where several operations
// follow each other. In chainsAtTheEdge, b + 1 still fits, but adding a does not: 536870911 +
// 536870911 - 1073741000 is 822. In loopPastTheEdge the counter changes from SmallInteger to large
// integer while the loop is running, so both the comparison and the increment must cope with
// either kind: 11 passes take it from 536870905 to 536870916, answering 11916. loopBelowTheEdge
// does this downwards in steps of 2, with 6 passes ending at -536870917, answering 6083.
TEST(InlineRuns, TheSameWithTheShortInlineLimit) { expectInlinePrograms("-o 0x100000 "); }

// Programs that depend on a real send must agree here too. Odd defines its own + and comparisons,
// so o + 1 is 101, its argument plus 100. Its < answers a Maybe, whose mustBeBoolean answers true,
// hence notBooleanThatAnswersTrue takes the first branch and answers 1. notBooleanKept only stores
// that Maybe and never branches on it, so it must still be a Maybe, not true, and the answer is 5.
// In notBooleanSmallInteger the condition is 42, and the expected 252 is neither branch's answer:
// a non-Boolean must not silently count as true or false.
TEST(InlineRuns, TheSameWithoutInlinePrimitives) { expectInlinePrograms("-o 0x10 "); }

}  // namespace
