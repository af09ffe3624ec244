// C calls run from Smalltalk: libraries loaded and searched, functions called by argument descriptors and by descriptors in methods.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1).
const char* const kCallSource = R"ST(Object subclass: #CCall
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!CCall class methodsFor: 'primitives'!
load: name
	<primitive: 330 error: ec>
	^ec!
free: lib
	<primitive: 331 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
call: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
initCalls: selector with: second index: i
	<primitive: 334 error: ec>
	^ec!
mulDiv: a by: b over: c
	<primitive: 395 error: ec>
	^ec!
tickCount
	<primitive: 395 error: ec>
	^ec!
tickOther
	<primitive: 395 error: ec>
	^ec! !
!CCall class methodsFor: 'calling'!
call: fn types: t args: a
	^self call: fn flags: 0 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil!
libraries
	| k r |
	r := 0.
	k := self load: 'kernel32.dll'.
	k isInteger ifTrue: [r := r + 1].
	(self load: 'user32.dll') isInteger ifTrue: [r := r + 2].
	(self load: 'noSuchLibrary.dll') = -10 ifTrue: [r := r + 4].
	(self lookup: 'NoSuchFunction' in: k) = -10 ifTrue: [r := r + 8].
	(self lookup: 'lstrlenA' in: k) isInteger ifTrue: [r := r + 16].
	(self lookup: 'lstrlenA' in: 12345) = -4 ifTrue: [r := r + 32].
	(self free: k) == self ifTrue: [r := r + 64].
	(self free: k) = -4 ifTrue: [r := r + 128].
	(self load: nil) isInteger ifTrue: [r := r + 256].
	^r!
calls
	| k r len mul tick t1 t2 alpha |
	r := 0.
	k := self load: 'kernel32.dll'.
	len := self lookup: 'lstrlenA' in: k.
	(self call: len types: #[6 16] args: (Array with: 'hello world')) = 11 ifTrue: [r := r + 1].
	mul := self lookup: 'MulDiv' in: k.
	(self call: mul types: #[6 6 6 6] args: (Array with: 300 with: 7 with: 2)) = 1050 ifTrue: [r := r + 2].
	(self call: mul types: #[6 6 6 6] args: (Array with: -300 with: 7 with: 2)) = -1050 ifTrue: [r := r + 4].
	tick := self lookup: 'GetTickCount' in: k.
	t1 := self call: tick types: #[7] args: #().
	t2 := self call: tick types: #[7] args: #().
	(t1 isInteger and: [t2 isInteger and: [t2 >= t1]]) ifTrue: [r := r + 8].
	alpha := self lookup: 'IsCharAlphaA' in: (self load: 'user32.dll').
	(self call: alpha types: #[28 0] args: (Array with: $a)) == true ifTrue: [r := r + 16].
	(self call: alpha types: #[28 0] args: (Array with: $1)) == false ifTrue: [r := r + 32].
	(self call: mul types: #[6 6 6] args: (Array with: 1 with: 2 with: 3)) = -4 ifTrue: [r := r + 64].
	(self call: mul types: #[6 6 6 6] args: (Array with: 1 with: 'x' with: 3)) = -4 ifTrue: [r := r + 128].
	(self call: 16 types: #[6] args: #()) = -18 ifTrue: [r := r + 256].
	(self call: mul types: #[6 6 6 6] args: (Array with: 1 with: 2 with: 3)) = 1 ifTrue: [r := r + 512].
	^r!
early
	^(self mulDiv: 1 by: 1 over: 1) = -25 ifTrue: [1] ifFalse: [0]!
linked
	| r |
	r := 0.
	self initCalls: #linkCall:with: with: nil index: CallStateIndex.
	(self mulDiv: 10 by: 20 over: 4) = 50 ifTrue: [r := r + 1].
	(self mulDiv: 6 by: 7 over: 1) = 42 ifTrue: [r := r + 2].
	TickTable at: 2 put: (self lookup: 'GetTickCount' in: (self load: 'kernel32.dll')).
	self tickCount isInteger ifTrue: [r := r + 4].
	self tickOther = 99 ifTrue: [r := r + 8].
	^r! !
!CompiledMethod methodsFor: 'external calls'!
linkCall: receiver with: arguments
	arguments isEmpty ifTrue: [^99].
	self basicAt: CallStateIndex - 2 put: (CCall lookup: 'MulDiv' in: (CCall load: 'kernel32.dll')).
	^receiver perform: #mulDiv:by:over: withArguments: arguments! !
)ST";

// Appends a call descriptor after the literals of two class-side methods of CCall: mulDiv:by:over:
// (function nil, linked by the image), tickCount (function nil, found through a per-class table
// TickTable {CCall class, address}) and tickOther (a table without a pair for CCall class);
// CallStateIndex names where the descriptors start.
bool plantDescriptors(void*, std::string* error) {
    IbOop meta = ibMetaclassOf(ibFindClass("CCall"));
    IbOop mul = ibLocalMethod(meta, "mulDiv:by:over:");
    IbOop tick = ibLocalMethod(meta, "tickCount");
    IbOop other = ibLocalMethod(meta, "tickOther");
    if (mul == ibNone || tick == ibNone || other == ibNone || ibSlotCount(mul) != ibSlotCount(tick) ||
        ibSlotCount(other) != ibSlotCount(tick)) {
        *error = "descriptor methods missing or of different literal counts";
        return false;
    }
    uint32_t index = ibSlotCount(mul);
    IbOop table = ibArray({meta, ibNil()});
    auto plant = [&](IbOop method, std::vector<uint8_t> types, IbOop classTable) {
        IbOop words[8] = {ibNil(), ibSmallInt(0), ibByteArray(types), ibSmallInt(0),
                          ibSmallInt(0), ibNil(), ibNil(), classTable};
        for (uint32_t i = 0; i < 8; i++) ibSlotAtPut(method, index + i, words[i]);
    };
    plant(mul, {6, 6, 6, 6}, ibNil());
    plant(tick, {7}, table);
    plant(other, {7}, ibArray({ibFindClass("String"), ibSmallInt(16)}));
    ibSetGlobal("CallStateIndex", ibSmallInt(static_cast<int32_t>(index)));
    ibSetGlobal("TickTable", table);
    return true;
}

// Builds the program with the planted descriptors and runs one entry.
void expectCallProgram(const char* selector, DWORD expected) {
    expectProgramStatus(kCallSource, "CCall", selector, expected, plantDescriptors);
}

}  // namespace

// Loading by name and for the engine itself, a missing library and function with the OS-error
// code, a bad handle, and a handle freed twice.
TEST(CallOutRun, LibrariesLoadLookUpAndFree) { expectCallProgram("libraries", 511); }

// lstrlenA on a String, MulDiv with three integers (negative too), GetTickCount twice, a
// Boolean result from user32, a short type list and a bad argument refused, a faulting call
// answering the exception failure, and the engine still calling afterwards.
TEST(CallOutRun, CallsByArgumentDescriptors) { expectCallProgram("calls", 1023); }

// A descriptor call before the external calls are initialised fails with its own code.
TEST(CallOutRun, DescriptorCallBeforeInitialisationFails) { expectCallProgram("early", 1); }

// An unlinked descriptor goes to the image, which links it and calls again; the linked call
// runs directly; a per-class table supplies the function for the receiver's class, and one
// without a pair for it leaves the call unlinked.
TEST(CallOutRun, DescriptorCallsLinkAndRun) { expectCallProgram("linked", 15); }
