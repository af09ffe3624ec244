// ibModelKit.cpp: a minimal class library defined straight through the model, for the builder's tests.
#include "ibModelKit.h"

#include <gtest/gtest.h>

namespace {
// Name of the class to leave out, or null for none. It holds the caller's pointer rather than a
// copy, and is non-null only while kitDefineKernel runs.
const char* gSkip = nullptr;
}

// Packs the arguments into an IbClassDef and hands it to ibDefineClass. EXPECT_NE is non-fatal, so
// after a failure the test carries on and the caller receives ibNone.
IbOop kitClass(const std::string& name, const std::string& super, std::vector<std::string> vars,
               IbClassKind kind) {
    // Returning before the expectation lets a class be left out on purpose without failing the
    // test.
    if (gSkip && name == gSkip) return ibNone;
    IbClassDef d;
    d.name = name;
    d.superName = super;
    d.instVars = std::move(vars);
    d.kind = kind;
    std::string error;
    IbOop cls = ibDefineClass(d, &error);
    EXPECT_NE(cls, ibNone) << error;
    return cls;
}

void kitDefineKernel(const char* skip) {
    using K = IbClassKind;
    ibResetModel();
    // Set before the first kitClass call, since each of those calls compares its name with it.
    gSkip = skip;
    // Every superclass is listed before its subclasses; keep that order when adding a class.
    // Skipping a class doesn't skip its subclasses, which are still defined with its name as their
    // superclass.
    kitClass("Object", "", {});
    kitClass("Behavior", "Object", {"superclass", "methodDict", "format"});
    kitClass("ClassDescription", "Behavior", {});
    kitClass("Class", "ClassDescription", {"name", "instanceVariables", "classPool", "category"});
    kitClass("Metaclass", "ClassDescription", {"thisClass"});
    kitClass("UndefinedObject", "Object", {});
    kitClass("Boolean", "Object", {});
    kitClass("True", "Boolean", {});
    kitClass("False", "Boolean", {});
    kitClass("Magnitude", "Object", {});
    kitClass("Character", "Magnitude", {});
    kitClass("Number", "Magnitude", {});
    kitClass("Integer", "Number", {});
    kitClass("SmallInteger", "Integer", {});
    kitClass("LargePositiveInteger", "Integer", {}, K::bytes);
    kitClass("LargeNegativeInteger", "LargePositiveInteger", {}, K::bytes);
    kitClass("Float", "Number", {}, K::bytes);
    kitClass("Double", "Number", {}, K::bytes);
    kitClass("Point", "Object", {"x", "y"});
    kitClass("Association", "Object", {"key", "value"});
    kitClass("Message", "Object", {"selector", "args", "lookupClass"});
    kitClass("Collection", "Object", {});
    kitClass("Array", "Collection", {}, K::indexablePointers);
    kitClass("WeakArray", "Collection", {}, K::weak);
    kitClass("ByteArray", "Collection", {}, K::bytes);
    kitClass("ExternalBytes", "Collection", {}, K::bytes);
    kitClass("String", "Collection", {}, K::bytes);
    kitClass("Symbol", "String", {}, K::bytes);
    kitClass("TwoByteString", "Collection", {}, K::bytes);
    kitClass("TwoByteSymbol", "TwoByteString", {}, K::bytes);
    kitClass("MethodDictionary", "Collection", {"tally"}, K::indexablePointers);
    kitClass("CompiledMethod", "Object", {"header", "mclass", "selector"}, K::indexablePointers);
    kitClass("BlockClosure", "Object", {"method", "outerContext", "copiedValues"});
    kitClass("ContextPart", "Object", {"method", "pc", "sender", "receiver", "stackp", "stack"});
    kitClass("MethodContext", "ContextPart", {});
    kitClass("BlockContext", "ContextPart", {});
    kitClass("LinkedList", "Collection", {"firstLink", "lastLink"});
    kitClass("Semaphore", "LinkedList", {"excessSignals"});
    kitClass("Process", "Object", {"nextLink", "suspendedContext", "priority", "myList", "name"});
    kitClass("ProcessorScheduler", "Object", {"processLists", "activeProcess"});
    // Pairs of selector and argument count, in list order: the 16 in binary take one argument
    // each, then the 16 in rest follow, giving 32.
    std::vector<std::pair<std::string, int>> specials;
    const char* binary[] = {"+", "-", "<", ">", "<=", ">=", "=", "~=", "*", "/", "\\\\", "@",
                            "bitShift:", "//", "bitAnd:", "bitOr:"};
    for (const char* s : binary) specials.emplace_back(s, 1);
    const char* rest[] = {"at:", "at:put:", "size", "~~", "class", "isNil", "==", "notNil",
                          "value", "value:", "do:", "new", "new:", "x", "y", "yourself"};
    // Runs parallel to rest by index: at:put: is entry 1 and takes 2, size is entry 2 and takes 0.
    // The loop bound of 16 must change along with both arrays.
    int restArgs[] = {1, 2, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0};
    for (int i = 0; i < 16; ++i) specials.emplace_back(rest[i], restArgs[i]);
    ibSetSpecialSelectors(specials);
    // Cleared so that a later direct kitClass call can define the class that was skipped here.
    gSkip = nullptr;
}

IbOop kitMethod(const std::string& cls, const std::string& selector, std::vector<uint8_t> bytecodes,
                bool withFrame, bool install) {
    IbMethod m;
    m.selector = selector;
    m.className = cls;
    // The flag byte comes first and the bytecodes follow, so {73, 101} with a frame gives header
    // bytes 0x10, 73, 101, while m.bytecodes holds just 73, 101.
    m.headerBytes.push_back(withFrame ? 0x10 : 0x00);
    m.headerBytes.insert(m.headerBytes.end(), bytecodes.begin(), bytecodes.end());
    m.bytecodes = bytecodes;
    std::string error;
    // With install false the method is only made through ibMakeMethod, not passed to
    // ibInstallMethod.
    IbOop method = install ? ibInstallMethod(m, &error) : ibMakeMethod(m, &error);
    EXPECT_NE(method, ibNone) << error;
    return method;
}

std::string kitFinish(int priority, int priorities) {
    IbStartSpec start;
    // Uses the kitMethod defaults, so doIt has the frame flag and is installed in UndefinedObject.
    start.method = kitMethod("UndefinedObject", "doIt", {73, 101});  // push 0, return top
    start.priority = priority;
    start.priorities = priorities;
    std::string error;
    IbOop registry = ibFinishModel(start, &error);
    // An empty result means success, so a failure that left no error text is reported as "no
    // registry".
    return registry == ibNone ? (error.empty() ? "no registry" : error) : "";
}
