// Smalltalk programs that profile their own loop, lower the inline limit and list their translated methods.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

const char* const kProfileSource = R"ST(Object subclass: #ProfRuns
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!ByteArray class methodsFor: 't'!
fixed: n
	<primitive: 1040 error: ec>
	^ec! !
!CompiledMethod methodsFor: 't'!
flushNMethods
	<primitive: 526 error: ec>
	^ec! !
!ProfRuns class methodsFor: 't'!
codeRanges
	<primitive: 1001 error: ec>
	^ec!
profile: on engine: e zone: z
	<primitive: 1002 error: ec>
	^ec!
layout
	<primitive: 1003 error: ec>
	^ec!
inlineFull: f
	<primitive: 537 error: ec>
	^ec!
list: m
	<primitive: 1005 error: ec>
	^ec!
growFixed: n
	<primitive: 1042 error: ec>
	^ec!
fixedBytes: n
	| b |
	b := ByteArray fixed: n.
	b isInteger ifFalse: [^b].
	self growFixed: n + 65536.
	^ByteArray fixed: n!
spin: n
	| s |
	s := 0.
	1 to: n do: [:i | s := s + (i bitAnd: 7)].
	^s!
counterAt: i in: b
	^(b at: i) + ((b at: i + 1) * 256) + ((b at: i + 2) * 65536)!
profiled
	| r engine zone names total best bestAt round |
	r := self codeRanges.
	engine := self fixedBytes: (r at: 2) - (r at: 1) // 4 * 4.
	zone := self fixedBytes: (r at: 4) - (r at: 3) // 4 * 4.
	(self profile: true engine: engine zone: zone) isNil ifFalse: [^1].
	total := 0. round := 0.
	[total = 0 and: [round < 200]] whileTrue: [
		self spin: 300000.
		round := round + 1.
		1 to: zone size by: 4 do: [:i | total := total + (self counterAt: i in: zone)]].
	names := self profile: false engine: nil zone: nil.
	total = 0 ifTrue: [^2].
	names size odd ifTrue: [^3].
	^100!
fib: n
	n < 2 ifTrue: [^n].
	^(self fib: n - 1) + (self fib: n - 2)!
has: pattern in: text
	1 to: text size - pattern size + 1 do: [:i |
		(self has: pattern in: text at: i) ifTrue: [^true]].
	^false!
has: pattern in: text at: start
	1 to: pattern size do: [:k | (text at: start + k - 1) = (pattern at: k) ifFalse: [^false]].
	^true!
limits
	| a b c d |
	a := self inlineFull: nil.
	a == true ifFalse: [^1].
	b := self inlineFull: false.
	b == true ifFalse: [^2].
	(self inlineFull: nil) == false ifFalse: [^3].
	c := (self fib: 20) + (self spin: 1000).
	c = 10265 ifFalse: [^4].
	(self inlineFull: 3) = -4 ifFalse: [^5].
	(self inlineFull: true) == false ifFalse: [^6].
	d := (self fib: 20) + (self spin: 1000).
	d = c ifFalse: [^7].
	(self inlineFull: nil) == true ifFalse: [^8].
	^100!
listing
	| s |
	self spin: 10.
	s := self list: (ProfRuns class compiledMethodAt: #spin:).
	s isString ifFalse: [^1].
	(self has: 'entry:' in: s) ifFalse: [^2].
	(self has: 'vpc 1:' in: s) ifFalse: [^3].
	(self has: '#bitAnd:' in: s) ifFalse: [^4].
	(self has: 'PC map:' in: s) ifFalse: [^5].
	(self has: 'Restart: nm@' in: s) ifFalse: [^6].
	(self list: 42) = -9 ifFalse: [^7].
	^100!
flushed
	| a b |
	a := self spin: 100.
	(ProfRuns class compiledMethodAt: #spin:) flushNMethods.
	(ProfRuns class compiledMethodAt: #flushed) flushNMethods.
	b := self spin: 100.
	(ProfRuns class compiledMethodAt: #flushed) flushNMethods.
	^a + b + (self spin: 100)!
layoutNames
	| a |
	a := self layout.
	a size = 26 ifFalse: [^1].
	(self has: 'primitiveJumpSize' in: (a at: 17)) ifFalse: [^2].
	(a at: 18) = 6 ifFalse: [^3].
	^100!
layoutSymbols
	"The names are the image's Symbols: the same objects as the literals, and the same in every answer."
	| a |
	a := self layout.
	((a at: 1) == #entry and: [(a at: 25) == #OpenPICSize]) ifFalse: [^1].
	(self layout at: 5) == (a at: 5) ifFalse: [^2].
	^100! !
)ST";

// The profiler counts the loop's ticks into the zone buffer and answers its names when stopped;
// the inline limit goes down and up again around code that still computes right; a listing of a
// translated method shows its entries, bytecode positions, send selectors and PC map; a method
// whose nMethods are freed while it runs goes on in its context.
TEST(TProfileRun, ProgramsProfileSwitchInliningAndList) {
    expectPrograms(kProfileSource, "ProfRuns",
                   {{"profiled", 100}, {"limits", 100}, {"listing", 100}, {"layoutNames", 100}, {"layoutSymbols", 100}, {"flushed", 1038}});
}

}  // namespace
