// OS error names and process and platform information, run from Smalltalk.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Failure code k of the engine's stand-ins is -(k + 1).
const char* const kOsSource = R"ST(Object subclass: #Os
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #OsError
	instanceVariableNames: 'code'
	classVariableNames: ''
	package: 'T'!
!Os class methodsFor: 'primitives'!
errorClass: code
	<primitive: 696 error: ec>
	^ec!
errorName: code
	<primitive: 697 error: ec>
	^ec!
environment
	<primitive: 690 error: ec>
	^ec!
commandLine
	<primitive: 691 error: ec>
	^ec!
processId
	<primitive: 692 error: ec>
	^ec!
description: anArray
	<primitive: 699 error: ec>
	^ec!
language
	<primitive: 471 error: ec>
	^ec! !
!Os class methodsFor: 'running'!
errors
	| r |
	r := 0.
	(self errorClass: 2) = 'ENOENT' ifTrue: [r := r + 1].
	(self errorName: 2) = 'ERROR_FILE_NOT_FOUND' ifTrue: [r := r + 2].
	(self errorClass: 10054) = 'ECONNRESET' ifTrue: [r := r + 4].
	(self errorName: 10054) = 'WSAECONNRESET' ifTrue: [r := r + 8].
	(self errorClass: -3) = 'eof' ifTrue: [r := r + 16].
	(self errorName: -3) = 'EOF_ERROR' ifTrue: [r := r + 32].
	(self errorName: 12345) = 'ERROR_UNDOCUMENTED' ifTrue: [r := r + 64].
	(self errorClass: 12345) = -1 ifTrue: [r := r + 128].
	(self errorClass: 'x') = -4 ifTrue: [r := r + 256].
	(self errorClass: 11001) = 'EWSOCK' ifTrue: [r := r + 512].
	(self errorClass: 0) = 'Zero' ifTrue: [r := r + 1024].
	^r!
process
	| r words env |
	r := 0.
	words := self commandLine.
	(words class == Array and: [words size >= 2 and: [(words at: words size) size > 3]]) ifTrue: [r := r + 1].
	env := self environment.
	(env class == Array and: [env size > 0 and: [(env at: 1) includes: $=]]) ifTrue: [r := r + 2].
	(self processId isInteger and: [self processId > 0]) ifTrue: [r := r + 4].
	(self description: (Array new: 2)) = -1 ifTrue: [r := r + 8].
	(self description: (Array new: 4)) = -1 ifTrue: [r := r + 16].
	((self description: (Array with: OsError with: nil with: nil)) copyFrom: 1 to: 7) = 'win32 V' ifTrue: [r := r + 32].
	self language size > 0 ifTrue: [r := r + 64].
	^r! !
)ST";

}  // namespace

// Win32, Winsock and engine codes answer their class and name; a code without a row is
// undocumented by name and fails by class; a non-SmallInteger fails.
TEST(ProcessInfoRun, OsErrorClassesAndNames) { expectPrograms(kOsSource, "Os", {{"errors", 2047}}); }

// The command line (the image name last), the environment, the process id, the OS description
// with its three-element holder (other sizes fail), and the user's language.
TEST(ProcessInfoRun, ProcessAndPlatformInformation) { expectPrograms(kOsSource, "Os", {{"process", 127}}); }
