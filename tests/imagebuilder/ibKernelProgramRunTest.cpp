// ibKernelProgramRunTest.cpp: the kernel's classes at work in the console engine: delays, files and sockets together, snapshots that resume, Smalltalk-80 answers, printString, error reports, String hashing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ibCountingCollections.h"
#include "support/runProgram.h"

namespace {

// Source of class KP in chunk format: ! ends a chunk and ! ! ends a category of methods, so a
// method added without them runs into the next. A test runs one class-side selector, and the
// SmallInteger it answers becomes the exit status. Methods such as filesAndSockets add a different
// power of two for each check that holds; methods such as snapshot answer a different number for
// each step that can fail.
const char* const kKpSource = R"ST(Object subclass: #KP
	instanceVariableNames: ''
	classVariableNames: 'Log'
	package: 'T'!
!KP class methodsFor: 'delays'!
delays
	"Three processes wait on delays at once, the first process waiting on one of its own meanwhile:
	each wakes at or after its time, in the order of the times. Each time is fixed as its wait
	starts, so a pause of the engine between two starts may reorder the times, never this check.
	Answers 0, or 1 when a process did not wake, 2 when one woke early, 3 out of order."
	| done sleep times |
	Log := OrderedCollection new.
	done := Semaphore new.
	sleep := [:ms | | d | d := Delay forMilliseconds: ms. d wait. Log add: (Array with: ms with: d resumptionTime with: Delay microsecondClock)].
	#(90 30 60) do: [:ms | [sleep value: ms. done signal] fork].
	sleep value: 10.
	3 timesRepeat: [done wait].
	Transcript print: (Log collect: [:e | e first]); cr.
	Log size = 4 ifFalse: [^1].
	(Log allSatisfy: [:e | (e at: 3) >= (e at: 2)]) ifFalse: [^2].
	times := Log collect: [:e | e at: 2].
	2 to: times size do: [:i | (times at: i - 1) > (times at: i) ifTrue: [^3]].
	^0!
filesAndSockets
	"Files opened before and after the first socket, and sockets after a file."
	| name f s r |
	name := 'kp-holder.txt'.
	r := 0.
	(File write: 'before' to: name) ifTrue: [r := r + 1].
	s := Socket tcp.
	s isNil ifFalse: [r := r + 2. s close].
	f := File openAppend: name.
	f isNil ifFalse: [r := r + 4. f nextPutAll: ' after'. f close].
	(File contentsOf: name) = 'before after' ifTrue: [r := r + 8].
	s := Socket tcp.
	(s notNil and: [s listenOn: 0 backlog: 1]) ifTrue: [r := r + 16. s close].
	(Filename named: name) delete.
	(Filename named: name) exists ifFalse: [r := r + 32].
	^r!
blit
	"Whether BitBlt copies one pixel between 1-bit Forms."
	| a b |
	a := Form width: 8 height: 1 depth: 1.
	a bits at: 1 put: 16r80.
	b := Form width: 8 height: 1 depth: 1.
	((BitBlt destForm: b sourceForm: a rule: 3) destX: 2 destY: 0 width: 1 height: 1; sourceX: 0 sourceY: 0; copyBits) class == BitBlt
		ifFalse: [^false].
	^(b bits at: 1) = 16r20!
line
	"Whether BitBlt draws a line (the pixels between its ends; a plugin function not called before)."
	| pen dst |
	pen := Form width: 1 height: 1 depth: 1.
	pen bits at: 1 put: 16r80.
	dst := Form width: 8 height: 1 depth: 1.
	((BitBlt destForm: dst sourceForm: pen rule: 7) destX: 1 destY: 0 width: 1 height: 1; drawLoopX: 3 y: 0) class == BitBlt
		ifFalse: [^false].
	^(dst bits at: 1) = 2r00110000!
sortWithCallback: sign
	"Whether msvcrt's qsort sorts two C ints with a Smalltalk comparison, ascending for sign 1 and
	descending for -1."
	| crt memory bytes cb copyOut |
	crt := ExternalLibrary named: 'msvcrt.dll'.
	copyOut := crt function: 'memcpy' returns: 5 arguments: #[19 5 7].
	memory := (crt function: 'malloc' returns: 5 arguments: #[7]) value: 8.
	bytes := ByteArray new: 8.
	bytes unsignedLongAt: 0 put: 5; unsignedLongAt: 4 put: 2.
	(crt function: 'memcpy' returns: 5 arguments: #[5 19 7]) value: memory value: bytes value: 8.
	cb := Callback cdecl: [:args | | x y |
			x := ByteArray new: 4. y := ByteArray new: 4.
			copyOut value: x value: (args unsignedLongAt: 0) value: 4.
			copyOut value: y value: (args unsignedLongAt: 4) value: 4.
			(x unsignedLongAt: 0) - (y unsignedLongAt: 0) * sign]
		returns: 6 arguments: #(16 16).
	(crt function: 'qsort' returns: 18 arguments: #[5 7 7 5]) value: memory value: 2 value: 4 value: cb address.
	copyOut value: bytes value: memory value: 8.
	(crt function: 'free' returns: 18 arguments: #[5]) value: memory.
	cb free.
	^(bytes unsignedLongAt: 0) = (sign = 1 ifTrue: [2] ifFalse: [5])!
snapshot
	"Uses the console, a file, a socket, a delay, BitBlt and a callback, saves the image, and in
	the resumed image uses them all again."
	| name sock |
	name := 'kp-snapshot.txt'.
	Transcript show: 'before'; cr.
	File write: 'x' to: name.
	sock := Socket tcp.
	sock close.
	(Delay forMilliseconds: 1) wait.
	self blit ifFalse: [^5].
	(self sortWithCallback: 1) ifFalse: [^6].
	(Smalltalk snapshot: 'kp-resumed.im') ifFalse: [Transcript show: 'saved'; cr. ^1].
	Transcript show: 'resumed'; cr.
	(File write: 'resumed' to: name) ifFalse: [^2].
	(File contentsOf: name) = 'resumed' ifFalse: [^3].
	(Filename named: name) delete.
	sock := Socket tcp.
	(sock notNil and: [sock listenOn: 0 backlog: 1]) ifFalse: [^4].
	sock close.
	(Delay forMilliseconds: 5) wait.
	self blit ifFalse: [^7].
	self line ifFalse: [^8].
	(self sortWithCallback: -1) ifFalse: [^9].
	Transcript show: 'all again'; cr.
	^0! !
!KP class methodsFor: 'answers'!
negativeFactorial
	^-3 factorial!
pointArithmetic
	| r |
	r := 0.
	(3 @ 4 + 1) = (4 @ 5) ifTrue: [r := r + 1].
	(3 @ 4 * 2) = (6 @ 8) ifTrue: [r := r + 2].
	((1 @ 2) - (1 @ 1)) = (0 @ 1) ifTrue: [r := r + 4].
	(1 + (2 @ 3)) = (3 @ 4) ifTrue: [r := r + 8].
	((7 @ 9) // 2) = (3 @ 4) ifTrue: [r := r + 16].
	^r!
orderedCopies
	| oc r |
	oc := OrderedCollection new.
	oc add: 1; add: 2; add: 3; addFirst: 0.
	r := 0.
	((oc collect: [:e | e * 10]) class == OrderedCollection) ifTrue: [r := r + 1].
	((oc collect: [:e | e * 10]) asArray = #(0 10 20 30)) ifTrue: [r := r + 2].
	((oc select: [:e | e odd]) class == OrderedCollection) ifTrue: [r := r + 4].
	((oc select: [:e | e odd]) asArray = #(1 3)) ifTrue: [r := r + 8].
	((oc reject: [:e | e odd]) asArray = #(0 2)) ifTrue: [r := r + 16].
	(oc add: 5 beforeIndex: 3; yourself) asArray = #(0 1 5 2 3) ifTrue: [r := r + 32].
	^r!
stringKeys
	"30000 String keys: 0 when an insert compares with fewer than 4 other keys on average, else that average."
	| d average |
	d := CountingDictionary new.
	1 to: 30000 do: [:i | d at: 'key' , i printString put: i].
	(d at: 'key12345') = 12345 ifFalse: [^1000].
	average := d probes // 30000.
	^average < 4 ifTrue: [0] ifFalse: [average]! !
!KP class methodsFor: 'printing'!
printing
	{1234567890123456789012. -42. 7 // 2. 1.5. 0.1. 2.5e-7. 1.0e30. 0.1d. 1.0d / 3.0d. 100.0d. 1.0d-10. 1.0d23.
	 'it''s'. #sym. $a. #(1 $b 'c' #d (2 3)). (OrderedCollection new add: 1; add: 'x'; yourself).
	 (Set new add: 7; yourself). (1 to: 5). (1 to: 9 by: 2). 3 @ 4. 1 -> 2. nil. true. Object new.
	 Object. Object class. (Dictionary new at: 1 put: 2; yourself)} do: [:e | Transcript print: e; cr].
	Transcript display: 'shown'; tab; display: #plain; space; display: 12; cr.
	Transcript show: 'show: '; show: 'text'; nextPutAll: '+'; cr.
	^0! !
!KP class methodsFor: 'errors'!
unknown
	^self helper: 3!
helper: n
	^#(1 2) collect: [:e | e frobnicate: n]!
failing
	^self error: 'it broke'!
deep: n
	^n = 0 ifTrue: [nil foo] ifFalse: [self deep: n - 1]!
deep
	^self deep: 30!
notBoolean
	^3 ifTrue: [1] ifFalse: [2]!
blockArguments
	^[:a | a] value: 1 value: 2!
outOfBounds
	^(Array new: 3) at: 4!
instVar
	^Object new instVarAt: 0!
primitive
	^Object basicNew: 3!
cannotReturn
	| b |
	b := self blockReturning.
	^b value!
blockReturning
	^[^7]! !
)ST";

// The program with the counting collections it uses.
const std::string kProgramSource = std::string(kCountingCollectionsSource) + kKpSource;

// Runs KP class>>selector and answers its status and output.
void runKp(const char* selector, DWORD* status, std::string* output) {
    // kProgramSource holds the counting collections before KP, because stringKeys uses
    // CountingDictionary.
    runProgram(kProgramSource, "KP", selector, status, output);
}

}  // namespace

// Processes waiting on delays at once all wake, each at its time and in the order of the times,
// and the engine goes on.
TEST(KernelProgramRun, DelaysWaitSideBySide) {
    // status starts at a value the test does not accept, so a run that left it unwritten could not
    // pass by chance.
    DWORD status = 1;
    std::string output;
    runKp("delays", &status, &output);
    EXPECT_EQ(status, 0u) << output;
    // rfind from position 0 backwards can match at the front and nowhere else, so this is a
    // starts-with test. It stops before the elements because their order may vary: usually 10 30
    // 60 90, but a pause between two starts may change that.
    EXPECT_EQ(output.rfind("an OrderedCollection(", 0), 0u) << output;
}

// One error-holder class serves files and sockets, whichever comes first.
TEST(KernelProgramRun, FilesAndSocketsShareTheErrorHolder) {
    // 63 is 1+2+4+8+16+32, one bit per step. A status of 55 would mean that the step worth 8, the
    // comparison of the file's text, failed alone.
    expectPrograms(kProgramSource, "KP", {{"filesAndSockets", 63}});
}

// A resumed snapshot registers again what the kernel had registered: the console, files, sockets,
// the timer, the BitBlt plugin's calls, the callback dispatcher.
TEST(KernelProgramRun, ResumedSnapshotRegistersAgain) {
    DWORD status = 0;
    std::string output;
    // Smalltalk snapshot: comes back twice. In this process it answers false, so the program shows
    // saved and ends with 1; in the engine started on the image below it answers true and the same
    // method goes on to 0. Statuses 5 and 6 name a step that failed before saving, 2 to 4 and 7 to
    // 9 one that failed after resuming.
    runKp("snapshot", &status, &output);
    EXPECT_EQ(status, 1u) << output;
    // The engine's own notes (on contexts it cannot map) may come between the program's lines.
    EXPECT_EQ(output.rfind("before\n", 0), 0u) << output;
    EXPECT_NE(output.find("\nsaved\n"), std::string::npos) << output;
    // This run overwrites status and output. If it did not take place, the expectations below
    // would read the first run's values, hence the ASSERT.
    ASSERT_TRUE(runConsoleEngine("kp-resumed.im", &status, &output));
    DeleteFileA("kp-resumed.im");
    EXPECT_EQ(status, 0u) << output;
    // An exact match, so neither before nor saved may appear: the program must go on from the
    // snapshot instead of starting over. Its call of line is the first one, which covers a plugin
    // function not used before the save.
    EXPECT_EQ(output, "resumed\nall again\n");
}

// Smalltalk-80 answers: the factorial of a negative number is an error, Points take numbers in
// their arithmetic, an OrderedCollection's copies are OrderedCollections.
TEST(KernelProgramRun, SmalltalkEightyAnswers) {
    // 255 is also the status of a program ended by error:, as in failing. Binary operators run
    // from left to right, so 3 @ 4 + 1 adds 1 to the Point and gives 4 @ 5, the first of the five
    // checks that make 31.
    expectPrograms(kProgramSource, "KP", {{"negativeFactorial", 255}, {"pointArithmetic", 31}, {"orderedCopies", 63}});
}

// String keys spread over a Dictionary: a few probes an insert (a hash that clusters takes hundreds).
TEST(KernelProgramRun, StringKeysSpreadOverTheTable) {
    // The average is an integer division: 119999 probes over 30000 inserts give 3 and status 0,
    // while 120000 give 4, which becomes the status. A wrong value for key12345 answers 1000.
    expectPrograms(kProgramSource, "KP", {{"stringKeys", 0}});
}

// printString of numbers, strings, symbols, collections and other objects, and the Transcript's
// display: and show: family.
TEST(KernelProgramRun, PrintStrings) {
    DWORD status = 1;
    std::string output;
    runKp("printing", &status, &output);
    EXPECT_EQ(status, 0u) << output;
    // print: keeps the literal form, so a quote inside a string stays doubled, a Double keeps its
    // d and a nested literal array prints its own #. display: drops quotes and the # of a symbol,
    // as in the line with shown and plain.
    EXPECT_EQ(output,
              "1234567890123456789012\n-42\n3\n1.5\n0.1\n2.5e-7\n1.0e30\n0.1d\n0.3333333333333333d\n100.0d\n"
              "1.0d-10\n1.0d23\n'it''s'\n#sym\n$a\n#(1 $b 'c' #d #(2 3))\nan OrderedCollection(1 'x')\n"
              "a Set(7)\n(1 to: 5)\n(1 to: 9 by: 2)\n3@4\n1->2\nnil\ntrue\nan Object\nObject\nObject class\n"
              "a Dictionary(1->2)\nshown\tplain 12\nshow: text+\n");
}

// Each error prints one report on standard error: the receiver's class and the message, then the
// active methods innermost first; the status stays that of the error.
TEST(KernelProgramRun, ErrorsReportTheirStack) {
    // report is the start of the expected text, down to the KP method that was run; what follows
    // it is tested separately.
    struct ReportCase {
        const char* selector;
        DWORD status;
        const char* report;
    };
    // Where a method is inherited, its line names the receiver's class and then the defining class
    // in parentheses, as in Array(Object)>>at:. The block in helper: is listed with its class
    // alone, while the block holding ^7 also names blockReturning. The statuses 245, 248, 252, 253
    // and 255 are those the evaluator tests expect for the same kinds of error.
    const ReportCase cases[] = {
        {"unknown", 253,
         "Error: SmallInteger does not understand #frobnicate:\n  [] in KP class\n"
         "  Array(SequenceableCollection)>>collect:\n  KP class>>helper:\n  KP class>>unknown\n"},
        {"failing", 255, "Error: KP class error: it broke\n  KP class>>failing\n"},
        {"outOfBounds", 248, "Error: Array: index 4 out of bounds\n  Array(Object)>>at:\n  KP class>>outOfBounds\n"},
        {"instVar", 248, "Error: Object: index 0 out of bounds\n  Object>>instVarAt:\n  KP class>>instVar\n"},
        {"primitive", 249, "Error: Object class: primitive failed\n  Object class(Behavior)>>basicNew:\n  KP class>>primitive\n"},
        {"notBoolean", 252, "Error: SmallInteger: not a Boolean\n  KP class>>notBoolean\n"},
        {"blockArguments", 245,
         "Error: BlockClosure: wrong number of arguments (takes 1, given 2)\n  BlockClosure>>value:value:\n  KP class>>blockArguments\n"},
        {"cannotReturn", 254,
         "Error: MethodContext: cannot return 7 (its home has returned)\n  [] in KP class>>blockReturning\n"
         "  KP class>>cannotReturn\n"},
    };
    for (const ReportCase& c : cases) {
        DWORD status = 0;
        std::string output;
        runKp(c.selector, &status, &output);
        EXPECT_EQ(status, c.status) << c.selector << "\n" << output;
        EXPECT_EQ(output.rfind(c.report, 0), 0u) << c.selector << "\n" << output;
        // A second "Error: " would mean that printing the report had itself raised an error.
        EXPECT_EQ(countOccurrences(output, "Error: "), 1) << c.selector << "\n" << output;
        // doIt is the caller of the KP method, so its line shows that the report reaches the outer
        // end of the stack.
        EXPECT_NE(output.find("UndefinedObject>>doIt\n"), std::string::npos) << c.selector << "\n" << output;
    }
    // A deep stack: its 20 innermost methods, then an ellipsis.
    DWORD status = 0;
    std::string output;
    // deep: runs with n from 30 down to 0, which makes 31 activations, more than the 20 a report
    // lists.
    runKp("deep", &status, &output);
    EXPECT_EQ(status, 253u);
    EXPECT_EQ(output.rfind("Error: UndefinedObject does not understand #foo\n  KP class>>deep:\n", 0), 0u) << output;
    EXPECT_EQ(countOccurrences(output, "  KP class>>deep:\n"), 20) << output;
    // One line for the error, 20 methods and the ellipsis make 22. The activations beyond the
    // limit, deep and doIt among them, add no line.
    EXPECT_EQ(countOccurrences(output, "\n"), 22) << output;
    EXPECT_NE(output.find("\n  ...\n"), std::string::npos) << output;
}

namespace {

// Runs the window engine on an image in folder with no standard handles (as when started from
// the desktop); false when it cannot start or does not end.
bool runWindowEngineWithoutHandles(const std::string& image, const std::string& folder, DWORD* status) {
    std::string line = quoteWord(builtExecutable("qrntoe.exe")) + " -noherald " + quoteWord(image);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessA takes a writable, zero-terminated command line, so the text is copied out of
    // the string.
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    // DETACHED_PROCESS gives the child no console, and neither inherited nor explicit handles are
    // passed. With no application name, the program is the first word of the line, which is why
    // its path is quoted. folder becomes the child's current folder, where it writes its log.
    if (!CreateProcessA(nullptr, text.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, folder.c_str(),
                        &startup, &process))
        return false;
    // The wait is limited to a minute so that a hanging engine fails the test instead of blocking
    // it. It is then ended by force, and false tells the caller to disregard status.
    bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 0xDEAD);
    GetExitCodeProcess(process.hProcess, status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ended;
}

// The text of a file ("" when it cannot be read).
std::string fileText(const std::string& path) {
    std::string text;
    // Binary mode keeps the line ends as they were written; the test compares them with bare
    // newlines.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

}  // namespace

// A window engine without standard handles writes the Transcript and error reports to
// debuglog.txt in its current folder, appending.
TEST(KernelProgramRun, WindowEngineWithoutHandlesWritesTheLog) {
    char here[MAX_PATH];
    GetCurrentDirectoryA(sizeof here, here);
    // The process id keeps test processes running at the same time out of each other's folder.
    std::string folder = std::string(here) + "\\kpLog_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string log = folder + "\\debuglog.txt";
    // The engine appends, so a log left from an earlier run would raise the count tested below.
    DeleteFileA(log.c_str());
    // The plan is made for failing and then changed: a further source adds showThenFail to KP, so
    // it has to follow the source that defines KP, and runSelector is pointed at it.
    IbImageSpec plan = programPlan(kProgramSource, "KP", "failing");
    plan.sources.emplace_back("Show.st", "!KP class methodsFor: 'log'!\nshowThenFail\n\tTranscript show: 'to the log'; cr.\n\t^self failing! !\n");
    plan.runSelector = "showThenFail";
    std::string image = folder + "\\kp.im";
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
    // Two runs tell appending from overwriting: a log started afresh by the second run would hold
    // the text once.
    for (int run = 0; run < 2; ++run) {
        DWORD status = 0;
        ASSERT_TRUE(runWindowEngineWithoutHandles(image, folder, &status));
        EXPECT_EQ(status, 255u);
    }
    std::string text = fileText(log);
    // The pattern spans the Transcript line and the report, so it also requires that the two reach
    // the log in the order they were written, with nothing between them.
    EXPECT_EQ(countOccurrences(text, "to the log\nError: KP class error: it broke\n  KP class>>failing\n"), 2) << text;
    // RemoveDirectoryA removes empty folders only, so the files go first.
    DeleteFileA(log.c_str());
    DeleteFileA(image.c_str());
    RemoveDirectoryA(folder.c_str());
}
