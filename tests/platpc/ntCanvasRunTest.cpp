// The window and canvas primitives end to end: windows made, moved, shown, titled and closed, pixmaps drawn into and released.
#include <gtest/gtest.h>

#include <windows.h>

#include "support/runProgram.h"

namespace {

// Failure code k reaches the image as -(k + 1).
const char* const kCanvasSource = R"ST(Object subclass: #Win
	instanceVariableNames: 'handle width height'
	classVariableNames: ''
	package: 'T'!
Object subclass: #Pix
	instanceVariableNames: 'handle width height'
	classVariableNames: ''
	package: 'T'!
Object subclass: #Canvas
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Win methodsFor: 't'!
handle: h
	handle := h!
createAt: o extent: e min: mn max: mx flags: f owner: w
	<primitive: 906 error: ec>
	^ec!
limits: a b: b c: c d: d
	<primitive: 907 error: ec>
	^ec!
close
	<primitive: 940 error: ec>
	^ec!
hwnd
	<primitive: 941 error: ec>
	^ec!
bounds
	<primitive: 942 error: ec>
	^ec!
moveTo: o extent: e
	<primitive: 943 error: ec>
	^ec!
show
	<primitive: 944 error: ec>
	^ec!
hide
	<primitive: 948 error: ec>
	^ec!
label: s icon: t
	<primitive: 952 error: ec>
	^ec!
background: p
	<primitive: 959 error: ec>
	^ec! !
!Pix methodsFor: 't'!
handle: h width: w height: t
	handle := h. width := w. height := t!
newPixmap: e
	<primitive: 900 error: ec>
	^ec!
newMask: e
	<primitive: 901 error: ec>
	^ec!
release
	<primitive: 971 error: ec>
	^ec!
screens
	<primitive: 947 error: ec>
	^ec!
sysColor: c row: r form: f
	<primitive: 1120 error: ec>
	^ec! !
!Object methodsFor: 't'!
fillAt: o extent: e
	<primitive: 988 error: ec>
	^ec! !
!Canvas class methodsFor: 't'!
newWindow
	| w h |
	w := Win new.
	w handle: (ByteArray new: 4).
	h := w createAt: 100 @ 80 extent: 200 @ 100 min: nil max: nil flags: 2 owner: nil.
	h class == ByteArray ifFalse: [^nil].
	w handle: h.
	^w!
windowLife
	| w b r |
	r := 0.
	w := self newWindow.
	w isNil ifTrue: [^1].
	b := w bounds.
	(b class == Array and: [b size = 6]) ifTrue: [r := r + 2].
	((b at: 3) = 200 and: [(b at: 4) = 100]) ifTrue: [r := r + 4].
	((b at: 1) = 100 and: [(b at: 2) = 80 and: [(b at: 6) == false]]) ifTrue: [r := r + 8].
	(w moveTo: 150 @ 120 extent: 300 @ 200) == w ifTrue: [r := r + 16].
	b := w bounds.
	((b at: 1) = 150 and: [(b at: 2) = 120 and: [(b at: 3) = 300 and: [(b at: 4) = 200]]]) ifTrue: [r := r + 32].
	(w show == w and: [w hide == w]) ifTrue: [r := r + 64].
	(w label: 'Hello' icon: 'x') == w ifTrue: [r := r + 128].
	w hwnd isInteger ifTrue: [r := r + 256].
	(w limits: nil b: nil c: 400 d: 300) == w ifTrue: [r := r + 512].
	(w limits: 10 b: nil c: 400 d: 300) = -1 ifTrue: [r := r + 1024].
	w close == w ifTrue: [r := r + 2048].
	w bounds = -1 ifTrue: [r := r + 4096].
	w close = -1 ifTrue: [r := r + 8192].
	^r!
windowFailures
	| w r |
	r := 0.
	w := Win new.
	w handle: (ByteArray new: 4).
	(w createAt: 3 extent: 200 @ 100 min: nil max: nil flags: 2 owner: nil) = -4 ifTrue: [r := r + 1].
	(w createAt: 0 @ 0 extent: 200 @ 100 min: 5 max: nil flags: 2 owner: nil) = -4 ifTrue: [r := r + 2].
	(w createAt: 0 @ 0 extent: 200 @ 100 min: nil max: nil flags: nil owner: nil) = -4 ifTrue: [r := r + 4].
	w handle: 7.
	(w createAt: 0 @ 0 extent: 200 @ 100 min: nil max: nil flags: 2 owner: nil) = -1 ifTrue: [r := r + 8].
	w bounds = -1 ifTrue: [r := r + 16].
	(w moveTo: 0 @ 0 extent: 5 @ 5) = -1 ifTrue: [r := r + 32].
	w := self newWindow.
	(w label: 3 icon: 'x') = -1 ifTrue: [r := r + 64].
	(w moveTo: 0 @ 0 extent: 5) = -1 ifTrue: [r := r + 128].
	(w background: nil) = -1 ifTrue: [r := r + 256].
	(w background: 0) == w ifTrue: [r := r + 512].
	w close.
	^r!
pixmapDraw
	| p h gc r |
	r := 0.
	p := Pix new.
	h := p newPixmap: 40 @ 30.
	h class == ByteArray ifFalse: [^1].
	p handle: h width: 40 height: 30.
	gc := Array new: 16 withAll: 0.
	gc at: 1 put: p; at: 2 put: nil; at: 6 put: 1; at: 9 put: nil; at: 15 put: 1; at: 16 put: 1.
	(gc fillAt: 0 @ 0 extent: 10 @ 10) == gc ifTrue: [r := r + 2].
	(p newPixmap: -1 @ 5) = -4 ifTrue: [r := r + 4].
	(p newPixmap: 3) = -4 ifTrue: [r := r + 8].
	(p newMask: 8 @ 8) class == ByteArray ifTrue: [r := r + 16].
	(p newMask: 0 @ 4) = -4 ifTrue: [r := r + 32].
	p release == p ifTrue: [r := r + 64].
	p release = -1 ifTrue: [r := r + 128].
	((p screens at: 1) at: 3) > 0 ifTrue: [r := r + 256].
	(p sysColor: 0 row: 6 form: 4) = 0 ifTrue: [r := r + 512].
	(p sysColor: 11 row: 3 form: 4) isNil ifTrue: [r := r + 1024].
	(p sysColor: 13 row: 0 form: 4) = -4 ifTrue: [r := r + 2048].
	(p sysColor: 0 row: 0 form: 3) isNil ifTrue: [r := r + 4096].
	(p sysColor: 1 row: 6 form: 4) = -12632256 ifTrue: [r := r + 8192].
	^r!
screenCode
	"The screen's extent as width * 10000 + height."
	| s |
	s := Pix new screens at: 1.
	^(s at: 3) * 10000 + (s at: 4)!
screenAfterDrawing
	| p gc |
	p := Pix new.
	p handle: (p newPixmap: 40 @ 30) width: 40 height: 30.
	gc := Array new: 16 withAll: 0.
	gc at: 1 put: p; at: 2 put: nil; at: 6 put: 1; at: 9 put: nil; at: 15 put: 1; at: 16 put: 1.
	(gc fillAt: 0 @ 0 extent: 10 @ 10) == gc ifFalse: [^1].
	p release.
	^self screenCode!
screenAfterSocket
	Socket startUp ifFalse: [^1].
	^self screenCode!
screenAfterWindow
	| w |
	w := self newWindow.
	w isNil ifTrue: [^1].
	w close.
	^self screenCode!
load: name
	<primitive: 330 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
call: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
driverLoaded
	"1 when Wine's display driver is loaded in the engine, else 0."
	| get |
	get := self lookup: 'GetModuleHandleA' in: (self load: 'kernel32.dll').
	^(self call: get flags: 0 args: (Array with: 'winex11.drv') types: #[7 16] structBytes: 0 resultSize: 0
		resultClass: nil resultType: nil) = 0 ifTrue: [0] ifFalse: [1]!
driverUntouched
	^self driverLoaded!
driverAfterScreens
	Pix new screens.
	^self driverLoaded! !
)ST";

}  // namespace

// A window's life from creation to close, with the closed window refused afterwards.
TEST(CanvasRun, WindowLife) {
    // The thirteen checks add the powers of two from 2 to 8192, which makes 16382. The value 1 is
    // kept apart as the answer when no window could be created. The order of the checks matters:
    // the bounds are read before and after the move, and close comes last but two, because the
    // final checks need a dead handle and expect -1 from both bounds and a second close. If bounds
    // still answered an Array after the close, 4096 would be missing and the status would be
    // 12286.
    expectPrograms(kCanvasSource, "Canvas", {{"windowLife", 16382}});
}

// Bad creation arguments fail with code 3, a receiver without a byte handle or window with code 0.
TEST(CanvasRun, WindowFailures) {
    // Ten checks add 1 to 512. The first three keep a 4-byte handle in the receiver, so that the
    // refusal comes from the argument under test: a point that is a number, a minimum that is a
    // number, or nil flags. Then the handle becomes 7 and even good arguments give -1. The last
    // four use a real window, where a bad label, extent or background also gives -1, not the -4 of
    // creation, while background 0 is accepted and answers the window.
    expectPrograms(kCanvasSource, "Canvas", {{"windowFailures", 1023}});
}

// A pixmap made, drawn into and released once; masks, screens and system colours.
TEST(CanvasRun, PixmapsAndQueries) {
    // The checks add 2 to 8192, and 1 alone means the first pixmap was not made. The fill is sent
    // to a plain 16-slot Array whose first slot holds the pixmap, so it has to run before the
    // release; the second release then expects -1. The mask and screen queries do not depend on
    // that pixmap being live. For the colours, nil and failure are different outcomes: column 11
    // in row 3 and form 3 answer nil, whereas column 13 is refused with -4.
    expectPrograms(kCanvasSource, "Canvas", {{"pixmapDraw", 16382}});
}

// The screen's size is read when a program first needs it, not at start-up: a program that touches
// no display leaves the display driver unloaded, and the extent primitive answers the system's
// size whether it is the first display call or comes after a drawing, a socket's start (its hidden
// window) or a window.
TEST(CanvasRun, ScreenSizeIsReadWhenFirstNeeded) {
    // This must pack the size just as screenCode does, width times 10000 plus height, so 1920 by
    // 1080 becomes 19201080. Heights below 10000 keep the two parts from running into each other.
    // The width is widened before the multiplication so that the product is computed in 64 bits.
    int64_t extent = static_cast<int64_t>(GetSystemMetrics(SM_CXSCREEN)) * 10000 + GetSystemMetrics(SM_CYSCREEN);
    // GetSystemMetrics answers 0 when it fails, and a zero width would leave just the height here.
    // Stopping at this point keeps the programs from being compared with a meaningless size. It
    // also keeps the expected value clear of 1, which the drawing, socket and window entries
    // answer when their own setup fails.
    ASSERT_GT(extent, 10000);
    // The four screen entries differ only in what touches the display before the extent is asked
    // for, so all must give the same number. The driver entries ask GetModuleHandleA, which finds
    // a module that is already loaded but never loads one, so the question does not change the
    // answer. driverUntouched expects 0 although entries before it have read the screen, so it
    // depends on an engine that has not run them. driverAfterScreens gives 1 only where the
    // display driver is the module winex11.drv.
    expectPrograms(kCanvasSource, "Canvas",
                   {{"screenCode", extent},
                    {"screenAfterDrawing", extent},
                    {"screenAfterSocket", extent},
                    {"screenAfterWindow", extent},
                    {"driverUntouched", 0},
                    {"driverAfterScreens", 1}});
}
