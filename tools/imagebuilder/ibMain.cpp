// ibMain.cpp: the stimage tool: compiles Smalltalk sources and the kernel into an image file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ibImage.h"

namespace {

// Prints how the tool is used.
void usage() {
    std::fprintf(stderr,
                 "usage: stimage -o out.im [--run Class>>selector | --eval 'statements'] [--no-kernel]\n"
                 "               [--no-exit] [--priority n] [--engine-sizes] file.st ...\n"
                 "  --run     the first process runs Class>>selector ('Foo class>>bar' for the class side)\n"
                 "  --eval    the first process runs these statements and prints their value\n"
                 "  --no-exit the entry quits by itself (otherwise its value becomes the exit status)\n"
                 "  --engine-sizes the image asks for the engine's default space sizes, not the builder's\n");
}

// Reads a whole file into text; false when it cannot be read.
bool readFile(const char* path, std::string* text) {
    // Binary mode hands the bytes over unchanged, without conversion of line ends.
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    // A short read means either the end or a failure, and ferror tells them apart. It must be
    // asked before the file is closed.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

// Parses the command line, builds the image and writes it; 0 on success, 1 on an error, 2 on misuse.
int main(int argc, char** argv) {
    IbImageSpec plan;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // An option that lacks its value fails its own test and falls through to the '-' case
        // below, which prints the usage and answers 2.
        bool hasNext = i + 1 < argc;
        if (std::strcmp(a, "-o") == 0 && hasNext) {
            out = argv[++i];
        } else if (std::strcmp(a, "--run") == 0 && hasNext) {
            std::string target = argv[++i];
            size_t at = target.find(">>");
            if (at == std::string::npos) {
                usage();
                return 2;
            }
            // 'Foo class>>bar' splits into "Foo class" and "bar". An empty selector is not caught
            // here but by the check after the loop.
            plan.runClass = target.substr(0, at);
            plan.runSelector = target.substr(at + 2);
        } else if (std::strcmp(a, "--eval") == 0 && hasNext) {
            plan.eval = argv[++i];
            // Only --eval asks for printing; the value of a --run entry is not printed by this
            // option.
            plan.printResult = true;
        } else if (std::strcmp(a, "--priority") == 0 && hasNext) {
            // Text that is no number gives 0, which is below the lowest priority makeScheduler
            // accepts.
            plan.priority = std::atoi(argv[++i]);
        } else if (std::strcmp(a, "--no-kernel") == 0) {
            plan.withKernel = false;
        } else if (std::strcmp(a, "--no-exit") == 0) {
            plan.exitWithResult = false;
        } else if (std::strcmp(a, "--engine-sizes") == 0) {
            plan.memoryPolicy = ibEngineDefaultPolicy;
        } else if (a[0] == '-') {
            usage();
            return 2;
        } else {
            std::string text;
            // Files are read while the arguments are parsed, so an unreadable one ends the run
            // with 1 before later arguments are looked at.
            if (!readFile(a, &text)) {
                std::fprintf(stderr, "stimage: cannot read %s\n", a);
                return 1;
            }
            // Command-line order is kept, and the path serves as the source's name.
            plan.sources.emplace_back(a, text);
        }
    }
    // An output path and an entry are required, but source files are not: --eval can run on the
    // kernel alone.
    if (out.empty() || (plan.runSelector.empty() && plan.eval.empty())) {
        usage();
        return 2;
    }
    std::string error;
    if (!ibBuildImageFile(plan, out, &error)) {
        std::fprintf(stderr, "stimage: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
