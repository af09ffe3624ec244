// Tests of the option parser: numeric values, each option's effect, and the usage text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ext/exOptions.h"
#include "platpc/ntDiag.h"
#include "platpc/ntMain.h"

namespace {

struct NumericCase {
    const char* text;
    bool wellFormed;
    uint32_t value;
};

// Numbers take a sign, a 0 or 0x prefix and a k, m, g or s suffix; everything else is malformed.
TEST(NumericOption, SyntaxAndValues)
{
    const NumericCase cases[] = {
        {"4k", true, 4096},         {"2m", true, 2097152},      {"0x10", true, 16},
        {"010", true, 8},           {"8s", true, 256},          {"-1", true, 0xFFFFFFFF},
        {"+12", true, 12},          {"0", true, 0},             {"0X1F", true, 31},
        {"0xffffffff", true, 0xFFFFFFFF}, {"1g", true, 0x40000000}, {"3K", true, 3072},
        {"4294967297", true, 1},    {"33s", true, 2},           {"-0x10", true, 0xFFFFFFF0},
        {"0x1g", true, 0x40000000}, {"7M", true, 7u << 20},     {"5G", true, 0x40000000},
        {"0S", true, 1},            {"017k", true, 15u << 10},  {"-4k", true, 0u - 4096},
        {"09", false, 0},           {"0x", false, 0},           {"12q", false, 0},
        {"", false, 0},             {"-", false, 0},            {"+", false, 0},
        {"08", false, 0},           {"1kk", false, 0},          {"1 ", false, 0},
        {"0xfq", false, 0},         {"--1", false, 0},          {"12a", false, 0},
    };
    for (const NumericCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(parseNumericOption(c.text, &value), c.wellFormed ? 1 : 0);
        if (c.wellFormed) EXPECT_EQ(value, c.value);
    }
    uint32_t value = 0;
    EXPECT_EQ(parseNumericOption(nullptr, &value), 0);
}

// Sets every option target back to its start value.
void resetOptions()
{
    imageName = nullptr;
    heapHeadroomBytes = 0;
    IEEEFloatingPointPrimitives = 0;
    loadPolicyName = nullptr;
    heraldEnabled = 1;
    engineOptionBits = 0;
    versionOnly = 0;
    dumpStackOnExit = 0;
    nMethodZoneBytes = 0;
    useWallClock = 0;
    strcpy(heraldBitmapPath, "dir\\herald.bmp");
    strcpy(heraldSoundPath, "dir\\herald.wav");
}

// Answers the option targets as one comparable text.
std::string optionState()
{
    char text[1024];
    snprintf(text, sizeof text, "image=%s heap=%u ieee=%d policy=%s herald=%d bits=0x%x v=%d xq=%d "
             "zone=%u wall=%d logo=%s sound=%s",
             imageName ? imageName : "-", heapHeadroomBytes, IEEEFloatingPointPrimitives,
             loadPolicyName ? loadPolicyName : "-", heraldEnabled, engineOptionBits, versionOnly,
             dumpStackOnExit, nMethodZoneBytes, useWallClock, heraldBitmapPath, heraldSoundPath);
    return text;
}

struct OptionCase {
    const char* option;
    const char* next;
    int used;
    const char* changes;  // the state text after the option, on top of the start state
};

// Each option stores its value where the engine reads it and says whether it took the next word.
TEST(ParseOption, EachOptionSetsItsTarget)
{
    resetOptions();
    const std::string start = optionState();
    const OptionCase cases[] = {
        {"=img.im", "x", 0, "image=img.im"},
        {"=", "img.im", 1, "image=img.im"},
        {"h4k", "x", 0, "heap=4096"},
        {"h", "2m", 1, "heap=2097152"},
        {"H", "524288000", 1, "heap=524288000"},
        {"ieeefp", nullptr, 0, "ieee=1"},
        {"IEEEFP", nullptr, 0, "ieee=1"},
        {"lpromote", "x", 0, "policy=promote"},
        {"l", "demote", 1, "policy=demote"},
        {"Lnormal", nullptr, 0, "policy=normal"},
        {"logo", "a.bmp", 1, "logo=a.bmp"},
        {"LOGO", "b.bmp", 1, "logo=b.bmp"},
        {"logos", "x", 0, "policy=ogos"},
        {"nologo", nullptr, 0, "herald=0"},
        {"noherald", nullptr, 0, "herald=0"},
        {"NoHerald", nullptr, 0, "herald=0"},
        {"nosound", nullptr, 0, "sound="},
        {"o0x10", "x", 0, "bits=0x10"},
        {"O", "8s", 1, "bits=0x100"},
        {"v", "x", 0, "v=1"},
        {"version", nullptr, 0, "v=1"},
        {"V", nullptr, 0, "v=1"},
        {"xq", "x", 0, "xq=1"},
        {"xquiet", nullptr, 0, "xq=1"},
        {"x4m", "x", 0, "zone=4194304"},
        {"X", "1k", 1, "zone=1024"},
        {"z", "16m", 1, "zone=16777216"},
        {"Z077", nullptr, 0, "zone=63"},
        {"sound", "a.wav", 1, "sound=a.wav"},
        {"SOUND", "a.wav", -1, nullptr},  // upper-case S is no option: checked end to end
        {"walltime", nullptr, 0, "wall=1"},
    };
    for (const OptionCase& c : cases) {
        if (c.used < 0) continue;
        SCOPED_TRACE(c.option);
        resetOptions();
        EXPECT_EQ(parseOption(c.option, c.next), c.used);
        std::string state = optionState();
        EXPECT_NE(state, start);
        EXPECT_NE(state.find(c.changes), std::string::npos) << state;
    }
}

// -o values are ORed together.
TEST(ParseOption, OptionBitsAccumulate)
{
    resetOptions();
    EXPECT_EQ(parseOption("o", "0x10"), 1);
    EXPECT_EQ(parseOption("o", "0x2000"), 1);
    EXPECT_EQ(engineOptionBits, 0x2010u);
}

// Herald paths longer than their buffers are cut to them, never written past them.
TEST(ParseOption, LongHeraldPathsAreCut)
{
    resetOptions();
    std::string path(5000, 'p');
    EXPECT_EQ(parseOption("logo", path.c_str()), 1);
    EXPECT_EQ(parseOption("sound", path.c_str()), 1);
    EXPECT_EQ(strlen(heraldBitmapPath), static_cast<size_t>(heraldPathSize - 1));
    EXPECT_EQ(strlen(heraldSoundPath), static_cast<size_t>(heraldPathSize - 1));
}

// -console in a console run marks the console open and opens nothing.
TEST(ParseOption, ConsoleInAConsoleRunOnlyMarksTheConsole)
{
    ASSERT_EQ(consoleRun, 1);
    EXPECT_EQ(parseOption("Console", nullptr), 0);
    EXPECT_TRUE(debugConsoleOpen);
}

// The usage names the program twice; the help text follows only after -?.
TEST(Usage, UsageAndHelpText)
{
    programName = "prog";
    helpRequested = 0;
    char text[4096];
    int length = composeUsage(text, sizeof text);
    const std::string usage =
        "usage: prog -console -h bytes -ieeefp -logo file.bmp -l policy -nosound -noherald -sound "
        "file.wav -v -walltime -xq -z bytes -? imagefile.im\n\nusage: prog [engine options] "
        "-=imagefile.im [image options]\n";
    EXPECT_EQ(std::string(text), usage);
    EXPECT_EQ(length, static_cast<int>(usage.size()));

    helpRequested = 1;
    composeUsage(text, sizeof text);
    std::string help(text);
    EXPECT_EQ(help.rfind(usage + "\nEngine Options:\n\n-console:\topen a console for stdout/stderr\n", 0), 0u);
    EXPECT_NE(help.find("-sound file.wav:overrides herald sound herald.wav\n-v:\t\tdisplay engine"),
              std::string::npos);
    EXPECT_NE(help.find("\t\toptions after -= imagefile are then available to the image\n\n"
                        "Numeric option syntax:\n"),
              std::string::npos);
    const std::string last = "\n\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n";
    EXPECT_EQ(help.substr(help.size() - last.size()), last);
}

// A program name of any length is cut in the usage text, which stays inside its buffer.
TEST(Usage, LongProgramNameIsCut)
{
    std::string name(40000, 'n');
    programName = name.c_str();
    helpRequested = 1;
    char text[4096];
    int length = composeUsage(text, sizeof text);
    EXPECT_EQ(length, static_cast<int>(strlen(text)));
    EXPECT_NE(std::string(text).find("Suffix with s for shift"), std::string::npos);
}

}  // namespace
