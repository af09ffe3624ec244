// ibModel.h: the image builder's in-memory object graph: classes, metaclasses, symbols, literals, methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ibMethod.h"

// ---------------------------------------------------------------------------------------------
// References. An IbOop is tagged like the engine's oops: low bits 11 a SmallInteger (value << 2
// | 3), 01 a Character (code << 2 | 1), 00 an object of the model (its index << 2, index >= 1).
// 0 (`ibNone`) is no object: it never stands in a slot of a finished graph.
// ---------------------------------------------------------------------------------------------
using IbOop = uint32_t;
constexpr IbOop ibNone = 0;
constexpr int32_t ibSmallIntMin = -(1 << 29);
constexpr int32_t ibSmallIntMax = (1 << 29) - 1;

// Makes the SmallInteger oop of v (v must lie in the 30-bit range).
inline IbOop ibSmallInt(int32_t v) { return (uint32_t(v) << 2) | 3; }
// Makes the Character oop of code c.
inline IbOop ibChar(uint32_t c) { return (c << 2) | 1; }
// Tells whether an oop names an object of the model (not an immediate, not `ibNone`).
inline bool ibIsObject(IbOop o) { return o != ibNone && (o & 3) == 0; }
inline bool ibIsSmallInt(IbOop o) { return (o & 3) == 3; }
inline bool ibIsChar(IbOop o) { return (o & 3) == 1; }
// Reads the value of a SmallInteger oop.
inline int32_t ibSmallIntValue(IbOop o) { return int32_t(o) >> 2; }
// Index of an object oop in the model's object table.
inline uint32_t ibIndexOf(IbOop o) { return o >> 2; }
// Object oop of a table index.
inline IbOop ibOopOfIndex(uint32_t index) { return index << 2; }

// ---------------------------------------------------------------------------------------------
// Layout choices, kept here and nowhere else.
// ---------------------------------------------------------------------------------------------

// ClassFormat bits of a class's third field.
constexpr uint32_t ibFormatIndexable = 0x1000;
constexpr uint32_t ibFormatPointers = 0x4000;
constexpr uint32_t ibFormatWeak = 0x8000;
constexpr uint32_t ibFormatEphemeron = 0x10000;
constexpr uint32_t ibFormatNamedMask = 0xFF;

// Fields of every class and metaclass (the kernel's Behavior declares them in this order).
enum IbBehaviorField : int { ibClsSuperclassX = 0, ibClsMethodDictX = 1, ibClsFormatX = 2, ibBehaviorFields = 3 };
// Fields of a class beyond those of Behavior (the kernel's Class declares them in this order,
// possibly after ClassDescription's none): name Symbol, Array of its own instance variable
// names (Strings), Array of its class-variable Associations. Further fields of Class are nil,
// except one named `category`, which gets the category String.
enum IbClassField : int { ibClsNameX = 3, ibClsInstVarNamesX = 4, ibClsClassPoolX = 5, ibClassFields = 6 };
// Field of a metaclass beyond Behavior's: its sole instance.
enum IbMetaclassField : int { ibMetaThisClassX = 3, ibMetaclassFields = 4 };
// Instance variable names the kernel must give these fields, checked when the graph is finished.
extern const char* const ibClassFieldNames[ibClassFields];
extern const char* const ibMetaclassFieldNames[ibMetaclassFields];

// CompiledMethod named fields (then the literals as indexed slots).
enum IbMethodField : int { ibMethHeaderX = 0, ibMethClassX = 1, ibMethSelectorX = 2, ibMethodFields = 3 };
// Association fields (globals and class variables are Associations shared by all methods).
enum IbAssocField : int { ibAssocKeyX = 0, ibAssocValueX = 1, ibAssocFields = 2 };
// MethodDictionary: a field named `tally` (when the class has one) holds the number of methods;
// the indexed slots hold selector/method pairs, exactly two per method, in installation order
// below `ibSortedDictSlots` indexed slots, sorted by selector identity hash from there on.
constexpr int ibSortedDictSlots = 160;
// BlockClosure fields (the class must have exactly these three).
enum IbClosureField : int { ibClosMethodX = 0, ibClosOuterX = 1, ibClosCopiedX = 2, ibClosureFields = 3 };
// Context fields (MethodContext and BlockContext have at least these six).
enum IbContextField : int {
    ibCtxMethodX = 0, ibCtxPcX = 1, ibCtxSenderX = 2, ibCtxReceiverX = 3, ibCtxStackpX = 4,
    ibCtxStackX = 5, ibContextFields = 6
};
// Process, its lists (LinkedList: ready lists; Semaphore inherits from it) and the scheduler.
enum IbProcessField : int { ibProcNextLinkX = 0, ibProcSuspendedCtxX = 1, ibProcPriorityX = 2, ibProcMyListX = 3, ibProcessFields = 4 };
enum IbListField : int { ibListFirstLinkX = 0, ibListLastLinkX = 1, ibListFields = 2 };
enum IbSemaphoreField : int { ibSemExcessSignalsX = 2, ibSemaphoreFields = 3 };
enum IbSchedulerField : int { ibSchedProcessListsX = 0, ibSchedActiveProcessX = 1, ibSchedulerFields = 2 };

// Well-known object registry: fixed slot count and the slots the builder fills.
constexpr int ibRegistrySlots = 40;
enum IbRegistrySlot : int {
    ibRegNil = 0, ibRegTrue = 1, ibRegFalse = 2, ibRegScheduler = 3, ibRegMethodContext = 4,
    ibRegBlockContext = 5, ibRegBlockClosure = 6, ibRegSmallInteger = 7, ibRegCharacter = 8,
    ibRegFloat = 9, ibRegPoint = 10, ibRegMessage = 11, ibRegArray = 12, ibRegSemaphore = 13,
    ibRegDnuSelector = 14, ibRegCannotReturnSelector = 15, ibRegNotBooleanSelector = 16,
    ibRegSpecialSelectors = 17, ibRegPrimErrorCodes = 18, ibRegString = 19,
    ibRegLargePositiveInteger = 20, ibRegExternalBytes = 21, ibRegSymbol = 22,
    ibRegCannotResumeSelector = 23, ibRegByteArray = 24, ibRegAtSelector = 25,
    ibRegAtPutSelector = 26, ibRegSizeSelector = 27, ibRegLargeNegativeInteger = 28,
    ibRegTwoByteString = 29, ibRegTwoByteSymbol = 30, ibRegRt = 31, ibRegDouble = 32,
    ibRegUnwindReturnSelector = 33, ibRegWeakArray = 34, ibRegOldRt = 35,
    ibRegFinalizationQueue = 36, ibRegWeakTombstone = 37, ibRegBadBytecodeSelector = 38,
    ibRegImmutableStoreSelector = 39
};
// Class name of each registry slot that holds a class ("" for the other slots).
extern const char* const ibRegistryClassNames[ibRegistrySlots];
// Selector text of each registry slot that holds a selector ("" for the other slots).
extern const char* const ibRegistrySelectors[ibRegistrySlots];

// Scheduler defaults: number of ready lists and the first process's priority.
constexpr int ibDefaultPriorities = 8;
constexpr int ibDefaultStartPriority = 4;

// ---------------------------------------------------------------------------------------------
// Classes.
// ---------------------------------------------------------------------------------------------

// Shape of a class's instances.
enum class IbClassKind : uint8_t {
    pointers,            // named fields only
    indexablePointers,   // named fields and indexed oops
    bytes,               // indexed bytes, no named fields
    words,               // indexed 32-bit words: a byte-format class whose instances hold 4n bytes
    weak,                // named fields and weak indexed oops
    ephemeron            // named fields, the first one the key
};

// A class definition as a file-in states it.
struct IbClassDef {
    std::string name;
    std::string superName;                 // "" or "nil" for a root class
    std::vector<std::string> instVars;     // this class's own instance variables
    std::vector<std::string> classVars;    // class variables (Associations in the class pool)
    std::string category;
    IbClassKind kind = IbClassKind::pointers;
};

// Resets the model to an empty graph holding only nil, true and false.
void ibResetModel();

// Defines (or redefines, while nothing depends on its shape yet) a class and its metaclass;
// answers the class, or ibNone with a message in *error.
IbOop ibDefineClass(const IbClassDef& def, std::string* error);
// Sets the class-side instance variables of a class (`Foo class instanceVariableNames: '...'`).
bool ibSetClassInstVars(IbOop cls, const std::vector<std::string>& names, std::string* error);
// Adds class variables to a class's pool (each once); answers false for a non-class.
bool ibAddClassVars(IbOop cls, const std::vector<std::string>& names, std::string* error);
// Finds a class by name; ibNone when there is none.
IbOop ibFindClass(const std::string& name);
// Answers the metaclass of a class, or the class of a metaclass's instance side (ibNone otherwise).
IbOop ibMetaclassOf(IbOop cls);
IbOop ibThisClassOf(IbOop meta);
bool ibIsMetaclass(IbOop cls);
// Class attributes for the compiler: name, superclass (ibNone at a root), kind.
std::string ibClassName(IbOop cls);       // "Foo", or "Foo class" for a metaclass
IbOop ibSuperclassOf(IbOop cls);          // a metaclass of a root class answers the class "Class"
IbClassKind ibClassKindOf(IbOop cls);
// All instance variable names of instances of cls, inherited ones first.
std::vector<std::string> ibAllInstVarNames(IbOop cls);
// Index of a named instance variable of cls's instances, or -1.
int ibInstVarIndex(IbOop cls, const std::string& name);
// The ClassFormat value of a class as it stands now.
uint32_t ibClassFormat(IbOop cls);
// Every class defined so far, in definition order.
std::vector<IbOop> ibAllClasses();

// ---------------------------------------------------------------------------------------------
// Variables: globals and class variables are Associations (key Symbol, value).
// ---------------------------------------------------------------------------------------------

// The Association of a global; created with value nil when create is set, else ibNone if absent.
IbOop ibGlobalBinding(const std::string& name, bool create);
// Sets a global's value (creating its Association).
void ibSetGlobal(const std::string& name, IbOop value);
// Reads a global's value; ibNone when undefined.
IbOop ibGlobalValue(const std::string& name);
// The Association of a class variable visible from cls (its own pool, then its superclasses';
// for a metaclass, those of its instance side); ibNone when none.
IbOop ibClassVarBinding(IbOop cls, const std::string& name);
// Every class variable visible from cls as (variable name, name of the defining class), nearest first.
std::vector<std::pair<std::string, std::string>> ibVisibleClassVars(IbOop cls);

// ---------------------------------------------------------------------------------------------
// Objects and literals.
// ---------------------------------------------------------------------------------------------

IbOop ibNil();
IbOop ibTrue();
IbOop ibFalse();
// Interns a Symbol: one object per text.
IbOop ibSymbol(const std::string& text);
// Makes a String, ByteArray, Array, 4-byte Float, 8-byte Double.
IbOop ibString(const std::string& text);
IbOop ibByteArray(const std::vector<uint8_t>& bytes);
IbOop ibArray(const std::vector<IbOop>& elements);
IbOop ibFloat(double value);
IbOop ibDouble(double value);
// Makes an integer: a SmallInteger when it fits, else a LargePositive/NegativeInteger.
IbOop ibInteger(int64_t value);
// Makes a LargeInteger from its sign and magnitude bytes (least significant first); a value that
// fits a SmallInteger answers the SmallInteger.
IbOop ibLargeInteger(bool negative, const std::vector<uint8_t>& magnitude);
// Makes an instance of cls by its format: nil-filled named fields and indexed oops, or zeroed bytes
// (indexed counts elements: bytes for a byte class, words for a word class).
IbOop ibNewInstance(IbOop cls, uint32_t indexed);
// Marks an object immutable in the image.
void ibSetImmutable(IbOop obj, bool immutable);

// Generic access for the writer, tests and the tool.
IbOop ibClassOf(IbOop o);                 // class of any oop (immediates too, once classes exist)
bool ibHasPointers(IbOop obj);
uint32_t ibSlotCount(IbOop obj);          // pointer slots (0 for byte objects)
IbOop ibSlotAt(IbOop obj, uint32_t index);
void ibSlotAtPut(IbOop obj, uint32_t index, IbOop value);
std::vector<uint8_t>& ibBytesOf(IbOop obj);  // the body of a byte object
std::string ibSymbolText(IbOop symbol);   // text of a Symbol or String
uint32_t ibObjectCount();                 // objects in the table, including index 0 (unused)

// ---------------------------------------------------------------------------------------------
// Methods.
// ---------------------------------------------------------------------------------------------

// Turns a method description into a CompiledMethod object (literals made as the description
// says, nested block methods included); ibNone with a message on a bad description.
// A `cleanBlock` literal becomes one BlockClosure {method, nil, nil}; a `classObject` literal
// the class itself (its metaclass for intValue 1); a `binding` the shared Association.
IbOop ibMakeMethod(const IbMethod& method, std::string* error);
// Makes a method and installs it in its class's (or metaclass's) method dictionary, replacing an
// earlier method of the same selector.
IbOop ibInstallMethod(const IbMethod& method, std::string* error);
// The method installed for a selector in exactly this class (no inheritance); ibNone if none.
IbOop ibLocalMethod(IbOop cls, const std::string& selector);
// Puts method in the place of the one cls itself defines for selector (a method object the
// caller made, such as an instance of a CompiledMethod subclass); false when there is none.
bool ibReplaceLocalMethod(IbOop cls, const std::string& selector, IbOop method);
// The method found for a selector up the superclass chain; ibNone if none.
IbOop ibLookupMethod(IbOop cls, const std::string& selector);

// Sets the special-selector table (32 pairs of selector text and argument count, in index order).
void ibSetSpecialSelectors(const std::vector<std::pair<std::string, int>>& table);
// Replaces what a registry slot gets (for slots the builder would fill with a default).
void ibSetRegistryOverride(int slot, IbOop value);

// ---------------------------------------------------------------------------------------------
// Finishing: the graph the writer writes.
// ---------------------------------------------------------------------------------------------

// What the first process runs: the method, its receiver and arguments, its priority.
struct IbStartSpec {
    IbOop method = ibNone;
    IbOop receiver = ibNone;              // ibNone: nil
    std::vector<IbOop> args;
    int priority = ibDefaultStartPriority;
    int priorities = ibDefaultPriorities; // number of ready lists
};

// Builds what the image needs besides the program: class bodies and formats, method
// dictionaries, the scheduler with its one ready process and the stable context it resumes,
// the remembered table object and the registry; checks that the engine could run the result.
// Answers the registry, or ibNone with a message naming what is missing or wrong.
IbOop ibFinishModel(const IbStartSpec& start, std::string* error);
// The registry made by the last successful ibFinishModel (ibNone before).
IbOop ibRegistry();
// Assigns identity hashes in object order from the engine's sequence; answers the last one.
// ibFinishModel calls it; the writer reads the hashes back with ibHashOf.
uint32_t ibAssignHashes();
uint32_t ibHashOf(IbOop obj);
// Flags of an object in the image: weak, ephemeron, immutable.
bool ibIsWeak(IbOop obj);
bool ibIsEphemeron(IbOop obj);
bool ibIsImmutable(IbOop obj);

// The engine's identity-hash step: next hash after last.
inline uint32_t ibNextHash(uint32_t last) {
    uint32_t next = (last - 6259u) & 0x3FFFu;
    return next == 0 ? 10125u : next;
}
