// Dumps of hand-built frames on real pages, of the stable contexts they flush to, and of the send log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "stack/stContext.h"
#include "stack/stDump.h"
#include "stack/stFrameKit.h"
#include "stack/stPrimitive.h"
#include "support/tempFile.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

using frameKit::fakeRootReturn;
using frameKit::Frames;

// Three fake nMethod blocks, taken as the code zone so the printers accept them.
struct alignas(16) FakeZone {
    uint32_t words[3][64];
} zone;
std::map<oop, uint32_t> nmOfMethod;

// Sets up fake nMethod i for a method of n arguments and t temporaries.
uint32_t makeNm(int i, uint32_t n, uint32_t t, oop method) {
    uint32_t* w = zone.words[i];
    std::fill(w, w + 64, 0u);
    NMethod* nm = reinterpret_cast<NMethod*>(w);
    nm->header = nmEncodeSize(256) | (n << nmNumArgsShift) | (t << nmNumTempsShift) | (6u << nmFrameShift) | 7;
    nm->vmethod = method;
    nmOfMethod[method] = addressOf(w);
    return addressOf(w);
}

oop si(int32_t v) { return makeSmallInteger(v); }

// Runs fn with the printers writing to a temporary file and answers what they wrote.
template <typename F> std::string captured(F fn) {
    FILE* f = testTempFile();
    if (!f) return "<no temporary file>";
    dumpStream = f;
    fn();
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    dumpStream = nullptr;
    return text;
}

// The positions of the needles in text, each searched after the previous one; npos when missing.
std::vector<size_t> inOrder(const std::string& text, const std::vector<std::string>& needles) {
    std::vector<size_t> at;
    size_t from = 0;
    for (auto& n : needles) {
        size_t p = text.find(n, from);
        at.push_back(p);
        if (p == std::string::npos) break;
        from = p + n.size();
    }
    return at;
}
// How often needle occurs in text.
int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
    return n;
}
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
    return b;
}

// An old object of cls with n nil slots.
oop make(oop cls, uint32_t n) { return oopOf(allocOld(cls, 4 * n, flagsPointers, nilOop(), 0)); }
// A class whose name slot holds the bytes of name.
oop namedClass(const char* name) {
    oop cls = make(classOf(sysOop(arrayClassOopX)), 4);
    uint32_t n = static_cast<uint32_t>(std::strlen(name));
    oop text = oopOf(allocOld(sysOop(stringClassOopX), n, flagsBytes, 0, 0));
    std::memcpy(objBody(hdr(text)), name, n);
    objBody(hdr(cls))[classFormatSlot] = si(formatPointers | 4);
    objBody(hdr(cls))[3] = text;
    return cls;
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(frameKit::startFrameWorld(4));
        contextLinks = {};
        contextLinks.findNMethod = [](oop m) -> uint32_t { return nmOfMethod.count(m) ? nmOfMethod[m] : 0; };
        nmZoneBase = addressOf(&zone);
        nmZoneEnd = nmZoneBase + sizeof zone;
        for (auto& m : methods) m = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
        nmB = makeNm(0, 3, 1, methods[0]);
        nmM = makeNm(1, 1, 0, methods[1]);
        nmT = makeNm(2, 2, 2, methods[2]);
        page = allocateStackPage(0);
        Frames f(page);
        fpB = f.frame(nmB, si(100), {si(1), si(2), si(3)}, {si(4)}, 0);
        fpM = f.frame(nmM, si(200), {si(11)}, {}, nmB + 0x40);
        fpT = f.frame(nmT, si(300), {si(21), si(22)}, {nilOop(), si(24)}, nmM + 0x48);
        f.suspend(nmT + 0x50);
        ASSERT_EQ(verifyStackZone(), nullptr);
    }
    oop methods[3];
    uint32_t nmB, nmM, nmT, fpB, fpM, fpT;
    Stack* page;
};

// Every frame prints newest first with its method, receiver, pc and arguments.
TEST_F(DumpTest, FrameDumpListsEachFramesMethodReceiverAndPcInOrder) {
    std::string text = captured([&] { printSenderChain(page->fp, page->sp, -1, 0); });
    std::vector<std::string> expect = {
        ">Frame at " + hex(fpT) + " is NonRoot and Volatile", "NumArgs 2  NumTemps 2",
        "Method " + hex(methods[2]) + " PC " + hex(nmT + 0x50), " a0 " + hex(si(21)) + " a1 " + hex(si(22)),
        "Receiver " + hex(si(300)) + " \"SmallInteger [ 300 ]\"",
        ">Frame at " + hex(fpM), "Method " + hex(methods[1]) + " PC " + hex(nmM + 0x48),
        "Receiver " + hex(si(200)),
        ">Frame at " + hex(fpB), "Method " + hex(methods[0]) + " PC " + hex(nmB + 0x40),
        " a0 " + hex(si(1)) + " a1 " + hex(si(2)) + " a2 " + hex(si(3)), "Receiver " + hex(si(100)),
    };
    auto at = inOrder(text, expect);
    ASSERT_EQ(at.size(), expect.size()) << text;
    EXPECT_NE(at.back(), std::string::npos) << text;

    // A count stops the walk; the brief form is one line a frame.
    std::string two = captured([&] { printSenderChain(page->fp, page->sp, 2, 1); });
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2) << two;
    EXPECT_EQ(two.find("frame " + hex(fpT).substr(0, 2)), 0u) << two;
    EXPECT_NE(two.find("SmallInteger [ 200 ]"), std::string::npos) << two;
    EXPECT_EQ(two.find("SmallInteger [ 100 ]"), std::string::npos) << two;

    // Past the bottom frame the walk goes on into the context the page returns to, counted alike.
    oop below = make(sysOop(methodContextClassOopX), contextSlotCount);
    objBody(hdr(below))[contextReceiverX] = si(77);
    *stackWord(page, rootSenderWordX) = below;
    char line[40];
    std::snprintf(line, sizeof line, "context 0x%08lx ", static_cast<unsigned long>(below));
    for (int count : {3, 4, -1}) {
        std::string chain = captured([&] { printSenderChain(page->fp, page->sp, count, 1); });
        EXPECT_EQ(std::count(chain.begin(), chain.end(), '\n'), count == 3 ? 3 : 4) << chain;
        EXPECT_EQ(chain.find(line) != std::string::npos, count != 3) << chain;
    }
    std::string frames = captured([&] { printFrameChain(page); });
    EXPECT_EQ(occurrences(frames, ">Frame at "), 4) << frames;
    EXPECT_NE(frames.find(">Frame at " + hex(stackAddress(page) + stackRootFpOffset) + " is Root"), std::string::npos);

    // The zone's lists: one page in use, three free.
    std::string lists = captured(printStackLists);
    EXPECT_NE(lists.find("Free chain: "), std::string::npos) << lists;
    EXPECT_NE(lists.find(" (null)  3 total\nAllocated chain: " + hex(stackAddress(page)) + " -->  (null)  1 total\n"),
              std::string::npos) << lists;
    EXPECT_NE(captured([&] { printStack(page); }).find(" ->fp       " + hex(fpT) + "\t ->sp       " + hex(page->sp) + "\n"),
              std::string::npos);

    // Something that is no frame says so instead of being read.
    EXPECT_NE(captured([] { printFrame(0x1234, 0x1230); }).find("Arg 0x1234 isn't a frame pointer"), std::string::npos);
}

// Flushed to stable contexts, the chain prints the same methods and receivers with the pcs the frames had.
TEST_F(DumpTest, StableContextsAfterAFlushDumpTheSame) {
    oop t = makeHybridContext(fpT, 0);
    std::string live = captured([&] { printContextChain(t, 0); });
    EXPECT_NE(live.find("Method " + hex(methods[2]) + " PC " + hex(nmT + 0x50)), std::string::npos) << live;
    ASSERT_EQ(flushStackPage(page), 1);
    std::string text = captured([&] { printContextChain(t, 0); });
    std::vector<std::string> expect = {
        "context " , "Method " + hex(methods[2]) + " PC -80", "Receiver " + hex(si(300)),
        "context ", "Method " + hex(methods[1]) + " PC -72", "Receiver " + hex(si(200)),
        "context ", "Method " + hex(methods[0]) + " PC -64", "Receiver " + hex(si(100)),
    };
    auto at = inOrder(text, expect);
    ASSERT_EQ(at.size(), expect.size()) << text;
    EXPECT_NE(at.back(), std::string::npos) << text;
    EXPECT_EQ(text.find("Method ", at.back()), std::string::npos) << text;
}

// Brief words: immediates, the well-known objects, bogus ones, and addresses of code.
TEST_F(DumpTest, BriefWordsNameTheirKind) {
    struct Case { oop word; const char* text; } cases[] = {
        {si(-7), "SmallInteger [ -7 ]"}, {makeCharacter('A'), "Character [ A ]"}, {nilOop(), "<nil>"},
        {trueOop(), "<true>"}, {falseOop(), "<false>"}, {0x7FFFFFF0, "<Bogus Object>"},
        {nmT + 16, "<NMethod PC>"},
    };
    for (auto& c : cases) EXPECT_EQ(captured([&] { printOop(c.word); }), c.text) << c.word;
    oop point = namedClass("Point"), meta = make(sysOop(arrayClassOopX), 4);
    objBody(hdr(meta))[3] = point;
    hdr(point)->cls = meta;
    EXPECT_EQ(captured([&] { printOop(make(point, 1)); }), "a(n) Point");
    EXPECT_EQ(captured([&] { printOop(point); }), "a Class (Point)");
    EXPECT_EQ(captured([&] { printOop(meta); }), "a Metaclass (Point class)");
    EXPECT_EQ(captured([&] { printClassName(meta); }), "Point class");
}

// The send log prints the newest sends first, at most as many as asked, and keeps only the last hundred.
TEST_F(DumpTest, SendLogPrintsTheNewestSendsFirst) {
    for (int i = 0; i < 150; i++) logSend(makeSmallInteger(i), 0);
    std::string text = captured([] { printSendLog(3); });
    std::vector<std::string> expect = {"Send log (most recent first):\n", hex(makeSmallInteger(149)),
                                       hex(makeSmallInteger(148)), hex(makeSmallInteger(147))};
    auto at = inOrder(text, expect);
    ASSERT_EQ(at.size(), expect.size()) << text;
    EXPECT_NE(at.back(), std::string::npos) << text;
    EXPECT_EQ(text.find(hex(makeSmallInteger(146))), std::string::npos) << text;
    EXPECT_NE(text.find("<no selector>"), std::string::npos) << text;
    oop point = namedClass("Point"), object = namedClass("Object"), meta = make(sysOop(arrayClassOopX), 4);
    objBody(hdr(meta))[3] = point;
    hdr(point)->cls = meta;
    oop selector = oopOf(allocOld(sysOop(symbolClassOopX), 3, flagsBytes, 0, 0));
    std::memcpy(objBody(hdr(selector)), "x:y", 3);
    logSend(make(point, 1), selector);
    logSend(make(object, 1), selector);
    logSend(point, selector);
    std::string named = captured([] { printSendLog(3); });
    auto seen = inOrder(named, {"(class Point) selector " + hex(selector) + " (x:y)\n", "(an Object)", "(a Point)"});
    EXPECT_NE(seen.back(), std::string::npos) << named;
    std::string all = captured([] { printSendLog(1000); });
    EXPECT_EQ(std::count(all.begin(), all.end(), '\t'), 99) << all;   // one entry is always the cleared one
}

// The process dumps: the running process from the current Stack, a suspended one from its context,
// one without a context says so; the checks name what is missing.
TEST_F(DumpTest, ProcessDumpsShowTheRunningStackAndSuspendedContexts) {
    oop processClass = namedClass("Process"), otherClass = namedClass("Processor");
    oop sched = make(sysOop(arrayClassOopX), 2);
    sysOopAtPut(sched, schedulerOopX);
    oop running = make(processClass, 4), waiting = make(processClass, 4), bare = make(processClass, 4);
    make(otherClass, 4);
    oop context = make(sysOop(methodContextClassOopX), contextSlotCount);
    objBody(hdr(context))[contextMethodX] = methods[1];
    objBody(hdr(context))[contextReceiverX] = si(77);
    objBody(hdr(waiting))[suspendedCtxX] = context;
    EXPECT_EQ(captured(dumpActiveProcess), "!(process != sysOop(nilOopX))\n");
    objBody(hdr(sched))[activeProcessX] = running;

    std::string active = captured(dumpActiveProcess);
    auto at = inOrder(active, {"\nprocess " + hex(running) + "\n", "frame ", "SmallInteger [ 300 ]", "frame ",
                               "SmallInteger [ 200 ]", "frame ", "SmallInteger [ 100 ]"});
    EXPECT_EQ(at.size(), 7u) << active;
    EXPECT_NE(at.back(), std::string::npos) << active;

    std::string all = captured(dumpAllProcesses);
    EXPECT_EQ(occurrences(all, "\nprocess 0x"), 3) << all;
    for (auto& [p, next] : std::vector<std::pair<oop, std::string>>{
             {running, "frame "}, {waiting, "context " }, {bare, "suspendedContext is nil\n"}}) {
        std::string head = "\nprocess " + hex(p) + "\n";
        size_t where = all.find(head);
        ASSERT_NE(where, std::string::npos) << all;
        EXPECT_EQ(all.compare(where + head.size(), next.size(), next), 0) << all;
    }
    char line[40];
    std::snprintf(line, sizeof line, "context 0x%08lx ", static_cast<unsigned long>(context));
    EXPECT_NE(all.find(line), std::string::npos) << all;

    // Each file dump appends; no process class at all is said plainly.
    std::remove("processes.txt");
    dumpProcessesToFile();
    dumpProcessesToFile();
    FILE* f = std::fopen("processes.txt", "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c != '\r') text += static_cast<char>(c);
    std::fclose(f);
    std::remove("processes.txt");
    EXPECT_EQ(occurrences(text, "\nprocess " + hex(running) + "\n"), 2) << text;
    // The stack file: a string's text and a blank line head it; the depth limits the frames shown.
    oop header = oopOf(allocOld(sysOop(stringClassOopX), 5, flagsBytes, 0, 0));
    std::memcpy(objBody(hdr(header)), "hello", 5);
    std::remove("stack.txt");
    dumpStackWithString(1, 0, header);
    dumpStackWithMessage(-1, 0, "second:\n");
    f = std::fopen("stack.txt", "rb");
    ASSERT_NE(f, nullptr);
    std::string stack;
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c != '\r') stack += static_cast<char>(c);
    std::fclose(f);
    std::remove("stack.txt");
    std::string first = "hello\n\n\nprocess " + hex(running) + "\nframe " + hex(fpT).substr(0, 2);
    EXPECT_EQ(stack.compare(0, first.size(), first), 0) << stack;
    size_t second = stack.find("\n\n\nsecond:\n");
    ASSERT_NE(second, std::string::npos) << stack;
    EXPECT_EQ(occurrences(stack.substr(0, second), "frame "), 1) << stack;
    EXPECT_EQ(occurrences(stack.substr(second), "frame "), 3) << stack;
    EXPECT_EQ(stack.substr(stack.size() - 3), "\n\n\n");
    objBody(hdr(processClass))[3] = nilOop();
    EXPECT_EQ(captured(dumpAllProcesses), "Could not find any processes!\n");
}

}  // namespace
