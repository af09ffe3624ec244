// End-to-end runs of the built engines: option errors, help, stored options, exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/runEngine.h"

namespace {

const std::string banner = "Quorbin(R) 7.2a Jun 23 2004 ";

// The usage text as the console engine prints it for a program name.
std::string usageFor(const std::string& name)
{
    return "usage: " + name +
           " -console -h bytes -ieeefp -logo file.bmp -l policy -nosound -noherald -sound "
           "file.wav -v -walltime -xq -z bytes -? imagefile.im\n\nusage: " +
           name + " [engine options] -=imagefile.im [image options]\n";
}

// The output of a fatal option error in a console run: the report on both channels, then usage.
std::string optionFailureOutput(const std::string& message, const std::string& name = "qrntoec")
{
    std::string report = banner + "Fatal error: " + message + "\n \n";
    return report + report + usageFor(name) + " \n";
}

struct OptionFailure {
    const char* arguments;
    const char* message;
};

const OptionFailure optionFailures[] = {
    {"-q", "No such option 'q'"},
    {"-S", "No such option 'S'"},
    {"-W", "No such option 'W'"},
    {"-Sound x.wav", "No such option 'S'"},
    {"-c", "No such option 'c'"},
    {"-consolex", "No such option 'c'"},
    {"-nothing", "No such option 'n'"},
    {"-h", "Missing argument to -h"},
    {"-z", "Missing argument to -z"},
    {"-o", "Missing argument to -o"},
    {"-x", "Missing argument to -x"},
    {"-l", "Missing argument to -l"},
    {"-=", "Missing argument to -="},
    {"-logo", "Missing argument to -logo"},
    {"-sound", "Missing argument to -sound"},
    {"-h 600m", "Can't set option 'h' (excess mbytes in heap) to 629145600, should be between 0 "
                "and 524288000."},
    {"-h -1", "Can't set option 'h' (excess mbytes in heap) to -1, should be between 0 and "
              "524288000."},
    {"-z 17m", "Can't set option 'z' (size of nmethod zone) to 17825792, should be between 0 and "
               "16777216."},
    {"-h 09", "Option 'h' (excess mbytes in heap) badly formed option value '09'."},
    {"-o 0x", "Option 'o' (options) badly formed option value '0x'."},
    {"-z 12q", "Option 'z' (size of nmethod zone) badly formed option value '12q'."},
    {"-XQ", "Option 'X' (size of nmethod zone) badly formed option value 'Q'."},
    {"-h \"\"", "Option 'h' (excess mbytes in heap) badly formed option value ''."},
    {"/z bad", "Option 'z' (size of nmethod zone) badly formed option value 'bad'."},
};

// Every malformed option is fatal with status 0x20407 and shows the report and the usage.
TEST(EngineRun, MalformedOptionsExitWithUsageStatus)
{
    for (const OptionFailure& failure : optionFailures) {
        SCOPED_TRACE(failure.arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(failure.arguments, &status, &output));
        EXPECT_EQ(status, 0x20407u);
        EXPECT_EQ(output, optionFailureOutput(failure.message));
    }
}

// -? prints the usage and the help text and ends with status 0, whatever follows it.
TEST(EngineRun, HelpPrintsUsageAndHelpAndExitsZero)
{
    for (const char* arguments : {"-?", "-o 0x10 -? -q"}) {
        SCOPED_TRACE(arguments);
        DWORD status = 1;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(arguments, &status, &output));
        EXPECT_EQ(status, 0u);
        ASSERT_EQ(output.rfind(usageFor("qrntoec") + "\nEngine Options:\n\n-console:", 0), 0u)
            << output;
        EXPECT_NE(output.find("\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n \n"),
                  std::string::npos);
        EXPECT_EQ(countOccurrences(output, "usage: "), 2);
    }
}

// Options are read only up to the image name: what follows belongs to the image.
TEST(EngineRun, WordsAfterTheImageNameAreLeftToTheImage)
{
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-z 4m my.im -x -q -?", &status, &output));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_NE(output.find("Can't open my.im"), std::string::npos) << output;
    EXPECT_EQ(output.find("Engine Options:"), std::string::npos);
}

// Without an image name the image is the application's name followed by ".IM".
TEST(EngineRun, DefaultImageIsTheApplicationName)
{
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-noherald", &status, &output));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_NE(output.find("Can't open qrntoec.IM"), std::string::npos) << output;
}

// -v shows the banner and the release identification and ends with status 0; no default image is
// chosen, so the two image records are empty.
TEST(EngineRun, VersionShowsTheReleaseIdentification)
{
    DWORD status = 1;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-version", &status, &output));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(output,
              "Quorbin(R) 7.2a Jun 23 2004\n"
              "Quorbin engine for 32-bit x86 Windows, by the Quorbin developers.\n"
              "Release Identification:\n"
              "\tVM   version: 57 platform: 41 release: 57.6 flags: 0\n"
              "\tVI   version: 0 minor: 0 release: 0 variant: 0\n"
              "\tFrom version: 0 platform: 0 release: 0.1 flags: 0\n");
}

// A 32 K image name still gives a bounded report with its location and code text.
TEST(EngineRun, HugeImageNameGivesABoundedReport)
{
    std::string name(32000, 'n');
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine(name + ".im", &status, &output));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_LT(output.size(), 2u * 2012u + 1024u);
    EXPECT_EQ(countOccurrences(output, "Can't open nnnn"), 1);
}

// A missing image is reported once, by the name the command line gives it (a slash option's
// attached name, a rooted path), followed by the usage text once.
TEST(EngineRun, MissingImageIsReportedOnceWithTheUsage)
{
    struct Case {
        const char* arguments;
        const char* name;
    } cases[] = {
        {"missing.im", "missing.im"},
        {"/=missing.im", "missing.im"},
        {"/=dir/missing.im", "dir/missing.im"},
        {"/=C:/images/missing.im", "C:/images/missing.im"},
        {"/o 0x40000000 missing.im", "missing.im"},
        {"/nonexistent/dir/missing.im", "/nonexistent/dir/missing.im"},
        {"/nonexistent", "/nonexistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(c.arguments, &status, &output));
        EXPECT_EQ(status, 0x20207u);
        EXPECT_EQ(output, banner + "Error: Can't open " + c.name + "\n \n" + usageFor("qrntoec") + " \n");
    }
}

// A 32 K malformed value is cut in the report, which still ends the engine with 0x20407.
TEST(EngineRun, HugeOptionValueGivesABoundedReport)
{
    std::string value(32000, '7');
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-z " + value + "q", &status, &output));
    EXPECT_EQ(status, 0x20407u);
    EXPECT_EQ(countOccurrences(output, banner + "Fatal error: Option 'z'"), 2);
    EXPECT_NE(output.find(usageFor("qrntoec")), std::string::npos);
    EXPECT_LT(output.size(), 2u * 2012u + 1024u);
}

// Long -logo and -sound values are taken (cut to their buffers) without harm.
TEST(EngineRun, LongHeraldPathsAreAccepted)
{
    std::string path(10000, 'p');
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-logo " + path + " -sound " + path + " x.im", &status, &output));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_NE(output.find("Can't open x.im"), std::string::npos);
}

// The GUI build ends with status 2 on a command line of more than 64 words, without a box.
TEST(EngineRun, GuiBuildRefusesMoreThan64Words)
{
    std::string words;
    for (int i = 0; i < 64; ++i) words += " -v";
    // The words are counted: no -noherald and no QRN_ENGINE_OPTIONS go in front of them.
    RunOptions exactWords;
    exactWords.herald = true;
    exactWords.exactLine = true;
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine(words, &status, &output, exactWords, "qrntoe.exe"));
    EXPECT_EQ(status, 2u);
    // 64 words: the program path and 63 times -v. Without a console the release identification
    // waits in its box, which is found by its title and closed.
    bool ran = false;
    std::thread engine([&] { ran = runConsoleEngine(words.substr(3), &status, &output, exactWords, "qrntoe.exe"); });
    HWND box = nullptr;
    for (int i = 0; i < 1000 && !box; i++) {
        Sleep(20);
        box = FindWindowA(nullptr, "Release identification codes");
    }
    EXPECT_NE(box, nullptr);
    if (box) PostMessageA(box, WM_COMMAND, IDOK, 0);
    engine.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(status, 0u);
}

// Stored option words are read before the command line: a malformed stored value fails even
// when the command line asks for help, and the usage names the program by string 325.
TEST(EngineRun, StoredOptionsAreReadFirst)
{
    for (const char* arguments : {"", "-?", "-z 4k x.im"}) {
        SCOPED_TRACE(arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(arguments, &status, &output, RunOptions{},
                                     "qrntoec_storedBad.exe"));
        EXPECT_EQ(status, 0x20407u);
        EXPECT_EQ(output, optionFailureOutput("Option 'z' (size of nmethod zone) badly formed "
                                              "option value 'bad'.",
                                              "Stored"));
    }
}

// After the stored options the command line still applies: its errors, its help, its image.
TEST(EngineRun, CommandLineAppliesAfterStoredOptions)
{
    DWORD status = 0;
    std::string output;
    const RunOptions options;
    ASSERT_TRUE(runConsoleEngine("", &status, &output, options, "qrntoec_storedValues.exe"));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_NE(output.find("Can't open qrntoec_storedValues.IM"), std::string::npos)
        << output;

    ASSERT_TRUE(runConsoleEngine("-h 600m", &status, &output, options, "qrntoec_storedValues.exe"));
    EXPECT_EQ(status, 0x20407u);
    EXPECT_NE(output.find("Can't set option 'h'"), std::string::npos);

    ASSERT_TRUE(runConsoleEngine("-?", &status, &output, options, "qrntoec_storedValues.exe"));
    EXPECT_EQ(status, 0u);
    EXPECT_NE(output.find("Engine Options:"), std::string::npos);

    ASSERT_TRUE(runConsoleEngine("cmd.im", &status, &output, options, "qrntoec_storedValues.exe"));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_NE(output.find("Can't open cmd.im"), std::string::npos);
}

// A second image name among the stored options is fatal like any option error.
TEST(EngineRun, SecondStoredImageNameIsFatal)
{
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-?", &status, &output, RunOptions{},
                                 "qrntoec_storedTwoImages.exe"));
    EXPECT_EQ(status, 0x20407u);
    EXPECT_EQ(output, optionFailureOutput("Image filename already specified.",
                                          "qrntoec_storedTwoImages"));
}

// A stored image name leaves the command line unread: neither its help nor its errors apply.
TEST(EngineRun, StoredImageNameLeavesTheCommandLineUnread)
{
    for (const char* arguments : {"", "-?", "-z bad", "other.im"}) {
        SCOPED_TRACE(arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(arguments, &status, &output, RunOptions{},
                                     "qrntoec_storedImage.exe"));
        EXPECT_EQ(status, 0x20207u);
        EXPECT_NE(output.find("Can't open stored.im"), std::string::npos) << output;
    }
}

// The libraries an executable imports, lower-cased, read from its PE import directory.
std::set<std::string> importedLibraries(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return names;
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes.data() + dos->e_lfanew);
    auto sections = IMAGE_FIRST_SECTION(nt);
    // A relative virtual address as an offset into the file, 0 outside every section.
    auto offsetOf = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    DWORD directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (size_t at = offsetOf(directory); at != 0 && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= bytes.size();
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        auto entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(bytes.data() + at);
        if (entry->Name == 0) break;
        std::string name(bytes.data() + offsetOf(entry->Name));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        names.insert(name);
    }
    return names;
}

// Printing, the herald's sound and the profiler bind their libraries when first used, so no
// run pays for loading them at start-up: neither engine imports them.
TEST(EngineRun, LibrariesBoundOnUseAreNotImported)
{
    for (const char* engine : {"qrntoec.exe", "qrntoe.exe"}) {
        SCOPED_TRACE(engine);
        std::set<std::string> imports = importedLibraries(builtExecutable(engine));
        ASSERT_EQ(imports.count("user32.dll"), 1u) << "the import directory was read";
        EXPECT_EQ(imports.count("comdlg32.dll"), 0u);
        EXPECT_EQ(imports.count("winmm.dll"), 0u);
    }
}

// With an image bound into the executable no command-line word is read as an option.
TEST(EngineRun, BoundImageLeavesTheCommandLineUnread)
{
    for (const char* arguments : {"", "-?", "-z bad", "other.im"}) {
        SCOPED_TRACE(arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(arguments, &status, &output, RunOptions{},
                                     "qrntoec_storedBound.exe"));
        // The bound bytes are read as the image (and are too short for one).
        EXPECT_EQ(status, 0x4201u) << output;
        EXPECT_NE(output.find("the image header is shorter than 512 bytes"), std::string::npos)
            << output;
    }
}

}  // namespace
