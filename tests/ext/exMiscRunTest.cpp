// Smalltalk programs on the clipboard, pointer, beep and display set-up primitives: answers and failure codes.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Host holds an OS handle in its first field as the platform primitives expect; failure codes
// come back as the default SmallIntegers -(code + 1) and are negated into the exit status.
const char* const kMiscSource = R"ST(Object subclass: #Host
	instanceVariableNames: 'handle'
	classVariableNames: ''
	package: 'T'!
!Host methodsFor: 'access'!
handle: anObject
	handle := anObject! !
!Host methodsFor: 'primitives'!
clipboardText: format
	<primitive: 910 error: ec>
	^ec!
setClipboardText: aString format: format
	<primitive: 911 error: ec>
	^ec!
setCursorPosition: aPoint
	<primitive: 912 error: ec>
	^ec!
beep
	<primitive: 705 error: ec>
	^ec!
initDisplay: aName
	<primitive: 960 error: ec>
	^ec! !
!Host class methodsFor: 'programs'!
host
	^self new handle: (ByteArray new: 4); yourself!
roundTrip
	| h r t |
	h := self host.
	r := h setClipboardText: 'hello, clipboard' format: nil.
	t := h clipboardText: nil.
	^(r == h ifTrue: [1] ifFalse: [0])
		+ (t class == String ifTrue: [10] ifFalse: [0])
		+ (t = 'hello, clipboard' ifTrue: [100] ifFalse: [0])
		+ ((h clipboardText: 1) = t ifTrue: [1000] ifFalse: [0])!
emptyText
	| h t |
	h := self host.
	h setClipboardText: '' format: 1.
	t := h clipboardText: nil.
	^(t class == String ifTrue: [1] ifFalse: [0]) + (t size * 10)!
beepAndCursor
	| h |
	h := self host.
	^(h beep == h ifTrue: [1] ifFalse: [0])
		+ ((h setCursorPosition: 10 @ 20) == h ifTrue: [10] ifFalse: [0])!
displayTokens
	| h a b |
	h := self host.
	a := h initDisplay: nil.
	b := h initDisplay: 'DISPLAY'.
	^(a class == ByteArray ifTrue: [1] ifFalse: [0])
		+ (a size = 4 ifTrue: [10] ifFalse: [0])
		+ ((a at: 1) + (a at: 2) + (a at: 3) + (a at: 4) = 0 ifTrue: [100] ifFalse: [0])
		+ ((b at: 1) + (b at: 2) + (b at: 3) + (b at: 4) > 0 ifTrue: [1000] ifFalse: [0])!
textNoHandle
	^(self new clipboardText: nil) negated!
textBadFormat
	^(self host clipboardText: 'one') negated!
putSymbol
	^(self host setClipboardText: #abc format: nil) negated!
putBadFormat
	^(self host setClipboardText: 'abc' format: 2 @ 3) negated!
putNoHandle
	^((self new handle: Array new) setClipboardText: 'abc' format: nil) negated!
cursorBadPoint
	^(self host setCursorPosition: 1 @ nil) negated!
cursorNotPoint
	^(self host setCursorPosition: 7) negated!
beepNoHandle
	^(self new handle: 3) beep negated!
displayLongName
	^(self host initDisplay: (String new: 256)) negated!
displayNotString
	^(self host initDisplay: 12) negated! !
)ST";

// Clipboard text survives a round trip as a String, including an empty one.
TEST(MiscPrimitivesRun, ClipboardRoundTrip) {
    expectPrograms(kMiscSource, "Host", {{"roundTrip", 1111}, {"emptyText", 1}});
}

// The beep and the pointer move answer the receiver; the display token is 0 only for nil.
TEST(MiscPrimitivesRun, BeepCursorAndDisplay) {
    expectPrograms(kMiscSource, "Host", {{"beepAndCursor", 11}, {"displayTokens", 1111}});
}

// Receivers without a handle fail with 4 (0 for the beep); bad arguments fail with 3.
TEST(MiscPrimitivesRun, FailureCodes) {
    expectPrograms(kMiscSource, "Host",
                   {{"textNoHandle", 5}, {"textBadFormat", 4}, {"putSymbol", 4}, {"putBadFormat", 4},
                    {"putNoHandle", 5}, {"cursorBadPoint", 4}, {"cursorNotPoint", 4}, {"beepNoHandle", 1},
                    {"displayLongName", 4}, {"displayNotString", 4}});
}

}  // namespace
