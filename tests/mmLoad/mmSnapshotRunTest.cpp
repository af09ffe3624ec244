// Snapshots taken by running programs: the engine loads each one and the program continues after the snapshot.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ibImage.h"
#include "mmLoad/mmLoadKit.h"
#include "mman/mmImageHeader.h"
#include "support/runEngine.h"

namespace {

// The program: state made before a snapshot taken deep in a recursion, with a process waiting on
// a Semaphore; resumed from the file it proves what survived in its exit status. The running
// image quits with 1 after the first snapshot and with 2 after the second.
const char* const kSnapshotSource = R"ST(Object subclass: #Snap
	instanceVariableNames: 'fileName'
	classVariableNames: 'Log'
	package: 'T'!
!Process methodsFor: 't'!
savedContext
	^suspendedContext! !
!Snap methodsFor: 't'!
fileName: aString
	fileName := aString!
saveAs: kind
	<primitive: 405 error: ec>
	^ec! !
!Snap class methodsFor: 't'!
imageText
	<primitive: 303>
	^nil!
imageText: aString
	<primitive: 304 error: ec>
	^ec!
save: name kind: kind
	^(self new fileName: name) saveAs: kind!
deep: n name: name kind: kind
	"Saved n activations down; on the way back each activation adds its depth to the answer."
	| r |
	n = 0 ifTrue: [
		r := self save: name kind: kind.
		r == nil ifTrue: [Processor activeProcess savedContext == nil ifFalse: [^-1000000]. ^nil].
		^r class == Snap ifTrue: [0] ifFalse: [-2000000]].
	r := self deep: n - 1 name: name kind: kind.
	^r == nil ifTrue: [nil] ifFalse: [r + n]!
run: firstKind then: secondKind
	| objects big sem done hash r1 r2 |
	objects := Array new: 100.
	1 to: 100 do: [:i | objects at: i put: (Array with: i)].
	big := ByteArray new: 6000.
	big at: 5999 put: 77.
	hash := objects identityHash.
	self imageText: 'saved by the test'.
	Log := 0.
	sem := Semaphore new. done := Semaphore new.
	[sem wait. Log := Log + 1000. done signal] fork.
	Processor yield.
	r1 := self deep: 200 name: self firstFile kind: firstKind.
	r1 == nil ifTrue: [^1].
	r2 := self deep: 50 name: self secondFile kind: secondKind.
	r2 == nil ifTrue: [^2].
	sem signal. done wait.
	^r1 + r2 + Log
		+ ((objects inject: 0 into: [:s :a | s + (a at: 1)]) = 5050 ifTrue: [100000] ifFalse: [0])
		+ (((big at: 5999) = 77 and: [big size = 6000]) ifTrue: [200000] ifFalse: [0])
		+ (objects identityHash = hash ifTrue: [400000] ifFalse: [0])
		+ (self imageText = 'saved by the test' ifTrue: [800000] ifFalse: [0])! !
)ST";

// 200 and 50 activations add 20100 and 1275, the waiting process 1000, the four checks 1500000.
constexpr DWORD resumedStatus = 20100 + 1275 + 1000 + 1500000;

// The program's source with its two file names and the entry for two snapshot kinds.
void snapshotProgram(const std::string& first, const std::string& second, int firstKind, int secondKind,
                     IbImageSpec* plan) {
    std::string source = kSnapshotSource;
    source += "!Snap class methodsFor: 'files'!\nfirstFile\n\t^'" + first + "'!\nsecondFile\n\t^'" + second + "'! !\n";
    plan->sources.emplace_back("Snap.st", source);
    plan->eval = "Snap run: " + std::to_string(firstKind) + " then: " + std::to_string(secondKind);
}

// The bytes of a file (empty when it cannot be read).
std::vector<uint8_t> fileBytes(const std::string& name) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// Checks a snapshot file: its kind, a checksum that holds, a body as long as its header says.
void expectSnapshotFile(const std::string& name, int kind) {
    std::vector<uint8_t> bytes = fileBytes(name);
    ASSERT_GE(bytes.size(), imageHeaderBytes) << name;
    ImageHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.formatMajor, 9);
    EXPECT_EQ(h.snapshotKind, kind);
    EXPECT_EQ(h.byteOrder, 1);
    EXPECT_EQ(h.bodyCompression, 0);
    EXPECT_EQ(h.checksum, imageHeaderChecksum(bytes.data()));
    EXPECT_EQ(bytes.size(), imageHeaderBytes + imageBodyBytes(&h)) << name;
    EXPECT_STREQ(h.imageText, "saved by the test");
    if (kind != 0) EXPECT_EQ(h.permDataBytes + h.permOtBytes, 0u) << "PermSpace is written as OldSpace";
    EXPECT_EQ(GetFileAttributesA((name + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES) << "the temporary file is left";
}

// Runs the engine (the console one, or a given executable with its bound image) on a file.
DWORD runEngineOn(const std::string& file, std::string* output, const char* exe = "qrntoec.exe",
                  const std::string& options = "") {
    DWORD status = 0;
    EXPECT_TRUE(runConsoleEngine(options + quoteWord(file), &status, output, RunOptions{}, exe))
        << "the engine hung on " << file;
    return status;
}

// A load policy other than the one a snapshot of the kind names (kinds 1 and 2 write no PermSpace,
// so their snapshots can be promoted or loaded as they are).
const char* otherPolicyOption(int kind) {
    static const char* const options[] = {"-l demote ", "-l normal ", "-l promote "};
    return options[kind];
}

// One way the first image reaches the engine.
enum class Source { plain, compressed, bound };

// The program runs from its image, writes the first snapshot and quits; resumed from it, it
// writes the second and quits; resumed from that, it proves its state.
void expectSnapshotChain(const char* name, Source form, int firstKind, int secondKind) {
    SCOPED_TRACE(name);
    std::string tag = std::string(name) + "_" + std::to_string(GetCurrentProcessId());
    std::string first = tag + "_a.im", second = tag + "_b.im";
    IbImageSpec plan;
    snapshotProgram(first, second, firstKind, secondKind, &plan);
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(ibBuildImage(plan, &image, &error)) << error;
    if (form == Source::compressed) image = gzipBody(image);
    std::string output;
    DWORD status;
    std::string built;
    if (form == Source::bound) {
        std::string exe = bindImage(tag + "_engine", image);
        status = runEngineOn("ignored.im", &output, exe.c_str());
        DeleteFileA((builtBinDirectory() + "\\" + exe).c_str());
    } else {
        built = writeImage(tag, image);
        status = runEngineOn(built, &output);
    }
    EXPECT_EQ(status, 1u) << output;
    // The waiting processes' contexts map to bytecode pcs without a report.
    EXPECT_EQ(output, "") << "the first snapshot reported";
    expectSnapshotFile(first, firstKind);
    EXPECT_EQ(runEngineOn(first, &output), 2u) << output;
    EXPECT_EQ(output, "") << "the second snapshot reported";
    expectSnapshotFile(second, secondKind);
    EXPECT_EQ(runEngineOn(second, &output), resumedStatus) << output;
    // The first snapshot is left as it was written: it resumes again, under another policy too.
    EXPECT_EQ(runEngineOn(first, &output), 2u) << output;
    EXPECT_EQ(runEngineOn(first, &output, "qrntoec.exe", otherPolicyOption(firstKind)), 2u) << output;
    EXPECT_EQ(runEngineOn(second, &output, "qrntoec.exe", otherPolicyOption(secondKind)), resumedStatus) << output;
    for (const std::string& f : {built, first, second})
        if (!f.empty()) DeleteFileA(f.c_str());
}

// Every kind, written from a built image and from an image itself resumed from a snapshot.
TEST(SnapshotRun, ResumesAfterThePrimitiveWithItsState) {
    expectSnapshotChain("normal_then_promote", Source::plain, 0, 1);
    expectSnapshotChain("promote_then_demote", Source::plain, 1, 2);
    expectSnapshotChain("demote_then_normal", Source::plain, 2, 0);
    expectSnapshotChain("promote_then_promote", Source::plain, 1, 1);
}

// Snapshots of an image read from a compressed body or bound into the engine load like others.
TEST(SnapshotRun, SnapshotsOfCompressedAndBoundImagesLoad) {
    expectSnapshotChain("compressed", Source::compressed, 0, 0);
    expectSnapshotChain("bound", Source::bound, 0, 2);
}

// What the primitives answer when they fail, and the image text before the image sets one.
const char* const kFailureSource = R"ST(Object subclass: #Snap
	instanceVariableNames: 'fileName'
	classVariableNames: ''
	package: 'T'!
!Snap methodsFor: 't'!
fileName: aString
	fileName := aString!
saveAs: kind
	<primitive: 405 error: ec>
	^ec! !
!Snap class methodsFor: 't'!
imageText
	<primitive: 303>
	^nil!
imageText: aString
	<primitive: 304 error: ec>
	^ec!
failures
	"Failure code k is -(k + 1) in an image without failure codes of its own."
	| r long |
	r := 0.
	((self new fileName: 'x.im') saveAs: 3) = -4 ifTrue: [r := r + 1].
	((self new fileName: 'x.im') saveAs: nil) = -4 ifTrue: [r := r + 2].
	((self new fileName: 42) saveAs: 0) = -5 ifTrue: [r := r + 4].
	((self new fileName: '') saveAs: 0) = -5 ifTrue: [r := r + 8].
	((self new fileName: 'no_such_folder\x.im') saveAs: 0) = -10 ifTrue: [r := r + 16].
	(self imageText size > 0 and: [self imageText isString]) ifTrue: [r := r + 32].
	long := String new: 101.
	(self imageText: long) = -4 ifTrue: [r := r + 64].
	(self imageText: 7) = -4 ifTrue: [r := r + 128].
	(self imageText: 'short') == self ifTrue: [r := r + 256].
	self imageText = 'short' ifTrue: [r := r + 512].
	^r! !
)ST";

// Bad kinds and names fail before anything changes; a file that cannot be made fails with code 9.
TEST(SnapshotRun, FailuresAnswerTheirCodes) {
    IbImageSpec plan;
    plan.sources.emplace_back("Snap.st", kFailureSource);
    plan.runClass = "Snap class";
    plan.runSelector = "failures";
    std::string image = "snapfail_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
    std::string output;
    EXPECT_EQ(runEngineOn(image, &output), 1023u) << output;
    EXPECT_EQ(GetFileAttributesA("x.im"), INVALID_FILE_ATTRIBUTES);
    DeleteFileA(image.c_str());
}

}  // namespace
