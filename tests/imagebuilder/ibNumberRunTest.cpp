// ibNumberRunTest.cpp: the kernel's integers answer as Smalltalk-80 does, checked against exact answers computed in Python.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/runProgram.h"

namespace {

// The text of a file, or empty when it cannot be read.
std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of the program that checks case index, to show what went wrong.
std::string caseLine(const std::string& program, unsigned index) {
    std::string key = "check: " + std::to_string(index) + " value:";
    size_t at = program.find(key);
    if (at == std::string::npos) return "(case " + std::to_string(index) + " not found)";
    size_t end = program.find('\n', at);
    return program.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every generated expression answers its exact value, normalised (the answer's class is checked too).
TEST(NumberRun, SeededExpressionsAnswerAsSmalltalk80) {
    std::string program = readText(IB_NUMBER_PROGRAM);
    size_t at = program.find("Cases: ");
    ASSERT_NE(at, std::string::npos) << "no generated program at " << IB_NUMBER_PROGRAM;
    unsigned cases = static_cast<unsigned>(std::stoul(program.substr(at + 7)));
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runProgram(program, "NumberCheck", "run", &status, &output));
    if (status == cases) return;
    const char* what[] = {"", "wrong answer", "primitive failed", "error", "message not understood"};
    unsigned kind = status / 100000;
    ADD_FAILURE() << (kind >= 1 && kind <= 4 ? what[kind] : "status") << " " << status << ": "
                  << caseLine(program, status % 100000) << "\n" << output;
}

const char* const kDivisionSource = R"ST(Object subclass: #Divisions
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Divisions class methodsFor: 'dividing by zero'!
smallFloored ^5 // 0!
smallModulo ^-5 \\ 0!
smallQuo ^5 quo: 0!
smallRem ^5 rem: 0!
smallExact ^6 / 0!
largeFloored ^(2 raisedTo: 40) negated // 0!
largeModulo ^(2 raisedTo: 40) \\ 0!
largeQuo ^(2 raisedTo: 40) quo: 0!
largeRem ^(2 raisedTo: 40) negated rem: 0!
largeExact ^(2 raisedTo: 40) / 0!
double ^1.5d / 0!
bitAndOfNonInteger ^5 bitAnd: 1.5d!
gcdWithZero ^12 gcd: 0! !
)ST";

// Division by zero ends the program with the kernel's error status instead of answering.
TEST(NumberRun, DivisionByZeroIsAnError) {
    expectPrograms(kDivisionSource, "Divisions",
                   {{"smallFloored", 255}, {"smallModulo", 255}, {"smallQuo", 255}, {"smallRem", 255},
                    {"smallExact", 255}, {"largeFloored", 255}, {"largeModulo", 255}, {"largeQuo", 255},
                    {"largeRem", 255}, {"largeExact", 255}, {"double", 255}, {"bitAndOfNonInteger", 255},
                    {"gcdWithZero", 12}});
}

}  // namespace
