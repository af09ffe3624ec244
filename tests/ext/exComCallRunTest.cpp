// COM calls run from Smalltalk: methods of Wine's own COM objects (an HGLOBAL stream, Scripting.Dictionary) by argument and by method descriptors.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1); a failed
// HRESULT (element 18) reads as -19.
const char* const kComSource = R"ST(Object subclass: #ComPtr
	instanceVariableNames: 'pointer'
	classVariableNames: ''
	package: 'T'!
!Object class methodsFor: 'COM'!
initComCalls: index
	<primitive: 338 error: ec>
	^ec! !
!ComPtr class methodsFor: 'C calls'!
interfaceField: index
	<primitive: 339 error: ec>
	^ec!
cCall: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
load: name
	<primitive: 330 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
call: name in: lib types: t args: a
	^self cCall: (self lookup: name in: (self load: lib)) flags: 0 args: a types: t structBytes: 0 resultSize: 0
		resultClass: nil resultType: nil!
mutable: bytes
	| b |
	b := ByteArray new: bytes size.
	1 to: bytes size do: [:i | b at: i put: (bytes at: i)].
	^b!
wordAt: i in: b
	^(b at: i) + ((b at: i + 1) * 256) + ((b at: i + 2) * 65536) + ((b at: i + 3) * 16777216)!
variant: n
	"A VARIANT of type VT_I4."
	| v |
	v := ByteArray new: 16.
	v at: 1 put: 3.
	v at: 9 put: n.
	^v!
on: pointer
	^self new setPointer: pointer!
newStream
	| out |
	out := ByteArray new: 4.
	(self call: 'CreateStreamOnHGlobal' in: 'ole32.dll' types: #[31 5 28 19] args: (Array with: 0 with: true with: out)) = 0
		ifFalse: [^nil].
	^self on: (self wordAt: 1 in: out)! !
!ComPtr class methodsFor: 'programs'!
streams
	| r s w buf n stat |
	r := 0.
	self interfaceField: 0.
	s := self newStream.
	s isNil ifTrue: [^0].
	s addRef = -25 ifTrue: [r := r + 1].
	(String initComCalls: ComStateIndex) == String ifTrue: [r := r + 2].
	s addRef = -5 ifTrue: [r := r + 4].
	CompiledMethod initComCalls: ComStateIndex.
	s addRef = 2 ifTrue: [r := r + 8].
	s release = 1 ifTrue: [r := r + 16].
	w := ByteArray new: 4.
	((s write: 'hello world' count: 11 into: w) = 0 and: [(self wordAt: 1 in: w) = 11]) ifTrue: [r := r + 32].
	(s invoke: 5 types: #[31 12 24 5 19] args: (Array with: 0 with: 0 with: nil)) = 0 ifTrue: [r := r + 64].
	buf := ByteArray new: 20.
	n := ByteArray new: 4.
	((s invoke: 3 types: #[31 12 19 5 19] args: (Array with: buf with: 20 with: n)) = 0
		and: [(self wordAt: 1 in: n) = 11 and: [(buf at: 1) = 104 and: [(buf at: 11) = 100]]])
			ifTrue: [r := r + 128].
	stat := ByteArray new: 72.
	((s invoke: 12 types: #[31 12 19 5] args: (Array with: stat with: 1)) = 0 and: [(self wordAt: 9 in: stat) = 11])
		ifTrue: [r := r + 256].
	(s invoke: 5 types: #[31 12 24 5 19] args: (Array with: 0 with: 7 with: nil)) = -19 ifTrue: [r := r + 512].
	((s invoke: 5 types: #[31 12 5] args: #()) = -4 and: [(s invoke: -1 types: #[5 12] args: #()) = -4])
		ifTrue: [r := r + 1024].
	((self on: 0) addRef = -4 and: [(self on: 16) addRef = -4 and: [(self on: 'x') addRef = -4]])
		ifTrue: [r := r + 2048].
	(s invoke: 1 flags: 64 args: #() types: #[5 12] structBytes: 0 resultSize: 0 resultClass: nil resultType: nil) = -13
		ifTrue: [r := r + 4096].
	s release = 0 ifTrue: [r := r + 8192].
	^r!
dictionary
	| r clsid iid out disp dict n key item |
	r := 0.
	self interfaceField: 0.
	CompiledMethod initComCalls: ComStateIndex.
	(self call: 'CoInitialize' in: 'ole32.dll' types: #[31 5] args: #(0)) >= 0 ifTrue: [r := r + 1].
	clsid := self mutable: #[16r03 16rB1 16r09 16rEE 16rE0 16r97 16rCF 16r11 16r97 16r8F 16r00 16rA0 16r24 16r63 16rE0 16r6F].
	iid := self mutable: #[16r00 16r04 16r02 16r00 0 0 0 0 16rC0 0 0 0 0 0 0 16r46].
	out := ByteArray new: 4.
	(self call: 'CoCreateInstance' in: 'ole32.dll' types: #[31 19 5 5 19 19]
		args: {clsid. 0. 1. iid. out}) = 0 ifTrue: [r := r + 2].
	disp := self on: (self wordAt: 1 in: out).
	n := ByteArray new: 4.
	((disp invoke: 3 types: #[31 12 19] args: (Array with: n)) = 0 and: [(self wordAt: 1 in: n) = 1])
		ifTrue: [r := r + 4].
	iid := self mutable: #[16rC1 16r42 16rC6 16r42 16rE1 16r97 16rCF 16r11 16r97 16r8F 16r00 16rA0 16r24 16r63 16rE0 16r6F].
	(disp invoke: 0 types: #[31 12 19 19] args: (Array with: iid with: out)) = 0 ifTrue: [r := r + 8].
	dict := self on: (self wordAt: 1 in: out).
	key := self variant: 7.
	item := self variant: 42.
	(dict invoke: 10 types: #[31 12 19 19] args: (Array with: key with: item)) = 0 ifTrue: [r := r + 16].
	((dict invoke: 11 types: #[31 12 19] args: (Array with: n)) = 0 and: [(self wordAt: 1 in: n) = 1])
		ifTrue: [r := r + 32].
	(dict invoke: 10 types: #[31 12 19 19] args: (Array with: key with: item)) = -19 ifTrue: [r := r + 64].
	(disp invoke: 0 types: #[31 12 19 19] args: (Array with: (self mutable: #[171 171 171 171 171 171 171 171 171 171 171 171 171 171 171 171]) with: out)) = -19
		ifTrue: [r := r + 128].
	dict release = 1 ifTrue: [r := r + 256].
	disp release = 0 ifTrue: [r := r + 512].
	^r! !
!ComPtr methodsFor: 'COM'!
setPointer: p
	pointer := p!
invoke: index flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 389 error: ec>
	^ec!
invoke: index types: t args: a
	^self invoke: index flags: 0 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil!
addRef
	<primitive: 390 error: ec>
	^ec!
release
	<primitive: 390 error: ec>
	^ec!
write: bytes count: n into: written
	<primitive: 390 error: ec>
	^ec! !
)ST";

// Appends a COM call descriptor after the literals of ComPtr's addRef, release and
// write:count:into: (IUnknown::AddRef, IUnknown::Release, ISequentialStream::Write);
// ComStateIndex names where they start.
bool plantComDescriptors(void*, std::string* error) {
    IbOop cls = ibFindClass("ComPtr");
    IbOop add = ibLocalMethod(cls, "addRef");
    IbOop release = ibLocalMethod(cls, "release");
    IbOop write = ibLocalMethod(cls, "write:count:into:");
    if (add == ibNone || release == ibNone || write == ibNone || ibSlotCount(add) != ibSlotCount(release) ||
        ibSlotCount(write) != ibSlotCount(add)) {
        *error = "COM methods missing or of different literal counts";
        return false;
    }
    uint32_t index = ibSlotCount(add);
    auto plant = [&](IbOop method, int32_t methodIndex, std::vector<uint8_t> types) {
        IbOop words[7] = {ibSmallInt(methodIndex), ibSmallInt(0), ibByteArray(types), ibSmallInt(0),
                          ibSmallInt(0), ibNil(), ibNil()};
        for (uint32_t i = 0; i < 7; i++) ibSlotAtPut(method, index + i, words[i]);
    };
    plant(add, 1, {5, 12});
    plant(release, 2, {5, 12});
    plant(write, 4, {31, 12, 16, 5, 19});
    ibSetGlobal("ComStateIndex", ibSmallInt(static_cast<int32_t>(index)));
    return true;
}

// Builds the program with the planted descriptors and runs one entry.
void expectComProgram(const char* selector, DWORD expected) {
    expectProgramStatus(kComSource, "ComPtr", selector, expected, plantComDescriptors);
}

}  // namespace

// An IStream from CreateStreamOnHGlobal: descriptor calls before initialisation, from a method
// of a class that is no COM method class, then AddRef, Release and Write through descriptors;
// Seek, Read and Stat by arguments; a failed HRESULT; a short type list, a negative method
// index, null, unreadable and non-integer interface pointers and a threaded request refused;
// the final Release answers 0.
TEST(ComCallRun, StreamOnHGlobal) { expectComProgram("streams", 16383); }

// Scripting.Dictionary through CoCreateInstance: IDispatch::GetTypeInfoCount, QueryInterface
// for IDictionary, Add and Count, a duplicate key and a missing interface failing with their
// HRESULTs, and both references released to 0.
TEST(ComCallRun, ScriptingDictionary) { expectComProgram("dictionary", 1023); }
