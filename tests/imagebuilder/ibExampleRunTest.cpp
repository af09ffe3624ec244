// ibExampleRunTest.cpp: the example programs of tools/imagebuilder/programs, built by the stimage tool and run by the console engine, print what they should.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support/runEngine.h"

namespace {

// Runs the stimage tool on arguments (after "-o image"); false with its output when it fails.
bool runTool(const std::string& image, const std::string& arguments, std::string* output) {
    DWORD status = 0;
    std::string line = quoteWord(builtExecutable("stimage.exe")) + " -o " + quoteWord(image) + " " + arguments;
    return runProcess(line, &status, output) && status == 0;
}

// Builds the image an invocation of the tool describes and answers the engine's status and output
// (of an engine without an X display when asked); the engine gets the words `before` ahead of the
// image's name and `after` behind it.
bool buildAndRun(const std::string& name, const std::string& arguments, DWORD* status, std::string* output,
                 const std::string& before = "", const std::string& after = "", bool withoutDisplay = false) {
    std::string image = name + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string toolOutput;
    if (!runTool(image, arguments, &toolOutput)) {
        ADD_FAILURE() << name << ": stimage failed\n" << toolOutput;
        return false;
    }
    std::string line = before + " " + quoteWord(image) + " " + after;
    bool ran = withoutDisplay ? runConsoleEngineWithoutDisplay(line, status, output)
                              : runConsoleEngine(line, status, output);
    DeleteFileA(image.c_str());
    if (!ran) ADD_FAILURE() << name << ": the engine did not finish";
    return ran;
}

// One example: its file, the class whose class side runs it, and the whole of what it prints.
struct Example {
    const char* file;
    const char* runClass;
    const char* output;
};

const Example kExamples[] = {
    {"hello.st", "Hello", "Hello, world\n3 + 4 = 7\n"},   // with no words after the image's name
    {"wordcount.st", "WordCount", "words: 12, different: 9, the: 3, dog: 2\n"},
    {"echo.st", "Echo", "the server echoed: hello, echo\n"},
    // The staircase BitBlt stamped, read back pixel by pixel from the Form.
    {"draw.st", "Draw",
     "####............\n"
     "########........\n"
     "############....\n"
     "################\n"
     "....############\n"
     "........########\n"
     "............####\n"},
    // The same drawing shown in a window, read back from the window's pixels.
    {"window.st", "WindowExample",
     "####............\n"
     "####............\n"
     "....####........\n"
     "....####........\n"
     "........####....\n"
     "........####....\n"
     "............####\n"
     "............####\n"},
    {"ccall.st", "CCall", "qsort with a Smalltalk comparison: #(1 3 7 19 23 42 56 88)\nstrlen('hello, world') = 12\n"},
};

}  // namespace

// Every example builds with the tool and prints its text through the Transcript into the pipe
// the engine was started on, ending with status 0.
TEST(ExampleRun, ExamplesPrintTheirResults) {
    for (const Example& e : kExamples) {
        DWORD status = 1;
        std::string output;
        std::string arguments = "--run " + quoteWord(std::string(e.runClass) + " class>>run") + " " +
                                quoteWord(std::string(IB_PROGRAMS_DIR) + "/" + e.file);
        if (!buildAndRun(e.runClass, arguments, &status, &output)) continue;
        EXPECT_EQ(status, 0u) << e.file << "\n" << output;
        EXPECT_EQ(output, e.output) << e.file;
    }
}

// Smalltalk arguments answers the words after the image's name; the engine's own options come before it.
TEST(ExampleRun, HelloPrintsTheWordsAfterTheImageName) {
    struct WordsCase {
        const char* before;
        const char* after;
        const char* printed;
    };
    const WordsCase cases[] = {
        {"", "one \"two words\" 3", "argument: one\nargument: two words\nargument: 3\n"},
        {"-o 0x10 -walltime", "-walltime -o", "argument: -walltime\nargument: -o\n"},
        {"-= ", "hello_again.im", "argument: hello_again.im\n"},
    };
    const std::string arguments = "--run " + quoteWord("Hello class>>run") + " " + quoteWord(std::string(IB_PROGRAMS_DIR) + "/hello.st");
    for (const WordsCase& c : cases) {
        DWORD status = 1;
        std::string output;
        if (!buildAndRun("Hello", arguments, &status, &output, c.before, c.after)) continue;
        EXPECT_EQ(status, 0u) << c.after << "\n" << output;
        EXPECT_EQ(output, std::string("Hello, world\n3 + 4 = 7\n") + c.printed) << c.before << " | " << c.after;
    }
}

// The Linux form of a file's Wine path (Z:\\work\\a.im is /work/a.im), or "" when the file is on
// another drive.
std::string linuxPathOf(const std::string& file) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(file.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full || (full[0] != 'Z' && full[0] != 'z') || full[1] != ':') return "";
    std::string path = full + 2;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The image may be named by a rooted Linux path, as Wine users give it (a word that begins with
// "/" and names an existing file is the image, not an option), or by -=name; Smalltalk arguments
// then holds only the words after it. Each row's line has {image} for the image's name and {linux}
// for its Linux path.
TEST(ExampleRun, ImageNamesOnTheCommandLine) {
    struct NameCase {
        const char* line;
        const char* printed;
    };
    const NameCase cases[] = {
        {"-noherald -={image} a b", "argument: a\nargument: b\n"},
        {"/noherald -o 0 -={image}", ""},
        {"{linux} c", "argument: c\n"},
        {"-noherald {linux} -x /noherald", "argument: -x\nargument: /noherald\n"},
    };
    std::string image = "names_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string toolOutput;
    const std::string arguments = "--run " + quoteWord("Hello class>>run") + " " + quoteWord(std::string(IB_PROGRAMS_DIR) + "/hello.st");
    ASSERT_TRUE(runTool(image, arguments, &toolOutput)) << toolOutput;
    std::string linuxPath = linuxPathOf(image);
    for (const NameCase& c : cases) {
        std::string line = c.line;
        if (line.find("{linux}") != std::string::npos && linuxPath.empty()) continue;   // not on the Z: drive
        for (const char* field : {"{image}", "{linux}"}) {
            size_t at = line.find(field);
            if (at != std::string::npos) line.replace(at, 7, field[1] == 'i' ? image : linuxPath);
        }
        DWORD status = 1;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(line, &status, &output)) << line;
        EXPECT_EQ(status, 0u) << line << "\n" << output;
        EXPECT_EQ(output, std::string("Hello, world\n3 + 4 = 7\n") + c.printed) << line;
    }
    DeleteFileA(image.c_str());
}

// Without an X display the socket and window examples end in an error report that says why,
// not in a doesNotUnderstand: sent to nil.
TEST(ExampleRun, WithoutADisplaySocketsAndWindowsSayWhy) {
    const Example* examples[] = {&kExamples[2], &kExamples[4]};
    const char* const reports[] = {
        "Error: Socket class error: sockets cannot start: the socket window could not be created (under Wine, "
        "windows and sockets need an X display: is DISPLAY set?)\n",
        "Error: Window class error: the window could not be created (under Wine, windows need an X display: is "
        "DISPLAY set?)\n"};
    for (int i = 0; i < 2; i++) {
        const Example& e = *examples[i];
        DWORD status = 1;
        std::string output;
        std::string arguments = "--run " + quoteWord(std::string(e.runClass) + " class>>run") + " " +
                                quoteWord(std::string(IB_PROGRAMS_DIR) + "/" + e.file);
        if (!buildAndRun(e.runClass, arguments, &status, &output, "", "", true)) continue;
        EXPECT_EQ(status, 255u) << e.file << "\n" << output;
        EXPECT_EQ(output.rfind(reports[i], 0), 0u) << e.file << "\n" << output;
    }
}

// --eval prints the value's printString; the status is the value when it is a SmallInteger.
TEST(ExampleRun, EvalPrintsTheValue) {
    struct EvalCase {
        const char* expression;
        DWORD status;
        const char* output;
    };
    const EvalCase cases[] = {
        {"3 + 4", 7, "7\n"},
        {"(1 to: 4) collect: [:i | i * i]", 0, "#(1 4 9 16)\n"},
        {"| d | d := Dictionary new. d at: #k put: 'v'. d", 0, "a Dictionary(#k->'v')\n"},
        {"nil", 0, "nil\n"},
    };
    for (const EvalCase& c : cases) {
        DWORD status = 1;
        std::string output;
        if (!buildAndRun("eval", "--eval " + quoteWord(c.expression), &status, &output)) continue;
        EXPECT_EQ(status, c.status) << c.expression << "\n" << output;
        EXPECT_EQ(output, c.output) << c.expression;
    }
}
