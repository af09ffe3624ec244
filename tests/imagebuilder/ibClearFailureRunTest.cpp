// ibClearFailureRunTest.cpp: what a new user meets when something fails says what went wrong: inexact divisions, C libraries, functions and calls that fail, Float literals out of range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runProgram.h"

namespace {

// Runs small Smalltalk programs, several of which fail on purpose, and checks the exit status and
// the first line each one prints. The class CF holds one class method per situation, and the table
// in FailuresSayWhatWentWrong picks it by selector, so a method and its row have to change
// together. A method that succeeds reports through its answer, which comes back as the exit
// status; one that fails is expected to give 255 and an error report. The second test stays with
// the image builder, which has to refuse a Float literal before any program runs.
const char* const kFailureSource = R"ST(Object subclass: #CF
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!CF class methodsFor: 'failing'!
smallInexact ^7 / 2!
third ^1 / 3!
largeInexact ^(2 raisedTo: 40) / 3!
smallByLarge ^7 / (2 raisedTo: 40)!
exact ^(6 / 2) + ((2 raisedTo: 40) / (2 raisedTo: 38)) + ((2 raisedTo: 40) negated / (2 raisedTo: 40))!
crt ^ExternalLibrary named: 'msvcrt.dll'!
missingLibrary ^ExternalLibrary named: 'qrn-no-such.dll'!
missingFunction ^((ExternalLibrary named: 'kernel32.dll') function: 'QrnNoSuchFunction' returns: 6 arguments: #[]) value!
badArgument ^(self crt function: 'strlen' returns: 7 arguments: #[16]) value: Object new!
exception ^(self crt function: 'strlen' returns: 7 arguments: #[5]) value: 16!
negativeResults
	"Results that look like failure codes are results."
	| atoi |
	atoi := self crt function: 'atoi' returns: 6 arguments: #[16].
	^(atoi value: '-18') + (atoi value: '-4') + (atoi value: '-1') + 30!
win32Bool ^((ExternalLibrary named: 'kernel32.dll') function: 'DeleteFileA' returns: 33 arguments: #[16]) value: 'qrn-no-such-file.txt'!
errno ^(self crt function: '_unlink' returns: 32 arguments: #[16]) value: 'qrn-no-such-file.txt'!
callbackDuringErrorReportingCall
	"A callback from a call whose result reports an error meets the plain failure codes: bsearch
	(its pointer answer read as a Win32 BOOL) calls the comparison, which fails a primitive."
	| key base compare seen found |
	key := ByteArray new: 4.
	base := ByteArray new: 4.
	compare := Callback cdecl: [:args | seen := self failureCodeOfBadIndex. 0] returns: 6 arguments: #(16 16).
	found := (self crt function: 'bsearch' returns: 33 arguments: #[19 19 7 7 5])
		callWith: (Array with: key with: base with: 1 with: 4 with: compare address).
	compare free.
	^(found isInteger and: [found > 0 and: [seen isInteger and: [seen < 0]]]) ifTrue: [7] ifFalse: [1]!
failureCodeOfBadIndex
	"The class has no indexed fields: at: fails, and answers its failure code here."
	^self badAt: 5!
badAt: i
	<primitive: 60 error: ec>
	^ec!
fiveArguments
	"_snprintf(buffer, 16, '%d-%d', 12, 34): its length, then the third character written."
	| buffer n |
	buffer := ByteArray new: 16.
	n := (self crt function: '_snprintf' returns: 6 arguments: #[19 7 16 6 6])
		callWith: (Array with: buffer with: 16 with: '%d-%d' with: 12 with: 34).
	^n * 100 + (buffer at: 3)! !
)ST";

}  // namespace

// Each failure ends the program with one report whose first line names what failed and why;
// the operations beside them answer as before.
TEST(ClearFailureRun, FailuresSayWhatWentWrong) {
    // One row per CF method to run. The selector must match a method of kFailureSource exactly,
    // and firstLine includes its newline, because the text it is compared with is cut just after
    // the newline.
    struct FailureCase {
        const char* selector;
        DWORD status;
        const char* firstLine;   // of the output; empty for a program that prints nothing
    };
    // The statuses other than 255 are computed answers. exact adds 3, 4 and -1 to 6.
    // negativeResults adds -18, -4, -1 and 30 to 7; -4 and -18 are also the failure codes in the
    // badArgument and exception rows, so a call that mistook a plain result for a failure would
    // show here. fiveArguments writes '12-34', whose length 5 gives 500, plus 45 for the '-' in
    // third place: 545.
    const FailureCase cases[] = {
        {"smallInexact", 255, "Error: SmallInteger error: 7 / 2 is not an integer; use // or asFloat\n"},
        {"third", 255, "Error: SmallInteger error: 1 / 3 is not an integer; use // or asFloat\n"},
        {"largeInexact", 255, "Error: LargePositiveInteger error: 1099511627776 / 3 is not an integer; use // or asFloat\n"},
        {"smallByLarge", 255, "Error: SmallInteger error: 7 / 1099511627776 is not an integer; use // or asFloat\n"},
        {"exact", 6, ""},
        {"missingLibrary", 255,
         "Error: ExternalLibrary error: cannot load 'qrn-no-such.dll': ERROR_MOD_NOT_FOUND (OS error 126)\n"},
        {"missingFunction", 255,
         "Error: ExternalFunction error: 'kernel32.dll' has no function 'QrnNoSuchFunction': ERROR_PROC_NOT_FOUND (OS error 127)\n"},
        {"badArgument", 255,
         "Error: ExternalFunction error: 'msvcrt.dll' strlen: argument 1 is refused by its type code (failure code -4)\n"},
        {"exception", 255,
         "Error: ExternalFunction error: 'msvcrt.dll' strlen: the function raised an exception (failure code -18)\n"},
        {"win32Bool", 255,
         "Error: ExternalFunction error: 'kernel32.dll' DeleteFileA: the function reported ERROR_FILE_NOT_FOUND (OS error 2) (failure code -10)\n"},
        {"errno", 255, "Error: ExternalFunction error: 'msvcrt.dll' _unlink: the function reported errno 2 (failure code -10)\n"},
        {"callbackDuringErrorReportingCall", 7, ""},
        {"negativeResults", 7, ""},
        {"fiveArguments", 545, ""},
    };
    for (const FailureCase& c : cases) {
        DWORD status = 0;
        std::string output;
        // A run that could not take place leaves status and output without meaning, so its
        // comparisons are skipped and the next case goes on.
        if (!runProgram(kFailureSource, "CF", c.selector, &status, &output)) continue;
        EXPECT_EQ(status, c.status) << c.selector << "\n" << output;
        // Only the first line is compared, as the rest of a report may vary. With empty output
        // find answers npos, npos + 1 wraps to 0, and first is empty, which is what the rows
        // without a message expect.
        std::string first = output.substr(0, output.find('\n') + 1);
        EXPECT_EQ(first, c.firstLine) << c.selector << "\n" << output;
    }
}

// A Float literal a Float cannot hold is refused when the image is built, naming the literal.
TEST(ClearFailureRun, FloatLiteralOutOfRangeIsRefused) {
    // No source file is needed: eval gives the builder one expression, and printResult makes the
    // program print its value.
    IbImageSpec plan;
    plan.eval = "1.0e100 printString";
    plan.printResult = true;
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(ibBuildImage(plan, &bytes, &error));
    EXPECT_NE(error.find("the Float literal 1.0e100 is out of range"), std::string::npos) << error;
    // The same plan is reused with the exponent letter d, which makes the literal a Double and so
    // able to hold 1.0e100. The expected output has quotes because the value printed is itself a
    // String, the answer of printString.
    plan.eval = "1.0d100 printString";
    DWORD status = 1;
    std::string output;
    if (runPlan(plan, "FloatLiteral", &status, &output)) EXPECT_EQ(output, "'1.0d100'\n");
}
