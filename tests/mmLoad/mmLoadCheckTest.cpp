// Images whose registry, objects or first context are of the wrong kind end in a report; a malformed method sends badBytecodeAt:.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ibImage.h"
#include "mmLoad/mmLoadKit.h"
#include "support/runEngine.h"
#include "support/runProgram.h"

namespace {

// File offsets of a saved object's OT entry and of its body's slot i (one OldSpace segment).
uint32_t entryOffset(const std::vector<uint8_t>& image, uint32_t saved) { return oldOtOffset(image) + (saved - imageWord(image, 112)); }
uint32_t slotOffset(const std::vector<uint8_t>& image, uint32_t saved, uint32_t i) {
    uint32_t body = imageWord(image, entryOffset(image, saved));
    return oldDataOffset(image) + (body - imageWord(image, 104)) + 4 * i;
}
uint32_t slotValue(const std::vector<uint8_t>& image, uint32_t saved, uint32_t i) { return imageWord(image, slotOffset(image, saved, i)); }

// Runs a damaged copy and answers its status and output.
void runDamaged(const std::string& name, const std::vector<uint8_t>& image, DWORD* status, std::string* output) {
    std::string file = writeImage(name, image);
    ASSERT_TRUE(runConsoleEngine(quoteWord(file), status, output));
    DeleteFileA(file.c_str());
}

TEST(LoadCheck, WellKnownObjectsOfTheWrongKindAreReported) {
    const std::vector<uint8_t>& image = kernelImage();
    uint32_t registry = imageWord(image, 124);
    struct Case {
        const char* what;
        uint32_t slot;
        uint32_t value;
        const char* text;
    } cases[] = {
        {"Array class slot holds true", 12, savedAddressOfRegistrySlot(1), "registry slot 12 holds"},
        {"Symbol class slot holds a SmallInteger", 22, 7, "registry slot 22 holds"},
        {"scheduler slot holds true", 3, savedAddressOfRegistrySlot(1), "registry slot 3 holds"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = image;
        setImageWord(m, slotOffset(image, registry, c.slot), c.value);
        DWORD status = 0;
        std::string output;
        runDamaged("wellKnown", m, &status, &output);
        EXPECT_EQ(status, 0xB400u) << c.what << "\n" << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << c.what << "\n" << output;
        EXPECT_NE(output.find("src/mman/mmLoadCheck.cpp"), std::string::npos) << c.what << "\n" << output;
    }
}

TEST(LoadCheck, AnObjectThatDisagreesWithItsClassFormatIsReported) {
    const std::vector<uint8_t>& image = kernelImage();
    uint32_t registry = imageWord(image, 124);
    std::vector<uint8_t> m = image;
    uint32_t flags = entryOffset(image, registry) + 8;
    setImageWord(m, flags, imageWord(m, flags) & ~0x80000000u);   // the registry Array holds no oops
    DWORD status = 0;
    std::string output;
    runDamaged("shape", m, &status, &output);
    EXPECT_EQ(status, 0xB400u) << output;
    EXPECT_NE(output.find("its class's format"), std::string::npos) << output;
}

TEST(LoadCheck, AFirstContextOutsideItsMethodOrStackIsReported) {
    const std::vector<uint8_t>& image = kernelImage();
    // The first process waits on a ready list of the scheduler.
    uint32_t scheduler = savedAddressOfRegistrySlot(3), nil = savedAddressOfRegistrySlot(0);
    uint32_t lists = slotValue(image, scheduler, 0), process = nil;
    for (uint32_t i = 0; process == nil && i < ((imageWord(image, entryOffset(image, lists) + 8) >> 16) & 0x7FF) / 4; i++)
        process = slotValue(image, slotValue(image, lists, i), 0);
    ASSERT_NE(process, nil);
    uint32_t context = slotValue(image, process, 1);
    struct Case {
        const char* what;
        uint32_t slot, value;
        const char* text;
    } cases[] = {
        {"pc far beyond the method", 1, (100000u << 2) | 3, "pc lies beyond its method"},
        {"stack pointer beyond the stack", 4, (200u << 2) | 3, "stack pointer lies beyond its stack"},
        {"no context at all", 0xFF, 0, "no processes ready"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = image;
        if (c.slot == 0xFF) setImageWord(m, slotOffset(image, process, 1), savedAddressOfRegistrySlot(1));
        else setImageWord(m, slotOffset(image, context, c.slot), c.value);
        DWORD status = 0;
        std::string output;
        runDamaged("firstContext", m, &status, &output);
        EXPECT_EQ(status, 0xB400u) << c.what << "\n" << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << c.what << "\n" << output;
    }
}

// A block method made at run time: header byte 0x20 (block, no arguments or temporaries) and the
// given bytecodes, evaluated through a closure of its own.
const char* const kHandMadeBlockSource = R"ST(Object subclass: #HandMade
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!HandMade class methodsFor: 't'!
run: bytes
	| m b |
	m := CompiledMethod new: 0.
	m instVarAt: 1 put: bytes.
	m instVarAt: 2 put: Object.
	b := BlockClosure basicNew.
	b instVarAt: 1 put: m.
	^b value!
sound
	^(self run: #[32 216 9 101]) + 1!
tempBeyondTheFrame
	^self run: #[32 16 101]!
runsOffItsEnd
	^self run: #[32 216 9]!
jumpsIntoAnOperand
	^self run: #[32 70 228 1 216 5 101]!
joinsAtTwoDepths
	^self run: #[32 71 192 70 70 101]! !
)ST";

// The method check sends badBytecodeAt: (the kernel quits with 250) instead of running bad code.
TEST(LoadCheck, MalformedMethodsSendBadBytecodeAt) {
    expectPrograms(kHandMadeBlockSource, "HandMade",
                   {{"sound", 10}, {"tempBeyondTheFrame", 250}, {"runsOffItsEnd", 250}, {"jumpsIntoAnOperand", 250},
                    {"joinsAtTwoDepths", 250}});
}

}  // namespace
