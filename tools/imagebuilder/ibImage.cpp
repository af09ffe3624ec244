// ibImage.cpp: one-call image building for the tool and the engine's tests: sources and an entry in, image out.
#include "ibImage.h"

#include <cstdio>

#include "ibCompiler.h"
#include "ibFileIn.h"
#include "ibHeader.h"
#include "ibWriter.h"

const char* const ibExitWrapper = "Smalltalk exit: [%s] value";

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

// Replaces the one "%s" of a wrapper by the entry text.
std::string wrap(const char* wrapper, const std::string& entry) {
    std::string w = wrapper;
    size_t at = w.find("%s");
    return at == std::string::npos ? w : w.substr(0, at) + entry + w.substr(at + 2);
}

// Splits "Foo" or "Foo class" into the class object (its metaclass for the class side).
IbOop runClassOf(const std::string& name, bool* classSide) {
    const std::string suffix = " class";
    *classSide = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    IbOop cls = ibFindClass(*classSide ? name.substr(0, name.size() - suffix.size()) : name);
    return *classSide ? ibMetaclassOf(cls) : cls;
}

// Works out the first process's method, receiver and arguments from the entry description.
bool makeStart(const IbImageSpec& spec, IbStartSpec* start, std::string* error) {
    start->priority = spec.priority;
    IbOop nilClass = ibFindClass("UndefinedObject");
    if (nilClass == ibNone) return fail(error, "the image needs a class named UndefinedObject");
    std::string entry = spec.eval;
    if (!spec.runSelector.empty()) {
        bool classSide = false;
        IbOop cls = runClassOf(spec.runClass, &classSide);
        if (cls == ibNone) return fail(error, "no class named " + spec.runClass + " to run");
        IbOop method = ibLookupMethod(cls, spec.runSelector);
        if (method == ibNone) return fail(error, spec.runClass + " does not understand " + spec.runSelector);
        IbHeaderInfo h;
        if (!ibDecodeMethodHeader(method, &h, error)) return false;
        if (h.numArgs != 0) return fail(error, spec.runClass + ">>" + spec.runSelector + " takes arguments");
        std::string base = classSide ? spec.runClass.substr(0, spec.runClass.size() - 6) : spec.runClass;
        if (!spec.exitWithResult) {
            start->method = method;
            start->receiver = classSide ? ibThisClassOf(cls) : ibNewInstance(cls, 0);
            return true;
        }
        entry = classSide ? base + " " + spec.runSelector : base + " new " + spec.runSelector;
    }
    if (entry.empty()) return fail(error, "nothing to run: give a method or an expression");
    std::string text = spec.exitWithResult ? wrap(ibExitWrapper, entry) : entry;
    start->method = ibCompileDoit(text, nilClass, "doIt", error);
    return start->method != ibNone;
}

}  // namespace

// Files in the kernel and sources, compiles the entry and finishes the graph.
bool ibBuildModel(const IbImageSpec& spec, std::string* error) {
    ibResetModel();
    ibResetFileIn();
    std::vector<std::pair<std::string, int>> specials;
    for (const IbSpecialSelector& s : ibSpecialSelectors) specials.emplace_back(s.name, s.numArgs);
    ibSetSpecialSelectors(specials);
    if (spec.withKernel) {
        for (const std::string& name : ibKernelFiles) {
            const char* text = kernelText(name);
            if (!text) return fail(error, "kernel source " + name + " is missing from the library");
            if (!ibFileInText(text, name, error)) return false;
        }
    }
    for (const auto& source : spec.sources)
        if (!ibFileInText(source.second, source.first, error)) return false;
    if (spec.addObjects && !spec.addObjects(spec.addObjectsContext, error)) return false;
    IbStartSpec start;
    if (!makeStart(spec, &start, error)) return false;
    if (!ibCheckGlobals(error)) return false;
    return ibFinishModel(start, error) != ibNone;
}

// Builds the graph and answers the image bytes.
bool ibBuildImage(const IbImageSpec& spec, std::vector<uint8_t>* out, std::string* error) {
    ibSetImageText(spec.imageText);
    return ibBuildModel(spec, error) && ibWriteImageBytes(out, error);
}

// Builds the graph and writes the image file.
bool ibBuildImageFile(const IbImageSpec& spec, const std::string& path, std::string* error) {
    ibSetImageText(spec.imageText);
    return ibBuildModel(spec, error) && ibWriteImageFile(path, error);
}

// Builds an image of the kernel, one source and an expression giving the exit status.
bool ibBuildEvalImage(const std::string& source, const std::string& expression,
                      std::vector<uint8_t>* out, std::string* error) {
    IbImageSpec spec;
    if (!source.empty()) spec.sources.emplace_back("source.st", source);
    spec.eval = expression;
    return ibBuildImage(spec, out, error);
}
