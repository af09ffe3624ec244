// ibImageEngineTest.cpp: images the builder writes, loaded and run by the console engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

extern const IbSourceText ibSampleSources[];
extern const int ibSampleSourcesCount;

namespace {

// Builds an image to a file, runs the console engine on it and checks the exit status.
void expectRun(const IbImageSpec& plan, DWORD expected, const std::string& what) {
    std::string error;
    // Tests run side by side in one folder: each image gets a name of its own.
    std::string file = "ibImageEngine_" + std::to_string(GetCurrentProcessId()) + ".im";
    ASSERT_TRUE(ibBuildImageFile(plan, file, &error)) << what << ": " << error;
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine(file, &status, &output)) << what;
    DeleteFileA(file.c_str());
    EXPECT_EQ(status, expected) << what << ": status 0x" << std::hex << status << "\n" << output;
}

}  // namespace

namespace {

// Plants objects of every special shape under the global Planted: a weak Array, an ephemeron,
// 4- and 8-byte floats, a LargeNegativeInteger and a body long enough for a size word.
bool plantObjects(void*, std::string* error) {
    IbClassDef eph;
    eph.name = "PlantedEphemeron";
    eph.superName = "Object";
    eph.instVars = {"key", "value"};
    eph.kind = IbClassKind::ephemeron;
    IbOop ephClass = ibDefineClass(eph, error);
    if (ephClass == ibNone) return false;
    IbOop weak = ibNewInstance(ibFindClass("WeakArray"), 3);
    IbOop key = ibString("key");
    ibSlotAtPut(weak, 0, key);
    IbOop e = ibNewInstance(ephClass, 0);
    ibSlotAtPut(e, 0, key);
    ibSlotAtPut(e, 1, weak);
    ibSetGlobal("Planted", ibArray({weak, e, key, ibFloat(1.5), ibDouble(-2.25), ibInteger(-(int64_t(1) << 45)),
                                    ibByteArray(std::vector<uint8_t>(5000, 0xA5))}));
    return true;
}

}  // namespace

TEST(ibImageEngine, specialObjectsLoad) {
    IbImageSpec plan;
    plan.eval = "Planted size";
    plan.addObjects = plantObjects;
    expectRun(plan, 7, "planted objects");
}

// The engine runs every image the builder writes: the program's value is its exit status.
TEST(ibImageEngine, evalImagesAndSamplesLoadAndExitWithTheirValue) {
    IbImageSpec eval;
    eval.eval = "3 + 4";
    expectRun(eval, 7, "3 + 4");
    for (int i = 0; i < ibSampleSourcesCount; ++i) {
        std::string text = ibSampleSources[i].text;
        size_t at = text.find("subclass: #") + 11;
        IbImageSpec plan;
        plan.sources.emplace_back(ibSampleSources[i].name, text);
        plan.runClass = text.substr(at, text.find_first_of(" \t\r\n", at) - at) + " class";
        plan.runSelector = "run";
        expectRun(plan, DWORD(std::atoi(text.c_str() + text.find("Exit status: ") + 13)), ibSampleSources[i].name);
    }
}
