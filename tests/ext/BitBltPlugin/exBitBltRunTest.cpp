// The BitBlt plugin driven from Smalltalk: primitives 933 and 934 on byte objects, and the named functions found through primitive 142's list and called through primitive 394.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Failure code 0 becomes a one-element Array, so a failure carries its detail in that element.
const char* const kRunSource = R"ST(Object subclass: #BBRun
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!BBRun class methodsFor: 'support'!
primSetFailureCodes: anArray
	<primitive: 401 error: ec>
	^ec!
installCodes
	| codes |
	codes := Array new: 36.
	1 to: 36 do: [:i | codes at: i put: 0 - i].
	codes at: 1 put: (Array new: 1).
	self primSetFailureCodes: codes!
detail: ec
	^ec class == Array ifTrue: [ec at: 1] ifFalse: [ec]!
ramp: aForm
	1 to: aForm bits size do: [:i | aForm bits at: i put: i * 7 \\ 256].
	^aForm! !
!BBRun class methodsFor: 'running'!
functions
	| r list names |
	r := 0.
	list := BitBlt pluginFunctions.
	list size = 12 ifTrue: [r := r + 1].
	names := list collect: [:e | e at: 1].
	(names includes: 'primitiveCopyBits') ifTrue: [r := r + 2].
	(names includes: 'sourceBLTstridedeststridedxdysxsywhruledoTile') ifTrue: [r := r + 4].
	list do: [:e | ((e at: 1) = 'primitiveDrawLoopXY' and: [(e at: 3) = 2]) ifTrue: [r := r + 8]].
	list do: [:e | ((e at: 1) = 'copyBits' and: [(e at: 3) = -1]) ifTrue: [r := r + 16]].
	(list allSatisfy: [:e | (e at: 2) isInteger and: [(e at: 2) > 0]]) ifTrue: [r := r + 32].
	^r!
copies
	| r src dst blt ok answer |
	self installCodes.
	r := 0.
	src := self ramp: (Form width: 20 height: 4 depth: 8).
	dst := Form width: 20 height: 4 depth: 8.
	blt := BitBlt destForm: dst sourceForm: src rule: 3.
	blt destX: 3 destY: 1 width: 10 height: 2; sourceX: 5 sourceY: 0.
	(blt copyBits == blt) ifTrue: [r := r + 1].
	ok := true.
	0 to: 19 do: [:x | 0 to: 3 do: [:y | | want |
		want := (x >= 3 and: [x < 13 and: [y >= 1 and: [y < 3]]])
			ifTrue: [src pixelAt: x + 2 y: y - 1]
			ifFalse: [0].
		(dst pixelAt: x y: y) = want ifFalse: [ok := false]]].
	ok ifTrue: [r := r + 2].
	blt combinationRule: 32.
	answer := blt copyBits.
	answer = 0 ifTrue: [r := r + 4].
	blt sourceX: 6 sourceY: 0.
	(blt copyBits > 0) ifTrue: [r := r + 8].
	blt combinationRule: 16.
	(self detail: blt copyBits) = 2475 ifTrue: [r := r + 16].
	(self detail: (BitBlt destForm: nil sourceForm: src rule: 3) copyBits) = 2497 ifTrue: [r := r + 32].
	(self detail: (BitBlt destForm: (Form width: 8 height: 2 depth: 3) sourceForm: nil rule: 3) copyBits) = 2522
		ifTrue: [r := r + 64].
	dst bits: (ByteArray new: 79).
	(self detail: (BitBlt destForm: dst sourceForm: src rule: 3) copyBits) = 2546 ifTrue: [r := r + 128].
	(self detail: (BitBlt new) copyBits) = 2470 ifTrue: [r := r + 256].
	^r!
lines
	| r pen dst blt ok points |
	self installCodes.
	r := 0.
	pen := Form width: 1 height: 1 depth: 1.
	pen bits at: 1 put: 16r80.
	dst := Form width: 32 height: 32 depth: 1.
	blt := BitBlt destForm: dst sourceForm: pen rule: 7.
	blt destX: 5 destY: 5 width: 1 height: 1.
	(blt drawLoopX: 10 y: 3) == blt ifTrue: [r := r + 1].
	(blt destX = 15 and: [blt destY = 8]) ifTrue: [r := r + 2].
	points := #(6 5 7 6 8 6 9 6 10 6 11 7 12 7 13 7 14 8).
	ok := true.
	1 to: points size by: 2 do: [:i |
		(dst pixelAt: (points at: i) y: (points at: i + 1)) = 1 ifFalse: [ok := false]].
	ok ifTrue: [r := r + 4].
	((dst pixelAt: 5 y: 5) = 0 and: [(dst pixelAt: 15 y: 8) = 0]) ifTrue: [r := r + 8].
	(self detail: (blt drawLoopX: nil y: 0)) = 3370 ifTrue: [r := r + 16].
	^r!
strings
	| r strip dst blt map ok |
	self installCodes.
	r := 0.
	strip := Form width: 16 height: 1 depth: 1.
	strip bits at: 1 put: 2r10010110; at: 2 put: 2r11110001.
	dst := Form width: 32 height: 1 depth: 1.
	map := Array new: 256.
	1 to: 256 do: [:i | map at: i put: 0].
	map at: $a asInteger + 1 put: 1; at: $b asInteger + 1 put: 2.
	blt := BitBlt destForm: dst sourceForm: strip rule: 3.
	blt destX: 2 destY: 0 width: 0 height: 1.
	(blt displayString: 'ba' from: 1 to: 2 map: map xTable: #(0 4 8 12 16) kern: 1) == blt ifTrue: [r := r + 1].
	ok := true.
	0 to: 3 do: [:i |
		(dst pixelAt: 2 + i y: 0) = (strip pixelAt: 8 + i y: 0) ifFalse: [ok := false].
		(dst pixelAt: 7 + i y: 0) = (strip pixelAt: 4 + i y: 0) ifFalse: [ok := false]].
	ok ifTrue: [r := r + 2].
	(self detail: (blt displayString: 'ba' from: 1 to: 3 map: map xTable: #(0 4 8 12 16) kern: 1)) = 3290
		ifTrue: [r := r + 4].
	(self detail: (blt displayString: 'ba' from: 1 to: 2 map: (Array new: 255) xTable: #(0 4 8 12 16) kern: 1)) = 3279
		ifTrue: [r := r + 8].
	^r!
bytes
	| r dst src tile ok |
	self installCodes.
	r := 0.
	dst := ByteArray new: 24.
	src := ByteArray new: 16.
	1 to: 16 do: [:i | src at: i put: i * 17 \\ 256].
	(dst blitFrom: src pitch: 1 width: 32 x: 0 y: 0 pitch: 2 width: 64 x: 32 y: 1 width: 32 height: 2 rule: 3) == dst
		ifTrue: [r := r + 1].
	ok := true.
	1 to: 4 do: [:i |
		(dst at: 12 + i) = (src at: i) ifFalse: [ok := false].
		(dst at: 20 + i) = (src at: 4 + i) ifFalse: [ok := false].
		(dst at: i) = 0 ifFalse: [ok := false]].
	ok ifTrue: [r := r + 2].
	(self detail: (dst blitFrom: src pitch: 1 width: 32 x: 0 y: 0 pitch: 2 width: 64 x: 0 y: 0 width: 8 height: 1 rule: 16)) = 1175
		ifTrue: [r := r + 4].
	(self detail: (dst blitFrom: src pitch: 1 width: 32 x: 0 y: 0 pitch: 2 width: 64 x: 60 y: 0 width: 8 height: 1 rule: 3)) = 1178
		ifTrue: [r := r + 8].
	tile := ByteArray new: 128.
	1 to: 128 do: [:i | tile at: i put: 16rA5].
	(dst primFillPitch: 2 width: 64 x: 0 y: 0 tile: tile pitch: 1 a: nil b: 'x' c: 3.5 width: 64 height: 3 rule: 3) == dst
		ifTrue: [r := r + 16].
	(dst allSatisfy: [:b | b = 16rA5]) ifTrue: [r := r + 32].
	(self detail: (dst primFillPitch: 2 width: 64 x: 0 y: 0 tile: (ByteArray new: 124) pitch: 1 a: nil b: nil c: nil width: 64 height: 3 rule: 3)) = 1221
		ifTrue: [r := r + 64].
	^r!
warps
	| r src dst blt |
	self installCodes.
	r := 0.
	src := self ramp: (Form width: 8 height: 4 depth: 8).
	dst := Form width: 8 height: 4 depth: 8.
	dst format: src format.
	blt := WarpBlt destForm: dst sourceForm: src rule: 3.
	blt destX: 0 destY: 0 width: 8 height: 4.
	blt corners: {0. 0. 0. 4 * 16384. 8 * 16384. 4 * 16384. 8 * 16384. 0}.
	(blt warpBits: 1) == blt ifTrue: [r := r + 1].
	(dst pixelAt: 0 y: 0) = (src pixelAt: 0 y: 0) ifTrue: [r := r + 2].
	(self detail: (blt warpBits: 2)) = 3494 ifTrue: [r := r + 4].
	^r! !
)ST";

// Runs one class-side method of BBRun as a program and compares its exit status with a sum of
// powers of two, one for each check that held. A run with n checks must therefore give 2^n - 1:
// nine checks in copies make 511, five in lines make 31. A wrong status names the failed check by
// its missing bit: 507 from copies lacks 4, the rule 32 count over equal pixels. A new check takes
// the next power of two, and the expected number in its TEST has to grow with it.
void expectRun(const char* selector, DWORD expected) {
    // Runs that read failure details call installCodes first, since detail: only finds a number
    // where the failure code answers the one-element Array. Order matters inside the runs too:
    // copies shrinks dst to 79 bytes, one less than the 20 * 4 it needs, only after the checks
    // that use dst as a good form. In strings, 'ba' maps b to glyph 2 at strip x 8 and a to glyph
    // 1 at x 4, each 4 wide; with kern 1 the second glyph starts at 2 + 4 + 1 = 7.
    expectProgramStatus(kRunSource, "BBRun", selector, expected);
}

}  // namespace

// Primitive 142 names the plugin, whose list primitive 141 answers: twelve functions with
// addresses and counts.
TEST(BitBltRun, NamedFunctionsAreListed) { expectRun("functions", 63); }

// copyBits through primitive 394 on Forms and a BitBlt: pixels read back, rule 32 counts, and
// bad objects fail with their detail.
TEST(BitBltRun, CopyBitsFromSmalltalk) { expectRun("copies", 511); }

// A line stamped by primitiveDrawLoopXY, its end point stored back.
TEST(BitBltRun, LinesFromSmalltalk) { expectRun("lines", 31); }

// A string drawn glyph by glyph with a kern, and its failures.
TEST(BitBltRun, StringsFromSmalltalk) { expectRun("strings", 15); }

// Primitives 933 and 934 on ByteArrays.
TEST(BitBltRun, ByteObjectBlitsFromSmalltalk) { expectRun("bytes", 127); }

// Warping through primitiveWarpBitssmoothing.
TEST(BitBltRun, WarpingFromSmalltalk) { expectRun("warps", 7); }
