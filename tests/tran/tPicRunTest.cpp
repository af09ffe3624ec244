// Polymorphic send sites end to end: closed and open nPICs, doesNotUnderstand: cases and super sends.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

constexpr int kClasses = 19;           // P0..P18; the twentieth receiver class is SmallInteger
constexpr int64_t kModulus = 1000003;

// The value tag answers for receiver class i (SmallInteger is class 19).
int64_t tagOf(int i) { return 7 * i + 3; }

// PBase < PMid < P0..P18, each with its own tag; PMid>>up mixes a super send with a polymorphic
// self send; P3 and P5 do not understand extra and P5 has a doesNotUnderstand: of its own.
std::string picSource() {
    std::string s = "Object subclass: #PBase\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'T'!\n";
    s += "PBase subclass: #PMid\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'T'!\n";
    for (int i = 0; i < kClasses; i++)
        s += "PMid subclass: #P" + std::to_string(i) + "\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'T'!\n";
    s += "!PBase methodsFor: 't'!\ntag\n\t^1!\ndoesNotUnderstand: aMessage\n\t^777! !\n";
    s += "!PMid methodsFor: 't'!\nup\n\t^super tag * 100000 + (self tag * 10)! !\n";
    for (int i = 0; i < kClasses; i++) {
        s += "!P" + std::to_string(i) + " methodsFor: 't'!\ntag\n\t^" + std::to_string(tagOf(i)) + "!\n";
        if (i != 3 && i != 5) s += "extra\n\t^" + std::to_string(i) + "!\n";
        if (i == 5) s += "doesNotUnderstand: aMessage\n\t^555!\n";
        s += " !\n";
    }
    s += "!SmallInteger methodsFor: 't'!\ntag\n\t^" + std::to_string(tagOf(kClasses)) + "!\nextra\n\t^19! !\n";
    s += "!PBase class methodsFor: 't'!\n";
    s += "all\n\t| a |\n\ta := Array new: 20.\n";
    for (int i = 0; i < kClasses; i++) s += "\ta at: " + std::to_string(i + 1) + " put: P" + std::to_string(i) + " new.\n";
    s += "\ta at: 20 put: 42.\n\t^a!\n";
    s += "send: o\n\t^o tag!\n";
    s += "extraOf: o\n\t^o extra!\n";
    s += "sum: n rounds: r from: a into: start\n\t| s |\n\ts := start.\n";
    s += "\t1 to: r do: [:k | 1 to: n do: [:i | s := (s * 7 + (self send: (a at: i))) \\\\ 1000003]].\n\t^s!\n";
    s += "inTurn\n\t| a s |\n\ta := self all.\n\ts := 0.\n";
    s += "\t#(2 5 8 9 20) do: [:n | s := self sum: n rounds: 400 from: a into: s].\n\t^s!\n";
    s += "twenty\n\t^self sum: 20 rounds: 500 from: self all into: 0!\n";
    s += "mixedDnu\n\t| a s |\n\ta := self all.\n\ts := 0.\n";
    s += "\t1 to: 300 do: [:k | 1 to: 7 do: [:i | s := (s * 7 + (self extraOf: (a at: i))) \\\\ 1000003]].\n\t^s!\n";
    s += "dnuFirst\n\t| a s |\n\ta := self all.\n\ts := 0.\n";
    s += "\t1 to: 200 do: [:k | #(4 6 1 2 20) do: [:i | s := (s * 7 + (self extraOf: (a at: i))) \\\\ 1000003]].\n\t^s!\n";
    s += "supers\n\t| a s |\n\ta := self all.\n\ts := 0.\n";
    s += "\t1 to: 200 do: [:k | 1 to: 19 do: [:i | s := (s * 7 + (a at: i) up) \\\\ 1000003]].\n\t^s! !\n";
    return s;
}

// The checksum of r rounds over the first n receivers, continuing from start.
int64_t sumOf(int n, int r, int64_t start) {
    int64_t s = start;
    for (int k = 0; k < r; k++)
        for (int i = 0; i < n; i++) s = (s * 7 + tagOf(i)) % kModulus;
    return s;
}

// What extra answers for receiver i: its index, 777 from PBase, 555 from P5's own method.
int64_t extraOf(int i) { return i == 3 ? 777 : i == 5 ? 555 : i; }

}  // namespace

// One site meets 2, 5, 8, 9 and 20 receiver classes (the last one immediate) in turn, round
// robin; not-understood selectors at polymorphic sites; super sends beside polymorphic ones.
TEST(PicRun, PolymorphicSitesAnswerTheRightMethod) {
    int64_t inTurn = 0;
    for (int n : {2, 5, 8, 9, 20}) inTurn = sumOf(n, 400, inTurn);
    int64_t mixed = 0;
    for (int k = 0; k < 300; k++)
        for (int i = 0; i < 7; i++) mixed = (mixed * 7 + extraOf(i)) % kModulus;
    int64_t first = 0;
    for (int k = 0; k < 200; k++)
        for (int i : {4, 6, 1, 2, 20}) first = (first * 7 + extraOf(i - 1)) % kModulus;
    int64_t supers = 0;
    for (int k = 0; k < 200; k++)
        for (int i = 0; i < kClasses; i++) supers = (supers * 7 + 100000 + tagOf(i) * 10) % kModulus;
    expectPrograms(picSource(), "PBase",
                   {{"inTurn", inTurn}, {"twenty", sumOf(20, 500, 0)}, {"mixedDnu", mixed}, {"dnuFirst", first},
                    {"supers", supers}});
}
