// ibModel.cpp: the object graph of an image being built, and the step that finishes it for writing.
#include "ibModel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "ibHeader.h"

const char* const ibClassFieldNames[ibClassFields] = {
    "superclass", "methodDict", "format", "name", "instanceVariables", "classPool"};
const char* const ibMetaclassFieldNames[ibMetaclassFields] = {
    "superclass", "methodDict", "format", "thisClass"};

const char* const ibRegistryClassNames[ibRegistrySlots] = {
    "", "", "", "", "MethodContext", "BlockContext", "BlockClosure", "SmallInteger", "Character",
    "Float", "Point", "Message", "Array", "Semaphore", "", "", "", "", "", "String",
    "LargePositiveInteger", "ExternalBytes", "Symbol", "", "ByteArray", "", "", "",
    "LargeNegativeInteger", "TwoByteString", "TwoByteSymbol", "", "Double", "", "WeakArray", "",
    "", "", "", ""};

const char* const ibRegistrySelectors[ibRegistrySlots] = {
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "doesNotUnderstand:", "cannotReturn:",
    "mustBeBoolean", "", "", "", "", "", "", "cannotResume", "", "at:", "at:put:", "size", "", "",
    "", "", "", "nonLocalReturn:through:", "", "", "", "", "badBytecodeAt:",
    "attemptToStore:at:"};

namespace {

// One object of the graph: its class, its shape and its body.
struct IbObject {
    IbOop cls = ibNone;
    const char* lateClass = nullptr;  // class name to resolve when finishing (made before its class)
    bool pointers = true;
    bool weak = false;
    bool ephemeron = false;
    bool immutable = false;
    uint32_t hash = 0;
    std::vector<IbOop> slots;
    std::vector<uint8_t> bytes;
};

// What the model knows about a class beyond its object: definition, pool, methods.
struct IbClassInfo {
    IbOop cls = ibNone;
    IbOop meta = ibNone;
    IbClassDef def;
    std::vector<std::string> classInstVars;
    std::vector<IbOop> classPool;                           // Associations, in definition order
    std::vector<std::pair<IbOop, IbOop>> methods[2];        // [instance, class side]: selector, method
};

std::vector<IbObject> gObjects;
std::vector<IbClassInfo> gClasses;
std::map<std::string, int> gClassByName;
std::unordered_map<uint32_t, int> gClassOfIndex;             // class or metaclass object -> info
std::map<std::string, IbOop> gSymbols;
std::map<std::string, IbOop> gGlobals;
std::vector<std::pair<std::string, int>> gSpecialSelectors;
std::map<int, IbOop> gRegistryOverrides;
IbOop gNil = ibNone, gTrue = ibNone, gFalse = ibNone;
IbOop gRegistry = ibNone;
bool gFinished = false;

// Adds an empty object to the table and answers its oop.
IbOop newObject(IbOop cls, bool pointers) {
    gObjects.emplace_back();
    gObjects.back().cls = cls;
    gObjects.back().pointers = pointers;
    return ibOopOfIndex(uint32_t(gObjects.size() - 1));
}

// The table entry of an object oop (the caller has checked it).
IbObject& obj(IbOop o) { return gObjects[ibIndexOf(o)]; }

// Tells whether an oop names an existing object of the table.
bool validObject(IbOop o) { return ibIsObject(o) && ibIndexOf(o) < gObjects.size(); }

// Makes an object of a class known by name, resolved now or when the graph is finished.
IbOop newOfNamedClass(const char* name, bool pointers) {
    IbOop cls = ibFindClass(name);
    IbOop o = newObject(cls, pointers);
    if (cls == ibNone) obj(o).lateClass = name;
    return o;
}

// The info of a class or metaclass object, with side set for a metaclass; nullptr otherwise.
IbClassInfo* infoOf(IbOop cls, bool* meta) {
    if (!ibIsObject(cls)) return nullptr;
    auto it = gClassOfIndex.find(ibIndexOf(cls));
    if (it == gClassOfIndex.end()) return nullptr;
    IbClassInfo* info = &gClasses[it->second];
    if (meta) *meta = info->meta == cls;
    return info;
}

// Sets *error (when given) and answers false.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Tells whether a class kind has pointer instances.
bool kindHasPointers(IbClassKind k) {
    return k != IbClassKind::bytes && k != IbClassKind::words;
}

}  // namespace

// Empties the graph; nil, true and false are made first, their classes resolved later.
void ibResetModel() {
    gObjects.clear();
    gObjects.emplace_back();  // index 0 stands for no object
    gClasses.clear();
    gClassByName.clear();
    gClassOfIndex.clear();
    gSymbols.clear();
    gGlobals.clear();
    gSpecialSelectors.clear();
    gRegistryOverrides.clear();
    gRegistry = ibNone;
    gFinished = false;
    gNil = newOfNamedClass("UndefinedObject", true);
    gTrue = newOfNamedClass("True", true);
    gFalse = newOfNamedClass("False", true);
}

// The three constants of the graph.
IbOop ibNil() { return gNil; }
IbOop ibTrue() { return gTrue; }
IbOop ibFalse() { return gFalse; }

// ---------------------------------------------------------------------------------------------
// Classes.
// ---------------------------------------------------------------------------------------------

// Defines a class and its metaclass, or updates the definition of an existing one.
IbOop ibDefineClass(const IbClassDef& def, std::string* error) {
    if (gObjects.empty()) ibResetModel();
    if (def.name.empty()) return fail(error, "class without a name"), ibNone;
    std::string superName = def.superName == "nil" ? "" : def.superName;
    if (!superName.empty() && ibFindClass(superName) == ibNone)
        return fail(error, "superclass " + superName + " of " + def.name + " is not defined"), ibNone;
    if (superName == def.name) return fail(error, "class " + def.name + " is its own superclass"), ibNone;
    IbClassDef d = def;
    d.superName = superName;
    bool byteKind = d.kind == IbClassKind::bytes || d.kind == IbClassKind::words;
    if (byteKind && !d.instVars.empty())
        return fail(error, "byte class " + d.name + " cannot have instance variables"), ibNone;
    auto it = gClassByName.find(d.name);
    if (it != gClassByName.end()) {
        IbClassInfo& info = gClasses[it->second];
        // A superclass chain must not loop through the redefined class.
        for (IbOop s = ibFindClass(superName); s != ibNone; s = ibSuperclassOf(s))
            if (s == info.cls) return fail(error, "class " + d.name + " would inherit from itself"), ibNone;
        info.def = d;
        if (!ibAddClassVars(info.cls, d.classVars, error)) return ibNone;
        return info.cls;
    }
    IbClassInfo info;
    info.def = d;
    info.meta = newObject(ibNone, true);      // its class, Metaclass, is set when finishing
    info.cls = newObject(info.meta, true);
    gClasses.push_back(info);
    int x = int(gClasses.size() - 1);
    gClassByName[d.name] = x;
    gClassOfIndex[ibIndexOf(info.cls)] = x;
    gClassOfIndex[ibIndexOf(info.meta)] = x;
    ibSetGlobal(d.name, info.cls);
    if (!ibAddClassVars(info.cls, d.classVars, error)) return ibNone;
    return info.cls;
}

// Replaces the class-side instance variables; the class object grows by them when finished.
bool ibSetClassInstVars(IbOop cls, const std::vector<std::string>& names, std::string* error) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    if (!info || meta) return fail(error, "class-side instance variables of a non-class");
    info->classInstVars = names;
    return true;
}

// Adds an Association per new class-variable name to the class pool (existing names stay).
bool ibAddClassVars(IbOop cls, const std::vector<std::string>& names, std::string* error) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    if (!info) return fail(error, "class variables of a non-class");
    for (const std::string& name : names) {
        bool present = false;
        for (IbOop a : info->classPool)
            if (ibSymbolText(ibSlotAt(a, ibAssocKeyX)) == name) present = true;
        if (present) continue;
        IbOop assoc = newOfNamedClass("Association", true);
        obj(assoc).slots = {ibSymbol(name), gNil};
        info->classPool.push_back(assoc);
    }
    return true;
}

// Finds a class by its name.
IbOop ibFindClass(const std::string& name) {
    auto it = gClassByName.find(name);
    return it == gClassByName.end() ? ibNone : gClasses[it->second].cls;
}

// Answers the metaclass of a class (ibNone for anything else).
IbOop ibMetaclassOf(IbOop cls) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    return info && !meta ? info->meta : ibNone;
}

// Answers the sole instance of a metaclass (ibNone for anything else).
IbOop ibThisClassOf(IbOop m) {
    bool meta = false;
    IbClassInfo* info = infoOf(m, &meta);
    return info && meta ? info->cls : ibNone;
}

// Tells whether an oop is one of the model's metaclasses.
bool ibIsMetaclass(IbOop cls) {
    bool meta = false;
    return infoOf(cls, &meta) && meta;
}

// Answers the class name, with " class" for a metaclass.
std::string ibClassName(IbOop cls) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    if (!info) return "";
    return meta ? info->def.name + " class" : info->def.name;
}

// Answers the superclass; a root class's metaclass inherits from Class.
IbOop ibSuperclassOf(IbOop cls) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    if (!info) return ibNone;
    IbOop sup = ibFindClass(info->def.superName);
    if (!meta) return sup;
    return sup == ibNone ? ibFindClass("Class") : ibMetaclassOf(sup);
}

// Answers the instance kind of a class; metaclasses have plain pointer instances.
IbClassKind ibClassKindOf(IbOop cls) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    return info && !meta ? info->def.kind : IbClassKind::pointers;
}

// Collects the instance variable names of cls's instances, from the root class down.
std::vector<std::string> ibAllInstVarNames(IbOop cls) {
    // The superclass chain from cls upwards, bounded so that a broken chain cannot loop.
    std::vector<IbOop> chain;
    for (IbOop c = cls; c != ibNone && chain.size() <= 2 * gClasses.size() + 2; c = ibSuperclassOf(c))
        chain.push_back(c);
    std::vector<std::string> names;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        bool meta = false;
        IbClassInfo* info = infoOf(*it, &meta);
        const std::vector<std::string>& own = meta ? info->classInstVars : info->def.instVars;
        names.insert(names.end(), own.begin(), own.end());
    }
    return names;
}

// Answers the field index of a named instance variable (the innermost when shadowed).
int ibInstVarIndex(IbOop cls, const std::string& name) {
    std::vector<std::string> names = ibAllInstVarNames(cls);
    for (int i = int(names.size()) - 1; i >= 0; --i)
        if (names[i] == name) return i;
    return -1;
}

// Computes the ClassFormat from the kind and the inherited field count.
uint32_t ibClassFormat(IbOop cls) {
    uint32_t named = uint32_t(ibAllInstVarNames(cls).size()) & ibFormatNamedMask;
    switch (ibClassKindOf(cls)) {
    case IbClassKind::pointers: return named | ibFormatPointers;
    case IbClassKind::indexablePointers: return named | ibFormatPointers | ibFormatIndexable;
    case IbClassKind::bytes:
    case IbClassKind::words: return ibFormatIndexable;
    case IbClassKind::weak: return named | ibFormatPointers | ibFormatIndexable | ibFormatWeak;
    case IbClassKind::ephemeron: return named | ibFormatPointers | ibFormatEphemeron;
    }
    return named | ibFormatPointers;
}

// Lists the classes in definition order.
std::vector<IbOop> ibAllClasses() {
    std::vector<IbOop> all;
    for (const IbClassInfo& info : gClasses) all.push_back(info.cls);
    return all;
}

// ---------------------------------------------------------------------------------------------
// Variables.
// ---------------------------------------------------------------------------------------------

// Answers the Association of a global, making it (value nil) when asked to.
IbOop ibGlobalBinding(const std::string& name, bool create) {
    auto it = gGlobals.find(name);
    if (it != gGlobals.end()) return it->second;
    if (!create) return ibNone;
    if (gObjects.empty()) ibResetModel();
    IbOop assoc = newOfNamedClass("Association", true);
    obj(assoc).slots = {ibSymbol(name), gNil};
    gGlobals[name] = assoc;
    return assoc;
}

// Stores a global's value in its Association.
void ibSetGlobal(const std::string& name, IbOop value) {
    ibSlotAtPut(ibGlobalBinding(name, true), ibAssocValueX, value);
}

// Reads a global's value.
IbOop ibGlobalValue(const std::string& name) {
    IbOop assoc = ibGlobalBinding(name, false);
    return assoc == ibNone ? ibNone : ibSlotAt(assoc, ibAssocValueX);
}

// Searches the class pools up the superclass chain for a class variable.
IbOop ibClassVarBinding(IbOop cls, const std::string& name) {
    if (ibIsMetaclass(cls)) cls = ibThisClassOf(cls);
    for (size_t guard = 0; cls != ibNone && guard <= gClasses.size(); ++guard) {
        IbClassInfo* info = infoOf(cls, nullptr);
        for (IbOop a : info->classPool)
            if (ibSymbolText(ibSlotAt(a, ibAssocKeyX)) == name) return a;
        cls = ibSuperclassOf(cls);
    }
    return ibNone;
}

// Lists the class variables a method of cls can name, with their defining classes.
std::vector<std::pair<std::string, std::string>> ibVisibleClassVars(IbOop cls) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (ibIsMetaclass(cls)) cls = ibThisClassOf(cls);
    for (size_t guard = 0; cls != ibNone && guard <= gClasses.size(); ++guard) {
        IbClassInfo* info = infoOf(cls, nullptr);
        for (IbOop a : info->classPool) vars.emplace_back(ibSymbolText(ibSlotAt(a, ibAssocKeyX)), info->def.name);
        cls = ibSuperclassOf(cls);
    }
    return vars;
}

// ---------------------------------------------------------------------------------------------
// Objects and literals.
// ---------------------------------------------------------------------------------------------

// Answers the one Symbol of a text, making it (immutable, as every Symbol is shared) on first use.
IbOop ibSymbol(const std::string& text) {
    auto it = gSymbols.find(text);
    if (it != gSymbols.end()) return it->second;
    if (gObjects.empty()) ibResetModel();
    IbOop s = newOfNamedClass("Symbol", false);
    obj(s).bytes.assign(text.begin(), text.end());
    obj(s).immutable = true;
    gSymbols[text] = s;
    return s;
}

// Makes a String of the text's bytes.
IbOop ibString(const std::string& text) {
    IbOop s = newOfNamedClass("String", false);
    obj(s).bytes.assign(text.begin(), text.end());
    return s;
}

// Makes a ByteArray of the bytes.
IbOop ibByteArray(const std::vector<uint8_t>& bytes) {
    IbOop b = newOfNamedClass("ByteArray", false);
    obj(b).bytes = bytes;
    return b;
}

// Makes an Array of the elements.
IbOop ibArray(const std::vector<IbOop>& elements) {
    IbOop a = newOfNamedClass("Array", true);
    obj(a).slots = elements;
    return a;
}

// Makes a 4-byte Float holding the value rounded to single precision.
IbOop ibFloat(double value) {
    float f = float(value);
    IbOop o = newOfNamedClass("Float", false);
    obj(o).bytes.resize(4);
    std::memcpy(obj(o).bytes.data(), &f, 4);
    return o;
}

// Makes an 8-byte Double.
IbOop ibDouble(double value) {
    IbOop o = newOfNamedClass("Double", false);
    obj(o).bytes.resize(8);
    std::memcpy(obj(o).bytes.data(), &value, 8);
    return o;
}

// Makes a normalised LargeInteger (immutable), or the SmallInteger when the value fits.
IbOop ibLargeInteger(bool negative, const std::vector<uint8_t>& magnitude) {
    std::vector<uint8_t> m = magnitude;
    while (!m.empty() && m.back() == 0) m.pop_back();
    if (m.size() <= 4) {
        int64_t v = 0;
        for (size_t i = m.size(); i-- > 0;) v = (v << 8) | m[i];
        if (negative) v = -v;
        if (v >= ibSmallIntMin && v <= ibSmallIntMax) return ibSmallInt(int32_t(v));
    }
    IbOop o = newOfNamedClass(negative ? "LargeNegativeInteger" : "LargePositiveInteger", false);
    obj(o).bytes = m;
    obj(o).immutable = true;
    return o;
}

// Makes the integer object of a 64-bit value.
IbOop ibInteger(int64_t value) {
    if (value >= ibSmallIntMin && value <= ibSmallIntMax) return ibSmallInt(int32_t(value));
    uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    std::vector<uint8_t> bytes;
    for (; mag != 0; mag >>= 8) bytes.push_back(uint8_t(mag));
    return ibLargeInteger(value < 0, bytes);
}

// Makes a nil- or zero-filled instance shaped by the class's kind and fields.
IbOop ibNewInstance(IbOop cls, uint32_t indexed) {
    IbClassKind kind = ibClassKindOf(cls);
    uint32_t named = uint32_t(ibAllInstVarNames(cls).size());
    IbOop o = newObject(cls, kindHasPointers(kind));
    IbObject& b = obj(o);
    switch (kind) {
    case IbClassKind::pointers:
    case IbClassKind::ephemeron: b.slots.assign(named, gNil); break;
    case IbClassKind::indexablePointers:
    case IbClassKind::weak: b.slots.assign(named + indexed, gNil); break;
    case IbClassKind::bytes: b.bytes.assign(indexed, 0); break;
    case IbClassKind::words: b.bytes.assign(size_t(indexed) * 4, 0); break;
    }
    b.weak = kind == IbClassKind::weak;
    b.ephemeron = kind == IbClassKind::ephemeron;
    return o;
}

// Sets or clears the immutable flag the image gives an object.
void ibSetImmutable(IbOop o, bool immutable) {
    if (validObject(o)) obj(o).immutable = immutable;
}

// Answers the class of an object or immediate.
IbOop ibClassOf(IbOop o) {
    if (ibIsSmallInt(o)) return ibFindClass("SmallInteger");
    if (ibIsChar(o)) return ibFindClass("Character");
    if (!validObject(o)) return ibNone;
    return obj(o).cls;
}

// Object attributes the writer reads: pointer body, table size, hash and flags.
bool ibHasPointers(IbOop o) { return validObject(o) && obj(o).pointers; }

// Answers the number of pointer slots of an object.
uint32_t ibSlotCount(IbOop o) {
    return validObject(o) && obj(o).pointers ? uint32_t(obj(o).slots.size()) : 0;
}

// Reads a pointer slot (ibNone outside the body).
IbOop ibSlotAt(IbOop o, uint32_t index) {
    if (!validObject(o) || index >= obj(o).slots.size()) return ibNone;
    return obj(o).slots[index];
}

// Writes a pointer slot, growing the body with nil when needed.
void ibSlotAtPut(IbOop o, uint32_t index, IbOop value) {
    if (!validObject(o)) return;
    std::vector<IbOop>& slots = obj(o).slots;
    if (index >= slots.size()) slots.resize(index + 1, gNil);
    slots[index] = value;
}

// Answers the body of a byte object (an empty one for anything else).
std::vector<uint8_t>& ibBytesOf(IbOop o) {
    static std::vector<uint8_t> none;
    if (!validObject(o)) return none = {};
    return obj(o).bytes;
}

// Answers the characters of a byte object.
std::string ibSymbolText(IbOop s) {
    if (!validObject(s) || obj(s).pointers) return "";
    return std::string(obj(s).bytes.begin(), obj(s).bytes.end());
}

// Answers the size of the object table (index 0 included).
uint32_t ibObjectCount() { return uint32_t(gObjects.size()); }

uint32_t ibHashOf(IbOop o) { return validObject(o) ? obj(o).hash : 0; }
bool ibIsWeak(IbOop o) { return validObject(o) && obj(o).weak; }
bool ibIsEphemeron(IbOop o) { return validObject(o) && obj(o).ephemeron; }
bool ibIsImmutable(IbOop o) { return validObject(o) && obj(o).immutable; }

// ---------------------------------------------------------------------------------------------
// Methods.
// ---------------------------------------------------------------------------------------------

namespace {

// Class object a method description is compiled for (its metaclass for the class side).
IbOop methodClassOf(const IbMethod& m) {
    IbOop cls = ibFindClass(m.className);
    return m.classSide ? ibMetaclassOf(cls) : cls;
}

IbOop makeMethodIn(const IbMethod& m, IbOop mclass, std::string* error);

// Turns one literal description into its object.
IbOop makeLiteral(const IbLiteral& lit, IbOop mclass, std::string* error) {
    switch (lit.kind) {
    case IbLitKind::smallInteger:
        if (lit.intValue < ibSmallIntMin || lit.intValue > ibSmallIntMax)
            return fail(error, "SmallInteger literal out of range"), ibNone;
        return ibSmallInt(lit.intValue);
    case IbLitKind::largeInteger: return ibLargeInteger(lit.negative, lit.bytes);
    case IbLitKind::floatValue: return ibFloat(lit.number);
    case IbLitKind::doubleValue: return ibDouble(lit.number);
    case IbLitKind::character:
        if (lit.intValue < 0 || lit.intValue > 0x3FFFFFFF)
            return fail(error, "Character literal out of range"), ibNone;
        return ibChar(uint32_t(lit.intValue));
    case IbLitKind::string:
        return ibString(lit.bytes.empty() ? lit.text : std::string(lit.bytes.begin(), lit.bytes.end()));
    case IbLitKind::symbol: return ibSymbol(lit.text);
    case IbLitKind::array: {
        std::vector<IbOop> elements;
        for (const IbLiteral& e : lit.elements) {
            IbOop v = makeLiteral(e, mclass, error);
            if (v == ibNone) return ibNone;
            elements.push_back(v);
        }
        return ibArray(elements);
    }
    case IbLitKind::byteArray: return ibByteArray(lit.bytes);
    case IbLitKind::nil: return gNil;
    case IbLitKind::trueValue: return gTrue;
    case IbLitKind::falseValue: return gFalse;
    case IbLitKind::binding: {
        if (lit.bindingClass.empty()) return ibGlobalBinding(lit.text, true);
        IbOop owner = ibFindClass(lit.bindingClass);
        IbOop assoc = owner == ibNone ? ibNone : ibClassVarBinding(owner, lit.text);
        if (assoc == ibNone)
            return fail(error, "class variable " + lit.text + " of " + lit.bindingClass + " is not defined"), ibNone;
        return assoc;
    }
    case IbLitKind::classObject: {
        IbOop cls = ibFindClass(lit.text);
        if (cls == ibNone) return fail(error, "class " + lit.text + " is not defined"), ibNone;
        return lit.intValue == 1 ? ibMetaclassOf(cls) : cls;
    }
    case IbLitKind::blockMethod:
    case IbLitKind::cleanBlock: {
        if (!lit.block) return fail(error, "block literal without a block method"), ibNone;
        IbOop bm = makeMethodIn(*lit.block, mclass, error);
        if (bm == ibNone || lit.kind == IbLitKind::blockMethod) return bm;
        IbOop closure = newOfNamedClass("BlockClosure", true);
        obj(closure).slots = {bm, gNil, gNil};
        return closure;
    }
    }
    return fail(error, "unknown literal kind"), ibNone;
}

// Builds a CompiledMethod for a description, with mclass as its class field.
IbOop makeMethodIn(const IbMethod& m, IbOop mclass, std::string* error) {
    IbOop header;
    if (m.smallHeader) {
        if ((m.headerWord & 3) != 3) return fail(error, "short method header is not a SmallInteger"), ibNone;
        header = m.headerWord;
    } else {
        if (m.headerBytes.empty()) return fail(error, "method without header bytes"), ibNone;
        header = ibByteArray(m.headerBytes);
    }
    IbOop selector = m.isBlock || m.selector.empty() ? gNil : ibSymbol(m.selector);
    std::vector<IbOop> slots = {header, mclass, selector};
    const char* methodClass = "CompiledMethod";
    if (!m.cFunction.empty()) {
        // A C primitive method: the function's address (nil until linked) and its name.
        methodClass = "CPrimitiveMethod";
        if (ibFindClass(methodClass) == ibNone) return fail(error, "C function method without a CPrimitiveMethod class"), ibNone;
        slots.push_back(gNil);
        slots.push_back(ibString(m.cFunction));
    }
    IbOop method = newOfNamedClass(methodClass, true);
    for (const IbLiteral& lit : m.literals) {
        IbOop v = makeLiteral(lit, mclass, error);
        if (v == ibNone) return ibNone;
        slots.push_back(v);
    }
    obj(method).slots = slots;
    return method;
}

}  // namespace

// Makes a CompiledMethod for its class without installing it.
IbOop ibMakeMethod(const IbMethod& m, std::string* error) {
    if (gObjects.empty()) ibResetModel();
    IbOop mclass = methodClassOf(m);
    if (mclass == ibNone) return fail(error, "method for undefined class " + m.className), ibNone;
    return makeMethodIn(m, mclass, error);
}

// Makes a method and enters it in its class's list, replacing one of the same selector.
IbOop ibInstallMethod(const IbMethod& m, std::string* error) {
    if (m.selector.empty() || m.isBlock) return fail(error, "only methods with a selector can be installed"), ibNone;
    IbOop method = ibMakeMethod(m, error);
    if (method == ibNone) return ibNone;
    IbClassInfo* info = infoOf(ibFindClass(m.className), nullptr);
    std::vector<std::pair<IbOop, IbOop>>& list = info->methods[m.classSide ? 1 : 0];
    IbOop selector = ibSymbol(m.selector);
    for (auto& entry : list)
        if (entry.first == selector) {
            entry.second = method;
            return method;
        }
    list.emplace_back(selector, method);
    return method;
}

// The method entry a class itself defines for a selector (no inheritance); nullptr if none.
static IbOop* localMethodSlot(IbOop cls, const std::string& selector) {
    bool meta = false;
    IbClassInfo* info = infoOf(cls, &meta);
    if (!info) return nullptr;
    auto it = gSymbols.find(selector);
    if (it == gSymbols.end()) return nullptr;
    for (auto& entry : info->methods[meta ? 1 : 0])
        if (entry.first == it->second) return &entry.second;
    return nullptr;
}

// Finds the method a class itself defines for a selector.
IbOop ibLocalMethod(IbOop cls, const std::string& selector) {
    IbOop* slot = localMethodSlot(cls, selector);
    return slot ? *slot : ibNone;
}

// Puts another method object in the place of the one a class itself defines for a selector.
bool ibReplaceLocalMethod(IbOop cls, const std::string& selector, IbOop method) {
    IbOop* slot = localMethodSlot(cls, selector);
    if (!slot) return false;
    *slot = method;
    return true;
}

// Finds the method for a selector up the superclass chain.
IbOop ibLookupMethod(IbOop cls, const std::string& selector) {
    for (size_t guard = 0; cls != ibNone && guard <= 2 * gClasses.size() + 2; ++guard) {
        IbOop m = ibLocalMethod(cls, selector);
        if (m != ibNone) return m;
        cls = ibSuperclassOf(cls);
    }
    return ibNone;
}

// Keeps the special-selector table for the registry's Array.
void ibSetSpecialSelectors(const std::vector<std::pair<std::string, int>>& table) {
    gSpecialSelectors = table;
}

// Records a value that replaces the builder's default for a registry slot.
void ibSetRegistryOverride(int slot, IbOop value) { gRegistryOverrides[slot] = value; }

// ---------------------------------------------------------------------------------------------
// Finishing.
// ---------------------------------------------------------------------------------------------

// Gives every object the next hash of the engine's sequence, in object order.
uint32_t ibAssignHashes() {
    uint32_t last = 0;
    for (size_t i = 1; i < gObjects.size(); ++i) {
        last = ibNextHash(last);
        gObjects[i].hash = last;
    }
    return last;
}

// Answers the registry of the finished graph.
IbOop ibRegistry() { return gRegistry; }

namespace {

// Shape a well-known class must have: its name, kind group and the least number of named fields.
struct IbShapeRule {
    const char* name;
    bool pointers;        // instances hold oops
    bool indexable;       // instances have indexed elements
    int minNamed;
    int maxNamed;         // -1: no upper bound
};

// Every class the finished graph needs, with the shape the engine or the builder reads.
constexpr IbShapeRule kShapeRules[] = {
    {"UndefinedObject", true, false, 0, -1}, {"True", true, false, 0, -1},
    {"False", true, false, 0, -1}, {"Metaclass", true, false, ibMetaclassFields, -1},
    {"Class", true, false, ibClassFields, -1},
    {"MethodContext", true, false, ibContextFields, -1},
    {"BlockContext", true, false, ibContextFields, -1},
    {"BlockClosure", true, false, ibClosureFields, ibClosureFields},
    {"SmallInteger", true, false, 0, 0}, {"Character", true, false, 0, -1},
    {"Float", false, true, 0, 0}, {"Double", false, true, 0, 0},
    {"Point", true, false, 2, -1}, {"Message", true, false, 2, -1},
    {"Array", true, true, 0, 0}, {"Semaphore", true, false, ibSemaphoreFields, -1},
    {"String", false, true, 0, 0}, {"Symbol", false, true, 0, 0},
    {"ByteArray", false, true, 0, 0}, {"LargePositiveInteger", false, true, 0, 0},
    {"LargeNegativeInteger", false, true, 0, 0}, {"ExternalBytes", false, true, 0, 0},
    {"TwoByteString", false, true, 0, 0}, {"TwoByteSymbol", false, true, 0, 0},
    {"WeakArray", true, true, 0, 0}, {"Association", true, false, ibAssocFields, -1},
    {"CompiledMethod", true, true, ibMethodFields, ibMethodFields},
    {"MethodDictionary", true, true, 0, -1}, {"Process", true, false, ibProcessFields, -1},
    {"LinkedList", true, false, ibListFields, -1},
    {"ProcessorScheduler", true, false, ibSchedulerFields, -1},
};

// Checks that every needed class exists with the shape the engine reads.
bool checkShapes(std::string* error) {
    for (const IbShapeRule& rule : kShapeRules) {
        IbOop cls = ibFindClass(rule.name);
        if (cls == ibNone) return fail(error, std::string("the image needs a class named ") + rule.name);
        IbClassKind kind = ibClassKindOf(cls);
        bool pointers = kindHasPointers(kind);
        bool indexable = kind == IbClassKind::indexablePointers || kind == IbClassKind::weak ||
                         kind == IbClassKind::bytes || kind == IbClassKind::words;
        int named = int(ibAllInstVarNames(cls).size());
        if (pointers != rule.pointers || indexable != rule.indexable)
            return fail(error, std::string("class ") + rule.name + " has the wrong kind of instances");
        if (named < rule.minNamed || (rule.maxNamed >= 0 && named > rule.maxNamed))
            return fail(error, std::string("class ") + rule.name + " has " + std::to_string(named) +
                                   " instance variables, which the engine cannot use");
    }
    if (ibClassKindOf(ibFindClass("WeakArray")) != IbClassKind::weak)
        return fail(error, "class WeakArray must have weak instances");
    // The fields the builder fills in classes and metaclasses must carry the agreed names.
    std::vector<std::string> classVars = ibAllInstVarNames(ibFindClass("Class"));
    for (int i = 0; i < ibClassFields; ++i)
        if (classVars[i] != ibClassFieldNames[i])
            return fail(error, std::string("class Class must have ") + ibClassFieldNames[i] +
                                   " as instance variable " + std::to_string(i + 1));
    std::vector<std::string> metaVars = ibAllInstVarNames(ibFindClass("Metaclass"));
    for (int i = 0; i < ibMetaclassFields; ++i)
        if (metaVars[i] != ibMetaclassFieldNames[i])
            return fail(error, std::string("class Metaclass must have ") + ibMetaclassFieldNames[i] +
                                   " as instance variable " + std::to_string(i + 1));
    return true;
}

// Resolves classes of objects made before their class was defined, and of nil, true, false.
bool resolveLateClasses(std::string* error) {
    for (size_t i = 1; i < gObjects.size(); ++i) {
        IbObject& o = gObjects[i];
        if (o.lateClass) {
            o.cls = ibFindClass(o.lateClass);
            if (o.cls == ibNone) return fail(error, std::string("the image needs a class named ") + o.lateClass);
            o.lateClass = nullptr;
        }
    }
    IbOop metaclass = ibFindClass("Metaclass");
    for (const IbClassInfo& info : gClasses) obj(info.meta).cls = metaclass;
    return true;
}

// Makes the MethodDictionary of one side of a class; records it for sorting once hashes exist.
IbOop makeMethodDict(const std::vector<std::pair<IbOop, IbOop>>& methods, std::vector<IbOop>* sortLater) {
    IbOop dictClass = ibFindClass("MethodDictionary");
    IbOop dict = ibNewInstance(dictClass, uint32_t(methods.size() * 2));
    uint32_t named = uint32_t(ibAllInstVarNames(dictClass).size());
    int tally = ibInstVarIndex(dictClass, "tally");
    if (tally >= 0) obj(dict).slots[tally] = ibSmallInt(int32_t(methods.size()));
    for (size_t i = 0; i < methods.size(); ++i) {
        obj(dict).slots[named + 2 * i] = methods[i].first;
        obj(dict).slots[named + 2 * i + 1] = methods[i].second;
    }
    if (methods.size() * 2 >= size_t(ibSortedDictSlots)) sortLater->push_back(dict);
    return dict;
}

// Fills the fields of every class and metaclass object. Every value is made before the
// object's slots are touched, since making objects may move the table.
void fillClassObjects(std::vector<IbOop>* sortLater) {
    IbOop classClass = ibFindClass("Class");
    IbOop metaclass = ibFindClass("Metaclass");
    int categoryX = ibInstVarIndex(classClass, "category");
    uint32_t metaNamed = uint32_t(ibAllInstVarNames(metaclass).size());
    for (size_t x = 0; x < gClasses.size(); ++x) {
        const IbOop cls = gClasses[x].cls, meta = gClasses[x].meta;
        uint32_t classNamed = uint32_t(ibAllInstVarNames(meta).size());
        IbOop sup = ibSuperclassOf(cls);
        IbOop dict = makeMethodDict(gClasses[x].methods[0], sortLater);
        IbOop name = ibSymbol(gClasses[x].def.name);
        std::vector<IbOop> names;
        for (const std::string& n : gClasses[x].def.instVars) names.push_back(ibString(n));
        IbOop nameArray = ibArray(names);
        IbOop pool = ibArray(gClasses[x].classPool);
        IbOop category = categoryX >= 0 ? ibString(gClasses[x].def.category) : gNil;
        std::vector<IbOop> slots(classNamed, gNil);
        slots[ibClsSuperclassX] = sup == ibNone ? gNil : sup;
        slots[ibClsMethodDictX] = dict;
        slots[ibClsFormatX] = ibSmallInt(int32_t(ibClassFormat(cls)));
        slots[ibClsNameX] = name;
        slots[ibClsInstVarNamesX] = nameArray;
        slots[ibClsClassPoolX] = pool;
        if (categoryX >= 0) slots[categoryX] = category;
        obj(cls).slots = slots;
        IbOop metaDict = makeMethodDict(gClasses[x].methods[1], sortLater);
        IbOop msup = ibSuperclassOf(meta);
        std::vector<IbOop> metaSlots(metaNamed, gNil);
        metaSlots[ibClsSuperclassX] = msup == ibNone ? gNil : msup;
        metaSlots[ibClsMethodDictX] = metaDict;
        metaSlots[ibClsFormatX] = ibSmallInt(int32_t(ibClassFormat(meta)));
        metaSlots[ibMetaThisClassX] = cls;
        obj(meta).slots = metaSlots;
    }
}

// Sorts the pairs of a large method dictionary by selector identity hash (stable among equals).
void sortMethodDict(IbOop dict) {
    uint32_t named = uint32_t(ibAllInstVarNames(obj(dict).cls).size());
    std::vector<IbOop>& s = obj(dict).slots;
    std::vector<std::pair<IbOop, IbOop>> pairs;
    for (size_t i = named; i + 1 < s.size(); i += 2) pairs.emplace_back(s[i], s[i + 1]);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return ibHashOf(a.first) < ibHashOf(b.first);
    });
    for (size_t i = 0; i < pairs.size(); ++i) {
        s[named + 2 * i] = pairs[i].first;
        s[named + 2 * i + 1] = pairs[i].second;
    }
}

// Builds the stable context, process, ready lists and scheduler for the first process.
IbOop makeScheduler(const IbStartSpec& start, std::string* error) {
    IbHeaderInfo h;
    if (!ibDecodeMethodHeader(start.method, &h, error)) return ibNone;
    if (h.block) return fail(error, "the first process cannot start in a block method"), ibNone;
    if (ibMethodIsFrameless(h))
        return fail(error, "the first process's method runs without a frame, so it cannot be resumed"), ibNone;
    if (start.args.size() != h.numArgs)
        return fail(error, "the first process's method takes " + std::to_string(h.numArgs) +
                               " arguments, " + std::to_string(start.args.size()) + " given"), ibNone;
    if (start.priorities < 1 || start.priorities > 255)
        return fail(error, "the scheduler needs between 1 and 255 ready lists"), ibNone;
    if (start.priority < 1 || start.priority > start.priorities)
        return fail(error, "priority " + std::to_string(start.priority) + " lies outside the " +
                               std::to_string(start.priorities) + " process lists"), ibNone;
    uint32_t stackSize = std::max<uint32_t>({12u, h.frameSize, uint32_t(h.numArgs + h.numTemps)});
    IbOop stack = ibNewInstance(ibFindClass("Array"), stackSize);
    for (size_t i = 0; i < start.args.size(); ++i) obj(stack).slots[i] = start.args[i];
    IbOop ctx = ibNewInstance(ibFindClass("MethodContext"), 0);
    obj(ctx).slots[ibCtxMethodX] = start.method;
    obj(ctx).slots[ibCtxPcX] = ibSmallInt(1);
    obj(ctx).slots[ibCtxSenderX] = gNil;
    obj(ctx).slots[ibCtxReceiverX] = start.receiver == ibNone ? gNil : start.receiver;
    obj(ctx).slots[ibCtxStackpX] = ibSmallInt(h.numArgs + h.numTemps);
    obj(ctx).slots[ibCtxStackX] = stack;
    IbOop listClass = ibFindClass("LinkedList");
    std::vector<IbOop> lists;
    for (int p = 1; p <= start.priorities; ++p) lists.push_back(ibNewInstance(listClass, 0));
    IbOop process = ibNewInstance(ibFindClass("Process"), 0);
    IbOop ready = lists[start.priority - 1];
    obj(process).slots[ibProcNextLinkX] = gNil;
    obj(process).slots[ibProcSuspendedCtxX] = ctx;
    obj(process).slots[ibProcPriorityX] = ibSmallInt(start.priority);
    obj(process).slots[ibProcMyListX] = ready;
    obj(ready).slots[ibListFirstLinkX] = process;
    obj(ready).slots[ibListLastLinkX] = process;
    IbOop scheduler = ibNewInstance(ibFindClass("ProcessorScheduler"), 0);
    obj(scheduler).slots[ibSchedProcessListsX] = ibArray(lists);
    obj(scheduler).slots[ibSchedActiveProcessX] = gNil;
    if (ibGlobalBinding("Processor", false) == ibNone || ibGlobalValue("Processor") == gNil)
        ibSetGlobal("Processor", scheduler);
    return scheduler;
}

// Builds the registry Array from the classes, selectors and tables of the graph.
IbOop makeRegistry(IbOop scheduler, std::string* error) {
    std::vector<IbOop> slots(ibRegistrySlots, gNil);
    slots[ibRegNil] = gNil;
    slots[ibRegTrue] = gTrue;
    slots[ibRegFalse] = gFalse;
    slots[ibRegScheduler] = scheduler;
    for (int i = 0; i < ibRegistrySlots; ++i) {
        if (ibRegistryClassNames[i][0]) {
            slots[i] = ibFindClass(ibRegistryClassNames[i]);
            if (slots[i] == ibNone)
                return fail(error, std::string("the registry needs a class named ") + ibRegistryClassNames[i]), ibNone;
        }
        if (ibRegistrySelectors[i][0]) slots[i] = ibSymbol(ibRegistrySelectors[i]);
    }
    if (gSpecialSelectors.size() != 32)
        return fail(error, "the special-selector table must have 32 entries"), ibNone;
    std::vector<IbOop> specials;
    for (const auto& entry : gSpecialSelectors) {
        specials.push_back(ibSymbol(entry.first));
        specials.push_back(ibSmallInt(entry.second));
    }
    slots[ibRegSpecialSelectors] = ibArray(specials);
    std::vector<IbOop> codes;
    for (int k = 1; k <= 36; ++k) codes.push_back(ibSmallInt(-k));
    slots[ibRegPrimErrorCodes] = ibArray(codes);
    // The remembered table starts empty: 1000 zero entries in a non-pointer body.
    slots[ibRegRt] = ibByteArray(std::vector<uint8_t>(4000, 0));
    for (const auto& o : gRegistryOverrides)
        if (o.first >= 0 && o.first < ibRegistrySlots) slots[o.first] = o.second;
    return ibArray(slots);
}

// Checks that no pointer slot of the graph is empty or names a missing object, and that every
// object has the shape and flags its class's format states.
bool checkSlots(std::string* error) {
    std::unordered_map<uint32_t, uint32_t> formats;  // class index -> ClassFormat
    for (size_t i = 1; i < gObjects.size(); ++i) {
        const IbObject& o = gObjects[i];
        if (!validObject(o.cls)) return fail(error, "object " + std::to_string(i) + " has no class");
        auto f = formats.find(ibIndexOf(o.cls));
        if (f == formats.end()) f = formats.emplace(ibIndexOf(o.cls), ibClassFormat(o.cls)).first;
        uint32_t format = f->second, named = format & ibFormatNamedMask;
        bool pointers = (format & ibFormatPointers) != 0, indexable = (format & ibFormatIndexable) != 0;
        bool shapeOk = o.pointers == pointers &&
                       (!pointers || (indexable ? o.slots.size() >= named : o.slots.size() == named)) &&
                       o.weak == ((format & ibFormatWeak) != 0) && o.ephemeron == ((format & ibFormatEphemeron) != 0);
        if (!shapeOk)
            return fail(error, "object " + std::to_string(i) + " does not have the shape of its class " +
                                   ibClassName(o.cls));
        if (!o.pointers) continue;
        for (size_t k = 0; k < o.slots.size(); ++k) {
            IbOop v = o.slots[k];
            if (v == ibNone || (ibIsObject(v) && !validObject(v)) || (v & 3) == 2)
                return fail(error, "slot " + std::to_string(k) + " of object " + std::to_string(i) +
                                       " (a " + ibClassName(o.cls) + ") holds no object");
        }
    }
    return true;
}

}  // namespace

// Checks the classes, builds class bodies, scheduler and registry, hashes and sorts.
IbOop ibFinishModel(const IbStartSpec& start, std::string* error) {
    if (gObjects.empty()) ibResetModel();
    if (gFinished) return fail(error, "the graph is already finished"), ibNone;
    if (!checkShapes(error) || !resolveLateClasses(error)) return ibNone;
    if (!validObject(start.method) || obj(start.method).cls != ibFindClass("CompiledMethod"))
        return fail(error, "no method for the first process to run"), ibNone;
    std::vector<IbOop> sortLater;
    fillClassObjects(&sortLater);
    IbOop scheduler = makeScheduler(start, error);
    if (scheduler == ibNone) return ibNone;
    IbOop registry = makeRegistry(scheduler, error);
    if (registry == ibNone) return ibNone;
    if (!resolveLateClasses(error) || !checkSlots(error)) return ibNone;
    ibAssignHashes();
    for (IbOop dict : sortLater) sortMethodDict(dict);
    gRegistry = registry;
    gFinished = true;
    return registry;
}
