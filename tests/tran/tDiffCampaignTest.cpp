// Differential campaign: generated methods run in the engine under three option sets must give the oracle's answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/runProgram.h"
#include "tDiffGen.h"
#include "tDiffOracle.h"

namespace {

// The campaign's settings: fixed for CI, from QRN_DIFF_SEED / QRN_DIFF_METHODS for a long run.
// For looking into the generator: QRN_DIFF_SHOW prints every refused method with the reason,
// QRN_DIFF_DUMP names a file that receives each batch's program.
uint64_t setting(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// What one campaign did.
struct Tally {
    uint64_t tried = 0;
    uint64_t checked = 0;
    uint64_t runs = 0;
    std::map<std::string, uint64_t> refusals;
};

// The source of one test method of a batch.
std::string testSource(const DiffBatch& batch, const std::string& selector) {
    for (const DiffMethod& m : batch.program.methods)
        if (m.className == diffRunClass && m.source.compare(0, selector.size() + 1, selector + "\n") == 0)
            return m.source;
    return "";
}

// Builds the program text into an image named after tag and runs it under one option set.
bool runText(const std::string& text, const std::string& tag, const char* mode, DWORD* status, std::string* output) {
    IbImageSpec plan;
    plan.sources.emplace_back("Diff.st", text);
    plan.runClass = std::string(diffRunClass) + " class";
    plan.runSelector = "main";
    std::string image = tag + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    if (!ibBuildImageFile(plan, image, &error)) {
        ADD_FAILURE() << tag << ": the builder refuses the program: " << error;
        return false;
    }
    RunOptions options;
    options.timeoutMilliseconds = 60000;   // a batch takes seconds: a hang is reported inside the test's limit
    bool ran = runConsoleEngine(std::string(mode) + quoteWord(image), status, output, options);
    DeleteFileA(image.c_str());
    if (!ran) *status = 0xFFFFFFFF;
    return true;
}

// Finds the first check that fails on its own prefix when the whole program ended otherwise
// than with a mismatch index (a crash, a Smalltalk error): halving the prefix of checks.
size_t firstFailing(const DiffBatch& batch, const std::vector<DiffCheck>& checks, const std::string& tag,
                    const char* mode) {
    size_t good = 0, bad = checks.size();
    while (bad - good > 1) {
        size_t mid = (good + bad) / 2;
        std::vector<DiffCheck> prefix(checks.begin(), checks.begin() + mid);
        DWORD status = 0;
        std::string output;
        if (!runText(diffRenderProgram(batch, prefix), tag, mode, &status, &output)) return bad - 1;
        if (status == 0) good = mid;
        else bad = mid;
    }
    return bad - 1;
}

// Reports one disagreement: the method, what the oracle and the engine answered, and a file
// holding the whole program for a rerun by hand.
void reportDisagreement(const DiffBatch& batch, const DiffCheck& check, uint64_t seed, const char* mode,
                        DWORD batchStatus, const std::string& batchOutput, const std::string& tag) {
    DWORD status = 0;
    std::string output;
    std::string single = diffRenderSingle(batch, check.selector);
    runText(single, tag, mode, &status, &output);
    std::string source = testSource(batch, check.selector);
    std::string file = "diff_failure_" + std::to_string(seed) + "_" + check.selector + ".st";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(single.data(), 1, single.size(), f);
        std::fclose(f);
    }
    ADD_FAILURE() << "seed " << seed << " options '" << mode << "': " << check.selector << " must answer "
                  << check.expected << "; alone it ends with status " << static_cast<int32_t>(status) << " (0x"
                  << std::hex << status << std::dec << "), its batch (which fails first with it) with "
                  << static_cast<int32_t>(batchStatus) << "\n"
                  << source << "\nprogram written to " << file << "\n"
                  << output.substr(0, 2000) << "\n" << batchOutput.substr(0, 2000);
}

// Generates, evaluates and runs one batch; answers false after a disagreement.
bool runBatch(uint64_t seed, const DiffGenOptions& options, Tally* tally) {
    DiffBatch batch = diffGenerateBatch(seed, options);
    DiffOracle oracle;
    std::string error;
    if (!diffOracleLoad(oracle, batch.program, &error)) {
        ADD_FAILURE() << "seed " << seed << ": the oracle cannot parse the batch: " << error;
        return false;
    }
    std::vector<DiffCheck> checks;
    for (const std::string& sel : batch.tests) {
        DiffAnswer a = diffOracleRun(oracle, diffRunClass, sel);
        tally->tried++;
        if (a.answered) checks.push_back({sel, a.value});
        else {
            tally->refusals[a.refusal]++;
            if (std::getenv("QRN_DIFF_SHOW"))
                std::printf("refused (%s in %s):\n%s\n", a.refusal.c_str(), a.where.c_str(), testSource(batch, sel).c_str());
        }
    }
    tally->checked += checks.size();
    std::string tag = "diff" + std::to_string(seed);
    std::string text = diffRenderProgram(batch, checks);
    if (const char* dump = std::getenv("QRN_DIFF_DUMP"))
        if (FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    for (const char* mode : diffModes) {
        DWORD status = 0;
        std::string output;
        if (!runText(text, tag, mode, &status, &output)) return false;
        tally->runs++;
        if (status == 0) continue;
        size_t culprit = status >= diffMismatchBase && status < diffMismatchBase + checks.size()
                             ? status - diffMismatchBase
                             : firstFailing(batch, checks, tag, mode);
        reportDisagreement(batch, checks[culprit], seed, mode, status, output, tag);
        return false;
    }
    return true;
}

// Prints a campaign's tally for the log (the long-run script collects these lines).
void printTally(const char* what, uint64_t seed, const Tally& t) {
    std::printf("diff campaign %s seed %llu: %llu methods tried, %llu checked, %llu engine runs\n", what,
                (unsigned long long)seed, (unsigned long long)t.tried, (unsigned long long)t.checked,
                (unsigned long long)t.runs);
    for (const auto& r : t.refusals)
        std::printf("  refused %llu: %s\n", (unsigned long long)r.second, r.first.c_str());
}

// Runs count methods in batches from seed on; the methods per batch stay fixed so that a seed
// names the same batch in every run.
void runCampaign(const char* what, uint64_t seed, uint64_t count, const DiffGenOptions& base) {
    Tally tally;
    DiffGenOptions options = base;
    uint64_t batches = (count + options.methods - 1) / options.methods;
    for (uint64_t b = 0; b < batches; b++)
        if (!runBatch(seed + b, options, &tally)) break;
    printTally(what, seed, tally);
    // A generator that drifted into methods the oracle refuses would leave nothing to compare.
    EXPECT_GE(tally.checked * 2, tally.tried) << "most generated methods were refused";
}

// The fixed CI campaign in shards that ctest runs side by side.
class DiffCampaign : public ::testing::TestWithParam<int> {};

TEST_P(DiffCampaign, EngineAgreesWithTheOracle) {
    const uint64_t shards = 6;
    uint64_t seed = setting("QRN_DIFF_SEED", 0xD1FF00), count = setting("QRN_DIFF_METHODS", 6000);
    DiffGenOptions options;
    options.methods = (int)setting("QRN_DIFF_BATCH", 250);
    options.returnInLoopInBlock = setting("QRN_DIFF_LOOP_RETURN", options.returnInLoopInBlock) != 0;
    options.wideSendsInReturningBlock = setting("QRN_DIFF_WIDE_AFTER_RETURN", options.wideSendsInReturningBlock) != 0;
    uint64_t share = (count + shards - 1) / shards;
    runCampaign("shard", seed + 100000 * (uint64_t)GetParam(), share, options);
}

INSTANTIATE_TEST_SUITE_P(Shards, DiffCampaign, ::testing::Range(0, 6));

}  // namespace
