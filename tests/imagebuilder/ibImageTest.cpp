// ibImageTest.cpp: whole images built from the kernel and sources, through the library and the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ibWriterReader.h"
#include "imagebuilder/ibImage.h"
#include "imagebuilder/ibWriter.h"
#include "support/runEngine.h"

namespace {

// The first process's stable context in a decoded image.
uint32_t startContext(const RdImage& img) {
    // Goes from the object in registry slot 3 through its array of lists, in index order, to the
    // first list whose slot 0 is not nil (registry slot 0). Slot 1 of that process is the answer;
    // 0 means that the lists were empty.
    uint32_t sched = img.registrySlot(3);
    const RdObject* lists = img.at(img.slot(sched, 0));
    for (uint32_t list : lists->words) {
        uint32_t proc = img.slot(list, 0);
        if (proc != img.registrySlot(0)) return img.slot(proc, 1);
    }
    return 0;
}

// The texts of the Symbols among a method's literals and those of its block methods.
std::vector<std::string> symbolLiterals(const RdImage& img, uint32_t method) {
    std::vector<std::string> out;
    const RdObject* m = img.at(method);
    // Literals start at slot 3: slot 1 holds the method's class and slot 2 its selector, as the
    // eval test below reads them.
    for (size_t i = 3; i < m->words.size(); ++i) {
        uint32_t lit = m->words[i];
        // A word with either low bit set is an immediate value, not an object, so it has no entry
        // to look up.
        if ((lit & 3) != 0) continue;
        uint32_t cls = img.at(lit)->cls;
        // A literal of the class in registry slot 6 is replaced by its own slot 0 and the class
        // read again, so that a Symbol held one step away is collected too.
        if (cls == img.registrySlot(6)) lit = img.slot(lit, 0), cls = img.at(lit)->cls;
        if (cls == img.registrySlot(22)) out.push_back(img.text(lit));
        // A literal of the method's own class is a block's method. Its Symbols are added in place,
        // so a selector used only inside a block is still found.
        if (cls == m->cls) {
            std::vector<std::string> inner = symbolLiterals(img, lit);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

// Reads a whole file.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make a default iterator, which marks the end of the stream; a file that
    // cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ibImage, evalImageStartsInADoItThatExitsWithTheValue) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(ibBuildEvalImage("", "3 + 4", &bytes, &error)) << error;
    RdImage img;
    ASSERT_EQ(rdReadImage(bytes, &img), "");
    uint32_t ctx = startContext(img);
    ASSERT_NE(ctx, 0u);
    uint32_t method = img.slot(ctx, 0);
    EXPECT_EQ(img.text(img.slot(method, 2)), "doIt");
    EXPECT_EQ(img.className(img.slot(method, 1)), "UndefinedObject");
    std::vector<std::string> symbols = symbolLiterals(img, method);
    // The sum is not computed in this test: the selector among the literals is the sign that the
    // doIt hands its value on to an exit.
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), "exitWith:from:"), symbols.end());
    EXPECT_EQ(img.slot(ctx, 3), img.registrySlot(0));  // receiver nil
}

TEST(ibImage, buildingTheSameProgramTwiceGivesTheSameBytes) {
    std::vector<uint8_t> first, second;
    std::string error;
    // The program is built and decoded but never run, so it does not matter that a and b are still
    // nil when sum would add them.
    const char* source = "Object subclass: #Pair\n\tinstanceVariableNames: 'a b'\n\tclassVariableNames: 'Count'\n"
                         "\tpackage: 'Test'!\n\n!Pair methodsFor: 'x'!\nsum\n\t^[:x | x + a + b] value: 1! !\n";
    ASSERT_TRUE(ibBuildEvalImage(source, "Pair new sum", &first, &error)) << error;
    ASSERT_TRUE(ibBuildEvalImage(source, "Pair new sum", &second, &error)) << error;
    // Holds only while nothing that varies between two builds, such as a memory address or a
    // clock, reaches the bytes.
    EXPECT_EQ(first, second);
    RdImage img;
    EXPECT_EQ(rdReadImage(first, &img), "");
}

TEST(ibImage, runEntryNamesTheClassSideMethod) {
    IbImageSpec plan;
    plan.sources.emplace_back("prog.st",
                              "Object subclass: #Prog\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                              "\tpackage: 'Test'!\n\n!Prog class methodsFor: 'running'!\nmain\n\t^42! !\n");
    plan.runClass = "Prog class";
    plan.runSelector = "main";
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(ibBuildImage(plan, &bytes, &error)) << error;
    RdImage img;
    ASSERT_EQ(rdReadImage(bytes, &img), "");
    // The process starts in the wrapper and not in main itself, so main is looked for among the
    // wrapper's Symbols.
    std::vector<std::string> symbols = symbolLiterals(img, img.slot(startContext(img), 0));
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), "main"), symbols.end());
    // Without the exit wrapper the process starts in the method itself, receiver the class;
    // a method that only answers a constant has no frame and is refused.
    plan.exitWithResult = false;
    EXPECT_FALSE(ibBuildImage(plan, &bytes, &error));
    EXPECT_NE(error.find("without a frame"), std::string::npos) << error;
    plan.runSelector = "missing";
    // The plan keeps its earlier changes, so this build also goes without the exit wrapper; the
    // message has to name the selector.
    EXPECT_FALSE(ibBuildImage(plan, &bytes, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(ibImage, sourceErrorsNameTheirPlace) {
    struct Case { const char* source; const char* expression; const char* expect; };
    const Case cases[] = {
        {"!UndefinedObject methodsFor: 'x'!\nfoo\n\t^3 +! !\n", "nil foo", "bad.st:3:"},
        {"", "NoSuchGlobal + 1", "NoSuchGlobal"},
    };
    for (const Case& c : cases) {
        IbImageSpec plan;
        if (c.source[0]) plan.sources.emplace_back("bad.st", c.source);
        plan.eval = c.expression;
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(ibBuildImage(plan, &bytes, &error)) << c.expect;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
}

TEST(ibImage, toolWritesTheImageAndReportsErrors) {
    const std::string source = "ibImageTool.st";
    {
        // The inner block closes the stream, which writes the source out before the tool opens it.
        std::ofstream out(source, std::ios::binary);
        out << "!UndefinedObject methodsFor: 'x'!\nseven\n\t^7! !\n";
    }
    // Clears an image left by an earlier run, so that the first row reads one the tool has just
    // written.
    std::remove("ibImageTool.im");
    // Written images ask for the builder's sizes, or with --engine-sizes for the engine's own
    // (the eden and stack-zone policy words are checked when given).
    struct Case { std::string args; DWORD status; const char* output; uint32_t edenPolicy = 0, zonePolicy = 0; };
    // Status 0 is a written image, 1 a failed build or an unreadable source, and 2 a command line
    // that is refused: --run without class>>selector, or neither --run nor --eval.
    const Case cases[] = {
        {"-o ibImageTool.im --eval \"nil seven\" " + source, 0, "", ibBuilderPolicy[0], ibBuilderPolicy[4]},
        {"-o ibImageTool.im --engine-sizes --eval \"nil seven\" " + source, 0, "", ibPolicyDefault, ibPolicyDefault},
        {"-o ibImageTool.im --eval \"nil seven +\" " + source, 1, "stimage: "},
        {"-o ibImageTool.im --run \"UndefinedObject class>>new\" " + source, 0, ""},
        {"-o ibImageTool.im --priority 9 --eval 1 " + source, 1, "priority 9 lies outside"},
        {"-o ibImageTool.im --run seven " + source, 2, "usage"},
        {"-o ibImageTool.im " + source, 2, "usage"},
        {"-o ibImageTool.im --eval 1 missing.st", 1, "cannot read missing.st"},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a status that was not filled in cannot pass.
        DWORD status = 99;
        std::string output;
        ASSERT_TRUE(runProcess(quoteWord(builtExecutable("stimage.exe")) + " " + c.args, &status, &output));
        EXPECT_EQ(status, c.status) << c.args << "\n" << output;
        // An empty expected text is found at position 0, so those rows accept whatever the tool
        // prints.
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        if (c.status == 0) {
            RdImage img;
            std::vector<uint8_t> bytes = readAll("ibImageTool.im");
            EXPECT_EQ(rdReadImage(bytes, &img), "");
            // Reads four bytes, lowest first. The top byte is widened to unsigned before its
            // shift, because a byte from 0x80 up, promoted to int, would be shifted into the sign
            // bit.
            auto word = [&](uint32_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24; };
            if (c.edenPolicy) EXPECT_EQ(word(ibHdrPolicy0), c.edenPolicy) << c.args;
            if (c.zonePolicy) EXPECT_EQ(word(ibHdrPolicy4), c.zonePolicy) << c.args;
        }
    }
}

// The sample programs compiled into this executable (samples/*.st).
extern const IbSourceText ibSampleSources[];
extern const int ibSampleSourcesCount;

namespace {

// The class a sample defines (the word after "subclass: #") and its stated exit status.
bool sampleParts(const std::string& text, std::string* className, int* status) {
    size_t at = text.find("subclass: #");
    size_t st = text.find("Exit status: ");
    if (at == std::string::npos || st == std::string::npos) return false;
    // Skips the 11 characters of the marker. In "Object subclass: #Foo" followed by a line end,
    // the marker is at 7, the name starts at 18 and ends before 21.
    at += 11;
    size_t end = text.find_first_of(" \t\r\n", at);
    *className = text.substr(at, end - at);
    *status = std::atoi(text.c_str() + st + 13);
    return true;
}

}  // namespace

TEST(ibImage, everySampleBuildsAndDecodes) {
    // Without a lower bound, an empty sample list would let the loop pass without checking
    // anything.
    ASSERT_GE(ibSampleSourcesCount, 10);
    for (int i = 0; i < ibSampleSourcesCount; ++i) {
        std::string name = ibSampleSources[i].name, className;
        int status = 0;
        // The exit status only has to be stated here; it is not compared, since the image is not
        // run.
        ASSERT_TRUE(sampleParts(ibSampleSources[i].text, &className, &status)) << name;
        IbImageSpec plan;
        plan.sources.emplace_back(name, ibSampleSources[i].text);
        plan.runClass = className + " class";
        plan.runSelector = "run";
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(ibBuildImage(plan, &bytes, &error)) << name << ": " << error;
        RdImage img;
        EXPECT_EQ(rdReadImage(bytes, &img), "") << name;
    }
}
