// ibImage.h: one-call image building for the tool and the engine's tests: sources and an entry in, image out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ibModel.h"
#include "ibWriter.h"

// One source text in chunk (file-in) format, named for error messages.
struct IbSourceText {
    const char* name;
    const char* text;
};

// The kernel's sources, in load order (compiled into the library).
extern const IbSourceText ibKernelSources[];
extern const int ibKernelSourcesCount;

// What to build: sources filed in after the kernel, and what the first process runs.
struct IbImageSpec {
    std::vector<std::pair<std::string, std::string>> sources;  // (name, chunk-format text)
    bool withKernel = true;
    // Either a method to run: "Foo" or "Foo class" and a unary selector (the receiver is the
    // class for a class-side method, else a new instance of the class) ...
    std::string runClass;
    std::string runSelector;
    // ... or statements compiled as the method `doIt` of UndefinedObject, run with receiver nil.
    std::string eval;
    // When set, the process ends by quitting with the value of the entry as the exit status
    // (the entry is wrapped in the kernel's quit message); otherwise the entry must quit itself.
    bool exitWithResult = true;
    // With exitWithResult: the entry's value is printed (its printString and a line end, through
    // the kernel's Transcript) before the program ends; the exit status is then the value when it
    // is a SmallInteger, else 0 (ibPrintWrapper).
    bool printResult = false;
    int priority = ibDefaultStartPriority;
    // The image text (empty: the engine's reports show its own banner).
    std::string imageText;
    // The memory-policy words of the image (ibEngineDefaultPolicy: the engine's own sizes).
    IbMemoryPolicy memoryPolicy = ibBuilderPolicy;
    // Called after the sources are filed in and before the graph is finished, for tests that
    // plant objects of their own (through the ibModel.h functions); false stops the build.
    bool (*addObjects)(void* context, std::string* error) = nullptr;
    void* addObjectsContext = nullptr;
};

// The message the kernel must understand to quit with an exit status: the entry's value is
// its first argument, the entry's name (Class>>selector, or "the expression") its second, for
// the report of an answer that is no SmallInteger. The first "%s" stands for the entry
// expression, the second for the name.
extern const char* const ibExitWrapper;
// The same for printResult: the entry's value is printed through the kernel's printValueOf:,
// which answers the exit status.
extern const char* const ibPrintWrapper;

// Resets the model, files in the kernel and the sources, compiles the entry and finishes the
// graph; false with "file:line:column: message" or another message naming what is wrong.
bool ibBuildModel(const IbImageSpec& plan, std::string* error);
// Builds the image bytes, or writes them to a file.
bool ibBuildImage(const IbImageSpec& plan, std::vector<uint8_t>* out, std::string* error);
bool ibBuildImageFile(const IbImageSpec& plan, const std::string& path, std::string* error);
// Shorthand for tests: the kernel plus one source text, and an expression whose value is the
// exit status.
bool ibBuildEvalImage(const std::string& source, const std::string& expression,
                      std::vector<uint8_t>* out, std::string* error);
