// The builder's sample programs give the same exit status with inline primitives switched off (option 0x10) and with translated float primitives toggled off.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

extern const IbSourceText ibSampleSources[];
extern const int ibSampleSourcesCount;

TEST(ibSamplesInline, EverySampleAnswersTheSameWithoutInlinePrimitives) {
    // Guards against an empty or cut-down table, with which the loops would pass without testing
    // much.
    ASSERT_GE(ibSampleSourcesCount, 10);
    for (const char* options : {"-o 0x10 ", "-o 0x10000 "}) {
        for (int i = 0; i < ibSampleSourcesCount; ++i) {
            std::string text = ibSampleSources[i].text;
            size_t at = text.find("subclass: #") + 11;
            IbImageSpec plan;
            plan.sources.emplace_back(ibSampleSources[i].name, text);
            // The class name starts after the 11 characters of "subclass: #" and ends at white
            // space; " class" makes run a class-side method.
            plan.runClass = text.substr(at, text.find_first_of(" \t\r\n", at) - at) + " class";
            plan.runSelector = "run";
            // The process id keeps test processes running side by side from overwriting each
            // other's image.
            std::string file = "ibSamplesInline_" + std::to_string(GetCurrentProcessId()) + ".im";
            std::string error;
            ASSERT_TRUE(ibBuildImageFile(plan, file, &error)) << ibSampleSources[i].name << ": " << error;
            DWORD status = 0;
            std::string output;
            EXPECT_TRUE(runConsoleEngine(options + quoteWord(file), &status, &output)) << ibSampleSources[i].name;
            DeleteFileA(file.c_str());
            // The sample's own text states the expected status after the 13 characters of "Exit
            // status: "; atoi stops after the digits.
            DWORD expected = DWORD(std::atoi(text.c_str() + text.find("Exit status: ") + 13));
            EXPECT_EQ(status, expected) << options << ibSampleSources[i].name << "\n" << output;
        }
    }
}
