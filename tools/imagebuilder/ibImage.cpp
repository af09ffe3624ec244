// ibImage.cpp: one-call image building for the tool and the engine's tests: sources and an entry in, image out.
#include "ibImage.h"

#include <cstdio>

#include "ibCompiler.h"
#include "ibFileIn.h"
#include "ibHeader.h"
#include "ibWriter.h"

const char* const ibExitWrapper = "Smalltalk exitWith: (Smalltalk runWatchingMemory: [%s]) from: '%s'";
const char* const ibPrintWrapper = "Smalltalk exit: (Smalltalk runWatchingMemory: [Smalltalk printValueOf: [%s]])";

namespace {

// Sets *error and answers false.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The embedded kernel text of a file name, or nullptr.
const char* kernelText(const std::string& name) {
    for (int i = 0; i < ibKernelSourcesCount; ++i)
        if (name == ibKernelSources[i].name) return ibKernelSources[i].text;
    return nullptr;
}

// Replaces the first "%s" of a wrapper by the entry text and a second one by the entry's name, quoted.
std::string wrap(const char* wrapper, const std::string& entry, const std::string& name) {
    std::string w = wrapper;
    size_t at = w.find("%s");
    if (at == std::string::npos) return w;
    w = w.substr(0, at) + entry + w.substr(at + 2);
    size_t second = w.find("%s", at + entry.size());
    if (second == std::string::npos) return w;
    std::string quoted;
    for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return w.substr(0, second) + quoted + w.substr(second + 2);
}

// Splits "Foo" or "Foo class" into the class object (its metaclass for the class side).
IbOop runClassOf(const std::string& name, bool* classSide) {
    const std::string suffix = " class";
    *classSide = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    IbOop cls = ibFindClass(*classSide ? name.substr(0, name.size() - suffix.size()) : name);
    return *classSide ? ibMetaclassOf(cls) : cls;
}

// Works out the first process's method, receiver and arguments from the entry description.
bool makeStart(const IbImageSpec& plan, IbStartSpec* start, std::string* error) {
    start->priority = plan.priority;
    IbOop nilClass = ibFindClass("UndefinedObject");
    if (nilClass == ibNone) return fail(error, "the image needs a class named UndefinedObject");
    std::string entry = plan.eval;
    std::string name = "the expression";
    if (!plan.runSelector.empty()) {
        name = plan.runClass + ">>" + plan.runSelector;
        bool classSide = false;
        IbOop cls = runClassOf(plan.runClass, &classSide);
        if (cls == ibNone) return fail(error, "no class named " + plan.runClass + " to run");
        IbOop method = ibLookupMethod(cls, plan.runSelector);
        if (method == ibNone) return fail(error, plan.runClass + " does not understand " + plan.runSelector);
        IbHeaderInfo h;
        if (!ibDecodeMethodHeader(method, &h, error)) return false;
        if (h.numArgs != 0) return fail(error, plan.runClass + ">>" + plan.runSelector + " takes arguments");
        std::string base = classSide ? plan.runClass.substr(0, plan.runClass.size() - 6) : plan.runClass;
        if (!plan.exitWithResult) {
            start->method = method;
            start->receiver = classSide ? ibThisClassOf(cls) : ibNewInstance(cls, 0);
            return true;
        }
        entry = classSide ? base + " " + plan.runSelector : base + " new " + plan.runSelector;
    }
    if (entry.empty()) return fail(error, "nothing to run: give a method or an expression");
    std::string text = !plan.exitWithResult ? entry : wrap(plan.printResult ? ibPrintWrapper : ibExitWrapper, entry, name);
    start->method = ibCompileDoit(text, nilClass, "doIt", error);
    return start->method != ibNone;
}

}  // namespace

// Files in the kernel and sources, compiles the entry and finishes the graph.
bool ibBuildModel(const IbImageSpec& plan, std::string* error) {
    ibResetModel();
    ibResetFileIn();
    std::vector<std::pair<std::string, int>> specials;
    for (const IbSpecialSelector& s : ibSpecialSelectors) specials.emplace_back(s.name, s.numArgs);
    ibSetSpecialSelectors(specials);
    if (plan.withKernel) {
        for (const std::string& name : ibKernelFiles) {
            const char* text = kernelText(name);
            if (!text) return fail(error, "kernel source " + name + " is missing from the library");
            if (!ibFileInText(text, name, error)) return false;
        }
    }
    for (const auto& source : plan.sources)
        if (!ibFileInText(source.second, source.first, error)) return false;
    if (plan.addObjects && !plan.addObjects(plan.addObjectsContext, error)) return false;
    IbStartSpec start;
    if (!makeStart(plan, &start, error)) return false;
    if (!ibCheckGlobals(error)) return false;
    return ibFinishModel(start, error) != ibNone;
}

// Builds the graph and answers the image bytes.
bool ibBuildImage(const IbImageSpec& plan, std::vector<uint8_t>* out, std::string* error) {
    ibSetImageText(plan.imageText);
    ibSetMemoryPolicy(plan.memoryPolicy);
    return ibBuildModel(plan, error) && ibWriteImageBytes(out, error);
}

// Builds the graph and writes the image file.
bool ibBuildImageFile(const IbImageSpec& plan, const std::string& path, std::string* error) {
    ibSetImageText(plan.imageText);
    ibSetMemoryPolicy(plan.memoryPolicy);
    return ibBuildModel(plan, error) && ibWriteImageFile(path, error);
}

// Builds an image of the kernel, one source and an expression giving the exit status.
bool ibBuildEvalImage(const std::string& source, const std::string& expression,
                      std::vector<uint8_t>* out, std::string* error) {
    IbImageSpec plan;
    if (!source.empty()) plan.sources.emplace_back("source.st", source);
    plan.eval = expression;
    return ibBuildImage(plan, out, error);
}
