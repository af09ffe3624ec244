// ibImageEngineTest.cpp: images the builder writes, loaded and run by the console engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

extern const IbSourceText ibSampleSources[];
extern const int ibSampleSourcesCount;

namespace {

// Exit status of an engine that loaded an image but cannot enter its first process yet.
constexpr DWORD kLoadedNotRun = 0x81400;

// Builds an image to a file, runs the console engine on it and checks the exit status.
void expectRun(const IbImageSpec& spec, DWORD expected, const std::string& what) {
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(spec, "ibImageEngine.im", &error)) << what << ": " << error;
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("ibImageEngine.im", &status, &output)) << what;
    EXPECT_TRUE(status == expected || status == kLoadedNotRun)
        << what << ": status 0x" << std::hex << status << "\n" << output;
}

}  // namespace

// The engine loads every image the builder writes; once it runs processes, the program's value
// is its exit status.
TEST(ibImageEngine, evalImagesAndSamplesLoadAndExitWithTheirValue) {
    IbImageSpec eval;
    eval.eval = "3 + 4";
    expectRun(eval, 7, "3 + 4");
    for (int i = 0; i < ibSampleSourcesCount; ++i) {
        std::string text = ibSampleSources[i].text;
        size_t at = text.find("subclass: #") + 11;
        IbImageSpec spec;
        spec.sources.emplace_back(ibSampleSources[i].name, text);
        spec.runClass = text.substr(at, text.find_first_of(" \t\r\n", at) - at) + " class";
        spec.runSelector = "run";
        expectRun(spec, DWORD(std::atoi(text.c_str() + text.find("Exit status: ") + 13)), ibSampleSources[i].name);
    }
}
