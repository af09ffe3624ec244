// Files, descriptors and the file system, run from Smalltalk: a whole file's life, failures, and the console.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "support/runProgram.h"

namespace {

// Failure code k of the engine's stand-ins is -(k + 1); an OS failure (code 9) is -10.
const char* const kFilesSource = R"ST(Object subclass: #Files
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #FileError
	instanceVariableNames: 'code'
	classVariableNames: ''
	package: 'T'!
Object subclass: #FileAccessor
	instanceVariableNames: 'error handle'
	classVariableNames: ''
	package: 'T'!
Object subclass: #Filename
	instanceVariableNames: 'path'
	classVariableNames: ''
	package: 'T'!
!FileError methodsFor: 'access'!
code
	^code! !
!FileAccessor class methodsFor: 'making'!
on: aHandle
	^self new setHandle: aHandle! !
!FileAccessor methodsFor: 'primitives'!
setHandle: aHandle
	handle := aHandle!
error
	^error!
handle
	^handle!
close
	<primitive: 651 error: ec>
	^ec!
read: buffer from: start count: count
	<primitive: 660 error: ec>
	^ec!
write: buffer from: start count: count
	<primitive: 661 error: ec>
	^ec!
seek: position
	<primitive: 662 error: ec>
	^ec!
truncate: size
	<primitive: 664 error: ec>
	^ec!
flush
	<primitive: 665 error: ec>
	^ec!
size
	<primitive: 666 error: ec>
	^ec!
lock: aBoolean length: length
	<primitive: 667 error: ec>
	^ec!
available
	<primitive: 669 error: ec>
	^ec!
bufferSize
	<primitive: 611 error: ec>
	^ec!
osHandle
	<primitive: 612 error: ec>
	^ec! !
!Filename class methodsFor: 'making'!
named: aString
	^self new setPath: aString! !
!Filename methodsFor: 'primitives'!
setPath: aString
	path := aString!
path
	^path!
times
	<primitive: 1600 error: ec>
	^ec!
delete
	<primitive: 1601 error: ec>
	^ec!
isDirectory
	<primitive: 1602 error: ec>
	^ec!
renameTo: aFilename
	<primitive: 1603 error: ec>
	^ec!
makeDirectory
	<primitive: 1604 error: ec>
	^ec!
currentDirectory
	<primitive: 1605 error: ec>
	^ec!
fileSize
	<primitive: 1606 error: ec>
	^ec!
isWritable
	<primitive: 1607 error: ec>
	^ec!
setWritable: aBoolean
	<primitive: 1608 error: ec>
	^ec!
exists
	<primitive: 1609 error: ec>
	^ec!
volumeFileSystem: aPath
	<primitive: 1620 error: ec>
	^ec!
logicalDrives
	<primitive: 1621 error: ec>
	^ec!
volumeInfo: aPath
	<primitive: 1622 error: ec>
	^ec!
contents
	<primitive: 1690 error: ec>
	^ec! !
!Files class methodsFor: 'primitives'!
description: anArray
	<primitive: 699 error: ec>
	^ec!
open: name access: access creation: creation holder: holder
	<primitive: 650 error: ec>
	^ec! !
!Files class methodsFor: 'running'!
register
	self description: (Array with: FileError with: nil with: nil)!
freshFolder: name
	| dir |
	dir := Filename named: (Filename new currentDirectory) , '\' , name.
	dir exists ifTrue: [
		dir contents do: [:each | (Filename named: dir path , '\' , each) setWritable: true; delete].
		dir delete].
	dir makeDirectory.
	^dir!
open: name access: access creation: creation
	| holder h |
	holder := FileError new.
	h := self open: name access: access creation: creation holder: holder.
	(h class == ByteArray and: [h size = 4 and: [holder code isNil]]) ifFalse: [^nil].
	^FileAccessor on: h!
life
	| r dir name f buffer times list renamed |
	r := 0.
	self register.
	dir := self freshFolder: 'ntFilesLife'.
	(dir exists and: [dir isDirectory and: [dir contents size = 0]]) ifTrue: [r := r + 1].
	name := dir path , '\a.txt'.
	f := self open: name access: 2 creation: 4.
	f isNil ifTrue: [^r].
	r := r + 2.
	((f write: 'hello world' from: 1 count: 11) = 11 and: [f error isNil]) ifTrue: [r := r + 4].
	buffer := String new: 5.
	((f seek: 6) = 6 and: [(f read: buffer from: 1 count: 5) = 5 and: [buffer = 'world']]) ifTrue: [r := r + 8].
	(f size = 11 and: [(f seek: nil) = 11]) ifTrue: [r := r + 16].
	((f truncate: 5) == f and: [f size = 5 and: [(f seek: nil) = 5]]) ifTrue: [r := r + 32].
	((f lock: true length: 5) == f and: [(f lock: false length: 5) == f]) ifTrue: [r := r + 64].
	(f flush == f and: [f bufferSize = 4096 and: [f osHandle > 0]]) ifTrue: [r := r + 128].
	(f available = -1 and: [f error = 22]) ifTrue: [r := r + 256].
	(f close == f and: [f error isNil and: [(f handle at: 1) = 0 and: [f close = -5 and: [f error = 22]]]])
		ifTrue: [r := r + 512].
	f := Filename named: name.
	times := f times.
	(f fileSize = 5 and: [f isDirectory not and: [times size = 16 and: [(times at: 5) + (times at: 8) > 0]]])
		ifTrue: [r := r + 1024].
	(f isWritable and: [(f setWritable: false) == f and: [f isWritable not and: [(f setWritable: true) == f and: [f isWritable]]]])
		ifTrue: [r := r + 2048].
	list := dir contents.
	(list size = 1 and: [(list at: 1) = 'a.txt']) ifTrue: [r := r + 4096].
	renamed := Filename named: dir path , '\b.txt'.
	((f renameTo: renamed) == f and: [f exists not and: [renamed exists and: [(dir contents at: 1) = 'b.txt']]])
		ifTrue: [r := r + 8192].
	f := self open: renamed path access: 3 creation: 0.
	f isNil ifFalse: [
		f seek: 0.
		((f write: 'XY' from: 1 count: 2) = 2 and: [f size = 7]) ifTrue: [
			f close.
			f := self open: renamed path access: 0 creation: 0.
			buffer := String new: 7.
			((f read: buffer from: 1 count: 7) = 7 and: [buffer = 'helloXY']) ifTrue: [r := r + 16384].
			f close]].
	(renamed delete == renamed and: [renamed exists not and: [dir delete == dir and: [dir exists not]]])
		ifTrue: [r := r + 32768].
	^r!
failures
	| r dir holder name forged drives file |
	r := 0.
	self register.
	dir := self freshFolder: 'ntFilesFail'.
	name := dir path , '\missing.txt'.
	holder := FileError new.
	((self open: name access: 0 creation: 0 holder: holder) = -1 and: [holder code = 2]) ifTrue: [r := r + 1].
	(self open: name access: 0 creation: 0 holder: Object new) = -4 ifTrue: [r := r + 2].
	holder := FileError new.
	((self open: name access: 5 creation: 0 holder: holder) = -4 and: [holder code = 22]) ifTrue: [r := r + 4].
	holder := FileError new.
	((self open: 3 access: 0 creation: 0 holder: holder) = -4 and: [holder code = 22]) ifTrue: [r := r + 8].
	forged := FileAccessor on: (ByteArray new: 4).
	((forged read: (String new: 4) from: 1 count: 4) = -4 and: [forged error = 22 and: [forged size = -5]])
		ifTrue: [r := r + 16].
	file := self open: name access: 2 creation: 1.
	((file read: (String new: 4) from: 1 count: 5) = -4 and: [file error = 22 and: [(file read: (String new: 4) from: 1 count: 4) = 0]])
		ifTrue: [r := r + 32].
	file close.
	(Filename named: name) contents = -10 ifTrue: [r := r + 64].
	(Filename new volumeFileSystem: 'nowhere') = -4 ifTrue: [r := r + 128].
	drives := Filename new logicalDrives.
	(drives class == Array and: [drives size > 0 and: [((drives at: 1) at: (drives at: 1) size) = $\]]) ifTrue: [r := r + 256].
	((Filename new volumeInfo: (drives at: 1)) size = 9 and: [((Filename new volumeInfo: (drives at: 1)) at: 3) = 260])
		ifTrue: [r := r + 512].
	((Filename named: name) delete; exists) ifFalse: [r := r + 1024].
	((Filename named: name) isDirectory = -10 and: [dir delete == dir]) ifTrue: [r := r + 2048].
	^r!
console
	| f |
	self register.
	f := self open: 'CONOUT$' access: 1 creation: 0.
	f isNil ifTrue: [^1].
	(f write: 'hello' from: 1 count: 5) = 5 ifFalse: [^2].
	f close == f ifFalse: [^3].
	^0! !
)ST";

}  // namespace

// A file in a fresh folder is written, sought, read back, truncated, locked, sized, listed,
// made read-only and writable again, renamed, appended to after a seek, and deleted with its folder.
TEST(FilesRun, AFileFromCreationToDeletion) { expectPrograms(kFilesSource, "Files", {{"life", 65535}}); }

// Opening a missing file fills the holder with the OS error; a foreign holder, a bad mode, a name
// that is not a string, a forged handle and an oversized read are refused; a file is no directory.
TEST(FilesRun, FailuresFillTheErrorSlots) { expectPrograms(kFilesSource, "Files", {{"failures", 4095}}); }

// The text of a console screen buffer, row after row.
std::string screenText(HANDLE screen) {
    // The structure is only filled when the handle refers to a console screen buffer and carries
    // read access. On failure the function gives an empty string instead of raising an error, so a
    // search in the result finds nothing.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) return "";
    // dwSize measures the whole buffer, including rows scrolled out of the visible window, so text
    // that has moved out of sight is still read. A buffer 120 columns wide and 9001 rows high
    // gives 1080120 cells. The two factors are 16-bit signed values, and the casts make the
    // product a DWORD, the type the read call takes for its length.
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    // The string gets its full length before the call because the console writes straight into its
    // storage and cannot make it grow.
    std::string text(cells, ' ');
    DWORD read = 0;
    // Reading starts at the top left cell and runs on from the end of one row to the start of the
    // next, with no line breaks in between. In an 80-column buffer holding single-byte characters,
    // column 5 of row 2 (both counted from 0) lands at index 165. Unwritten cells come back as
    // blanks, and a word that wraps at the right edge stays in one piece for a search. The read
    // leaves both the screen and the cursor as they were.
    if (!ReadConsoleOutputCharacterA(screen, text.data(), cells, COORD{0, 0}, &read)) return "";
    // The call may deliver fewer characters than there are cells. Cutting to the reported count
    // drops the filler blanks that were never overwritten.
    text.resize(read);
    return text;
}

// The console's screen buffer, opened for reading and writing.
HANDLE openScreen() {
    // "CONOUT$" names the active screen buffer of the console this process is attached to, even
    // when standard output is redirected to a file or pipe. Read access is needed for screenText
    // to query and copy the cells. Sharing for both reading and writing lets the engine open the
    // same device while this handle is still held. Without a console the result is
    // INVALID_HANDLE_VALUE, and the caller must close a valid handle.
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// What a program writes to "CONOUT$" appears on the console the engine runs in.
TEST(FilesRun, WritingToTheConsoleDevicePrints) {
    // Opening the device doubles as the test for a usable console: a runner started without one
    // gets an invalid handle here and has to create its own.
    HANDLE screen = openScreen();
    if (screen == INVALID_HANDLE_VALUE) {
        // A process can be attached to one console at most, and AllocConsole fails while an
        // attachment exists, so any present one is given up first. The result is ignored because
        // having nothing to detach is fine here.
        FreeConsole();
        ASSERT_TRUE(AllocConsole()) << GetLastError();
        // The first attempt gave no handle, so the device is opened again now that the name can
        // resolve to the new console's buffer.
        screen = openScreen();
    }
    ASSERT_NE(screen, INVALID_HANDLE_VALUE) << GetLastError();
    // The word must be absent before the run. Otherwise text left over from earlier output could
    // satisfy the final check without the program having written anything.
    EXPECT_EQ(screenText(screen).find("hello"), std::string::npos);
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runProgram(kFilesSource, "Files", "console", &status, &output));
    // The Smalltalk method answers 0 after opening the device, writing all 5 characters and
    // closing it. It answers 1 when the open fails, 2 when the write count is not 5, and 3 when
    // the close does not answer the accessor itself.
    EXPECT_EQ(status, 0u) << output;
    // The program writes to the device and not to its standard output, so the word is looked for
    // on the screen and not in the captured output. The handle opened before the run still serves,
    // since the cells belong to the console and screenText reads them afresh on each call.
    EXPECT_NE(screenText(screen).find("hello"), std::string::npos);
    // The handle from openScreen belongs to this test and is released after the last reading.
    // Closing it does not detach the process from its console, so one allocated above stays
    // attached.
    CloseHandle(screen);
}
