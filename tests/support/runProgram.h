// Test support: Smalltalk programs built into images by the test-image builder and run by the console engine.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

// One program of a table: a class-side unary method of the source and the exit status it must give.
struct ProgramCase {
    const char* selector;
    int64_t status;
};

// Builds plan (sources, run class and selector, planted objects) into an image file of its own
// named after name, runs it in the console engine (options first) and answers its full exit
// status and output.
inline bool runPlan(const IbImageSpec& plan, const std::string& name, DWORD* status, std::string* output,
                    const std::string& options = "") {
    std::string image = name + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    if (!ibBuildImageFile(plan, image, &error)) {
        ADD_FAILURE() << name << ": " << error;
        return false;
    }
    bool ran = runConsoleEngine(options + quoteWord(image), status, output);
    if (!ran) ADD_FAILURE() << name << ": the engine did not finish";
    DeleteFileA(image.c_str());
    return ran;
}

// Runs plan as runPlan does and checks its exit status.
inline void expectPlanStatus(const IbImageSpec& plan, const std::string& name, DWORD expected,
                             const std::string& options = "") {
    DWORD status = 0;
    std::string output;
    if (!runPlan(plan, name, &status, &output, options)) return;
    EXPECT_EQ(status, expected) << name << "\n" << output;
}

// The memory policy of the programs that name none: the builder's sizes, or the engine's own when
// QRN_IMAGE_SIZES is "engine" (CI runs the program tables a second time so, as images that users
// bring run, which walks the small zone's page flushing and the small eden's scavenges).
inline const IbMemoryPolicy& programPolicy() {
    const char* sizes = std::getenv("QRN_IMAGE_SIZES");
    return sizes && std::strcmp(sizes, "engine") == 0 ? ibEngineDefaultPolicy : ibBuilderPolicy;
}

// The plan of the kernel plus source (named after runClass) whose entry is `runClass class>>selector`.
inline IbImageSpec programPlan(const std::string& source, const std::string& runClass, const std::string& selector) {
    IbImageSpec plan;
    plan.memoryPolicy = programPolicy();
    plan.sources.emplace_back(runClass + ".st", source);
    plan.runClass = runClass + " class";
    plan.runSelector = selector;
    return plan;
}

// Builds the kernel plus source into an image file of its own (with the memory policy given),
// runs `runClass class>>selector` in the console engine (the options first) and answers its full
// exit status and output.
inline bool runProgram(const std::string& source, const std::string& runClass, const std::string& selector,
                       DWORD* status, std::string* output, const std::string& options = "",
                       const IbMemoryPolicy& policy = programPolicy()) {
    IbImageSpec plan = programPlan(source, runClass, selector);
    plan.memoryPolicy = policy;
    return runPlan(plan, runClass + "_" + selector, status, output, options);
}

// Runs `runClass class>>selector` of source as expectPlanStatus does, with the objects addObjects
// plants (when given) added to the image.
inline void expectProgramStatus(const std::string& source, const std::string& runClass, const std::string& selector,
                                DWORD expected, bool (*addObjects)(void*, std::string*) = nullptr) {
    IbImageSpec plan = programPlan(source, runClass, selector);
    plan.addObjects = addObjects;
    expectPlanStatus(plan, runClass + "_" + selector, expected);
}

// Runs every case of a table against one source and checks each exit status.
inline void expectPrograms(const std::string& source, const std::string& runClass,
                           std::initializer_list<ProgramCase> cases, const std::string& options = "",
                           const IbMemoryPolicy& policy = programPolicy()) {
    for (const ProgramCase& c : cases) {
        DWORD status = 0;
        std::string output;
        if (!runProgram(source, runClass, c.selector, &status, &output, options, policy)) continue;
        EXPECT_EQ(status, static_cast<DWORD>(c.status))
            << runClass << " class>>" << c.selector << " " << options << "\n" << output;
    }
}
