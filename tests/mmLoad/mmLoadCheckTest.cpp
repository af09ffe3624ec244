// Images whose registry, objects or first context are of the wrong kind end in a report; a malformed method sends badBytecodeAt:.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ibImage.h"
#include "ibModel.h"
#include "ibWriter.h"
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

// The suspended context of the first process of a builder image, which waits on a ready list.
uint32_t firstContext(const std::vector<uint8_t>& image) {
    uint32_t registry = imageWord(image, 124);
    uint32_t nil = slotValue(image, registry, 0), lists = slotValue(image, slotValue(image, registry, 3), 0);
    for (uint32_t i = 0; i < ((imageWord(image, entryOffset(image, lists) + 8) >> 16) & 0x7FF) / 4; i++) {
        uint32_t process = slotValue(image, slotValue(image, lists, i), 0);
        if (process != nil) return slotValue(image, process, 1);
    }
    return nil;
}

// Runs a damaged copy and answers its status and output.
void runDamaged(const std::string& name, const std::vector<uint8_t>& image, DWORD* status, std::string* output) {
    std::string file = writeImage(name, image);
    ASSERT_TRUE(runConsoleEngine(quoteWord(file), status, output));
    DeleteFileA(file.c_str());
}

// The registry's nil must be the one UndefinedObject instance, and each class slot a class of
// the shape the engine relies on in its instances (bytes for the byte classes, the fields the
// engine fills or reads for the others), never a metaclass; the classes of immediates, of the
// doesNotUnderstand: message and of Semaphores may have any shape, and the Point class fewer
// fields (those rows load).
TEST(LoadCheck, WellKnownObjectsOfTheWrongKindAreReported) {
    const std::vector<uint8_t>& image = kernelImage();
    uint32_t registry = imageWord(image, 124);
    auto classOf = [&](uint32_t saved) { return imageWord(image, entryOffset(image, saved) + 4); };
    uint32_t arrayClass = savedAddressOfRegistrySlot(12), stringClass = savedAddressOfRegistrySlot(19);
    uint32_t pointClass = savedAddressOfRegistrySlot(10), smallIntegerClass = savedAddressOfRegistrySlot(7);
    uint32_t smallIntegerMeta = classOf(smallIntegerClass);
    struct Case {
        const char* what;
        uint32_t slot;
        uint32_t value;
        const char* text;
        bool loads = false;
    } cases[] = {
        {"Array class slot holds true", 12, savedAddressOfRegistrySlot(1), "registry slot 12 holds"},
        {"Symbol class slot holds a SmallInteger", 22, 7, "registry slot 22 holds"},
        {"scheduler slot holds true", 3, savedAddressOfRegistrySlot(1), "registry slot 3 holds"},
        {"nil slot holds a SmallInteger", 0, 0x3FF, "registry slot 0 holds"},
        {"nil slot holds true", 0, savedAddressOfRegistrySlot(1), "registry slot 0 holds"},
        {"nil slot holds the UndefinedObject class", 0, classOf(savedAddressOfRegistrySlot(0)), "registry slot 0 holds"},
        {"nil slot holds the registry", 0, registry, "registry slot 0 holds"},
        {"MethodContext slot holds Array", 4, arrayClass, "registry slot 4 holds"},
        {"BlockContext slot holds Point", 5, pointClass, "registry slot 5 holds"},
        {"BlockClosure slot holds Point", 6, pointClass, "registry slot 6 holds"},
        {"SmallInteger slot holds a metaclass", 7, smallIntegerMeta, "registry slot 7 holds"},
        {"SmallInteger slot holds Point", 7, pointClass, "registry slot 7 holds", true},
        {"Character slot holds Array", 8, arrayClass, "registry slot 8 holds", true},
        {"Float slot holds Array", 9, arrayClass, "registry slot 9 holds"},
        {"Point slot holds SmallInteger", 10, smallIntegerClass, "registry slot 10 holds", true},
        {"Point slot holds a metaclass", 10, smallIntegerMeta, "registry slot 10 holds"},
        {"Message slot holds SmallInteger", 11, smallIntegerClass, "registry slot 11 holds", true},
        {"Message slot holds a metaclass", 11, smallIntegerMeta, "registry slot 11 holds"},
        {"Array slot holds String", 12, stringClass, "registry slot 12 holds"},
        {"Array slot holds Point", 12, pointClass, "registry slot 12 holds"},
        {"Semaphore slot holds Point", 13, pointClass, "registry slot 13 holds", true},
        {"Semaphore slot holds a metaclass", 13, smallIntegerMeta, "registry slot 13 holds"},
        {"String slot holds Array", 19, arrayClass, "registry slot 19 holds"},
        {"LargePositiveInteger slot holds Array", 20, arrayClass, "registry slot 20 holds"},
        {"ExternalBytes slot holds SmallInteger", 21, smallIntegerClass, "registry slot 21 holds"},
        {"Symbol slot holds Array", 22, arrayClass, "registry slot 22 holds"},
        {"ByteArray slot holds Point", 24, pointClass, "registry slot 24 holds"},
        {"LargeNegativeInteger slot holds Array", 28, arrayClass, "registry slot 28 holds"},
        {"TwoByteString slot holds Array", 29, arrayClass, "registry slot 29 holds"},
        {"TwoByteSymbol slot holds Array", 30, arrayClass, "registry slot 30 holds"},
        {"Double slot holds Array", 32, arrayClass, "registry slot 32 holds"},
        {"WeakArray slot holds String", 34, stringClass, "registry slot 34 holds"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = image;
        setImageWord(m, slotOffset(image, registry, c.slot), c.value);
        DWORD status = 0;
        std::string output;
        runDamaged("wellKnown", m, &status, &output);
        if (c.loads) {
            EXPECT_EQ(output.find("Bad oop contained in image"), std::string::npos) << c.what << "\n" << output;
            continue;
        }
        EXPECT_EQ(status, 0xB400u) << c.what << "\n" << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << c.what << "\n" << output;
        EXPECT_NE(output.find("src/mman/mmLoadCheck.cpp"), std::string::npos) << c.what << "\n" << output;
        EXPECT_NE(output.find("wellKnown.im"), std::string::npos) << c.what << "\n" << output;
    }
}

// A class slot holding a metaclass is refused whatever the image names as Metaclass: here the
// Array class's class is an instance of a copy of Metaclass, so Metaclass is not what the class
// of the Array class's class names.
TEST(LoadCheck, MetaclassesAreRefusedWhateverMetaclassTheImageNames) {
    const std::vector<uint8_t>& image = kernelImage();
    auto classOf = [](const std::vector<uint8_t>& i, uint32_t saved) { return imageWord(i, entryOffset(i, saved) + 4); };
    uint32_t arrayMeta = classOf(image, savedAddressOfRegistrySlot(12)), metaclass = classOf(image, arrayMeta);
    uint32_t copy = 0;
    std::vector<uint8_t> crafted = withObjectCopy(image, metaclass, &copy);
    setImageWord(crafted, entryOffset(crafted, arrayMeta) + 4, copy);
    uint32_t pointMeta = classOf(crafted, savedAddressOfRegistrySlot(10));
    uint32_t semaphoreMeta = classOf(crafted, savedAddressOfRegistrySlot(13));
    struct Case {
        const char* what;
        uint32_t slot, value;
    } cases[] = {
        {"Point class in the Semaphore slot", 13, pointMeta},
        {"Point class in the Message slot", 11, pointMeta},
        {"Semaphore class in the Semaphore slot", 13, semaphoreMeta},
        {"Metaclass in the Semaphore slot", 13, metaclass},
        {"the copy of Metaclass in the Point slot", 10, copy},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = crafted;
        setImageWord(m, slotOffset(m, imageWord(m, 124), c.slot), c.value);
        DWORD status = 0;
        std::string output;
        runDamaged("metaclass", m, &status, &output);
        EXPECT_EQ(status, 0xB400u) << c.what << "\n" << output;
        EXPECT_NE(output.find("registry slot " + std::to_string(c.slot) + " holds"), std::string::npos) << c.what << "\n" << output;
        EXPECT_NE(output.find("which is a metaclass"), std::string::npos) << c.what << "\n" << output;
    }
    // The crafted image itself passes the load check: the refusals are the slots'.
    DWORD status = 0;
    std::string output;
    runDamaged("metaclassCopy", crafted, &status, &output);
    EXPECT_EQ(output.find("Bad oop contained in image"), std::string::npos) << output;
}

// Programs that show the faults the well-known class rules prevent: each quits itself, without
// the kernel's memory watch, whose Semaphores the damaged slots would disturb first.
const char* const kRuleFaultSource = R"ST(Object subclass: #Go
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Point subclass: #Point3
	instanceVariableNames: 'z'
	classVariableNames: ''
	package: 'T'!
!Point3 methodsFor: 't'!
z: v
	z := v! !
Object subclass: #OneField
	instanceVariableNames: 'a'
	classVariableNames: ''
	package: 'T'!
!OneField methodsFor: 't'!
a
	^a! !
BlockClosure subclass: #Closure4
	instanceVariableNames: 'extra'
	classVariableNames: ''
	package: 'T'!
!Closure4 methodsFor: 't'!
extra: v
	extra := v! !
MethodContext subclass: #Context7
	instanceVariableNames: 'extra'
	classVariableNames: ''
	package: 'T'!
!Context7 methodsFor: 't'!
extra: v
	extra := v! !
!Go class methodsFor: 't'!
closures
	| b t y |
	y := 1. b := [:x | x + y]. t := 3 @ 4. b extra: 12345.
	Smalltalk quitWith: t x + (b value: 2)!
contexts
	| t |
	t := 3 @ 4. thisContext extra: 12345.
	Smalltalk quitWith: t x + t y!
arrays
	Smalltalk quitWith: ((1 to: 100000) inject: 0 into: [:sum :i | sum + (Array with: i) size])!
points
	| p q |
	p := 3 @ 4. q := 5 @ 6. p z: 12345.
	Smalltalk quitWith: q x + q y!
largeIntegers
	Smalltalk quitWith: (1073741823 + 1) a class name size!
negativeIntegers
	Smalltalk quitWith: (0 - 1073741828) a class name size! !
)ST";

// Each rule of the well-known class slots keeps out a fault: the damaged image is refused, and
// with the slot's rules turned off (a test engine) the program faults: an engine report at best,
// an access violation at worst.
TEST(LoadCheck, EachWellKnownClassRuleKeepsOutAFault) {
    struct Case {
        const char* what;
        const char* selector;
        uint32_t slot;
        const char* slotClass;      // the class put into the slot; none: nil
        DWORD fault;
        const char* text;           // in the faulting run's output, or nullptr
        bool contextOfSlot = false; // the first context's class word names the slot (tagged)
    } cases[] = {
        {"nil in the Array slot", "arrays", 12, nullptr, 0x4605, "Out of memory"},
        {"a Point class of three fields", "points", 10, "Point3", 0xC0000005, nullptr},
        {"a closure class of four fields", "closures", 6, "Closure4", 0xC0000005, nullptr},
        {"a method context class of seven fields", "contexts", 4, "Context7", 0xF4,
         "cannot resume an activation that has ended", true},
        {"a pointer class in the LargePositiveInteger slot", "largeIntegers", 20, "OneField", 0xC0000005, nullptr},
        {"a pointer class in the LargeNegativeInteger slot", "negativeIntegers", 28, "OneField", 0xC0000005, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IbImageSpec plan;
        plan.sources.emplace_back("rules.st", kRuleFaultSource);
        plan.runClass = "Go class";
        plan.runSelector = c.selector;
        plan.exitWithResult = false;
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(ibBuildImage(plan, &image, &error)) << error;
        uint32_t value = ibSavedAddressOf(c.slotClass ? ibFindClass(c.slotClass) : ibNil());
        setImageWord(image, slotOffset(image, imageWord(image, 124), c.slot), value);
        if (c.contextOfSlot) setImageWord(image, entryOffset(image, firstContext(image)) + 4, (c.slot << 2) | 3);
        std::string file = writeImage("ruleFault", image);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(quoteWord(file), &status, &output));
        EXPECT_EQ(status, 0xB400u) << output;
        EXPECT_NE(output.find("registry slot " + std::to_string(c.slot) + " holds"), std::string::npos) << output;
        RunOptions off;
        std::string slot = std::to_string(c.slot);
        off.environmentName = "QRN_LOAD_RULE_OFF";
        off.environmentValue = slot.c_str();
        ASSERT_TRUE(runConsoleEngine(quoteWord(file), &status, &output, off, "qrntoec_rulesOff.exe"));
        EXPECT_EQ(status, c.fault) << output;
        if (c.text) EXPECT_NE(output.find(c.text), std::string::npos) << output;
        DeleteFileA(file.c_str());
    }
    // The builder's model is the kernel image's again for the tests that read it.
    std::vector<uint8_t> kernel;
    std::string error;
    ASSERT_TRUE(ibBuildEvalImage("", "3 + 4", &kernel, &error)) << error;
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

// A class word that is a SmallInteger names a registry slot only for the two context classes, and
// a body marked as a chunk's must be its chunk's: otherwise the load ends in the bad-oop report
// (also for a foreign-order image read from a compressed body, whose body order is restored
// object by object).
TEST(LoadCheck, TaggedClassWordsAndChunkBodiesThatNameNothingAreReported) {
    const std::vector<uint8_t>& image = kernelImage();
    uint32_t trueEntry = entryOffset(image, savedAddressOfRegistrySlot(1));
    uint32_t bytesEntry = 0;
    for (uint32_t e = oldOtOffset(image); !bytesEntry && e < oldOtOffset(image) + imageWord(image, 116); e += 12) {
        uint32_t flags = imageWord(image, e + 8), field = (flags >> 16) & 0x7FF;
        if (imageWord(image, e + 4) != 0 && !(flags & 0x80000000u) && field >= 16 && field < 0x7E0) bytesEntry = e;
    }
    ASSERT_NE(bytesEntry, 0u);
    struct Case {
        const char* what;
        uint32_t offset, value;
        bool foreignPacked;
        const char* text;
    } cases[] = {
        {"true of class word SmallInteger 0", trueEntry + 4, 3, false, "names no context class"},
        {"true of class word SmallInteger 9", trueEntry + 4, 39, false, "names no context class"},
        {"a byte body marked as LargeSpace's", bytesEntry + 8, (imageWord(image, bytesEntry + 8) & ~0x7FF0000u) | (0x7E1u << 16),
         false, "no chunk holds"},
        {"the same in a foreign-order compressed image", bytesEntry + 8,
         (imageWord(image, bytesEntry + 8) & ~0x7FF0000u) | (0x7E1u << 16), true, "no chunk holds"},
        {"a byte body marked as FixedSpace's, foreign and compressed", bytesEntry + 8,
         (imageWord(image, bytesEntry + 8) & ~0x7FF0000u) | (0x7E2u << 16), true, "no chunk holds"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = c.foreignPacked ? foreignByteOrder(image) : image;
        setImageWord(m, c.offset, c.foreignPacked ? __builtin_bswap32(c.value) : c.value);
        if (c.foreignPacked) m = gzipBody(m);
        DWORD status = 0;
        std::string output;
        runDamaged("tagged", m, &status, &output);
        EXPECT_EQ(status, 0xB400u) << c.what << "\n" << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << c.what << "\n" << output;
    }
}

// A method dictionary whose value for a selector is no method answers as if the selector were
// not there: the send goes to doesNotUnderstand: (the kernel quits with 253).
const char* const kDamagedDictionarySource = R"ST(Object subclass: #Damaged
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Damaged methodsFor: 't'!
answer
	^7! !
!Damaged class methodsFor: 't'!
answerWith: aValue
	| d |
	d := self instVarAt: 2.
	1 to: d basicSize by: 2 do: [:i | (d basicAt: i) == #answer ifTrue: [d basicAt: i + 1 put: aValue]].
	^self new answer!
sound
	^self answerWith: ((self instVarAt: 2) methodFor: #answer)!
anArray
	^self answerWith: (Array new: 3)!
anObject
	^self answerWith: Object new!
aSmallInteger
	^self answerWith: 5!
aMethodShapeWithoutHeader
	^self answerWith: (CompiledMethod new: 2)! !
)ST";

TEST(LoadCheck, DictionaryValuesThatAreNoMethodsAreNotUnderstood) {
    expectPrograms(kDamagedDictionarySource, "Damaged",
                   {{"sound", 7}, {"anArray", 253}, {"anObject", 253}, {"aSmallInteger", 253}, {"aMethodShapeWithoutHeader", 253}});
}

// A block method made at run time: header byte 0x20 (block, no arguments or temporaries) and the
// given bytecodes, evaluated through a closure of its own.
// A method's header replaced at run time: header byte 0x90 (extended, context receiver; no
// arguments, temporaries or frame size given) or 0x90 with one temporary, then its bytecodes.
const char* const kHandMadeBlockSource = R"ST(Object subclass: #HandMade
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #OneField
	instanceVariableNames: 'a'
	classVariableNames: ''
	package: 'T'!
!OneField methodsFor: 't'!
peek
	^a! !
!HandMade class methodsFor: 't'!
header: bytes of: aSelector in: aClass
	(aClass compiledMethodAt: aSelector) instVarAt: 1 put: bytes!
contextReceiverOnASmallInteger
	self header: #[144 0 0 0 1 101] of: #squared in: Number.
	^3 squared!
contextReceiverBeyondItsFields
	self header: #[144 0 0 0 9 101] of: #peek in: OneField.
	^OneField new peek!
contextReceiverTempFieldOfASmallInteger
	self header: #[144 0 1 0 216 3 76 217 1 101] of: #peek in: OneField.
	^OneField new peek!
contextReceiverStoreIntoASmallInteger
	self header: #[144 0 1 0 216 3 76 216 5 220 1 96] of: #peek in: OneField.
	^OneField new peek!
run: bytes
	^self run: bytes literals: #()!
run: bytes literals: literals
	| m b |
	m := CompiledMethod new: literals size.
	m instVarAt: 1 put: bytes.
	m instVarAt: 2 put: Object.
	1 to: literals size do: [:i | m basicAt: i put: (literals at: i)].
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

// The method check sends badBytecodeAt: (the kernel quits with 250) instead of running bad code,
// and so does a context-receiver method's access to a field its object lacks.
TEST(LoadCheck, MalformedMethodsSendBadBytecodeAt) {
    expectPrograms(kHandMadeBlockSource, "HandMade",
                   {{"sound", 10}, {"tempBeyondTheFrame", 250}, {"runsOffItsEnd", 250}, {"jumpsIntoAnOperand", 250},
                    {"joinsAtTwoDepths", 250}, {"contextReceiverOnASmallInteger", 250},
                    {"contextReceiverBeyondItsFields", 250}, {"contextReceiverTempFieldOfASmallInteger", 250},
                    {"contextReceiverStoreIntoASmallInteger", 250}});
}

}  // namespace
