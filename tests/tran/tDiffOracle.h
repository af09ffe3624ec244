// Differential tester: an evaluator over the builder's parse trees that answers what a generated method must answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One class of a generated program: its name, its superclass (a generated class or Object)
// and its own instance variables.
struct DiffClass {
    std::string name;
    std::string superName;
    std::vector<std::string> instVars;
};

// One method of a generated program, as source text, for a class (generated, or the kernel's
// Integer or UndefinedObject for extensions), instance or class side.
struct DiffMethod {
    std::string className;
    bool classSide = false;
    std::string source;
};

// A generated program: its classes and methods.
struct DiffProgram {
    std::vector<DiffClass> classes;
    std::vector<DiffMethod> methods;
};

// What the evaluator found for one method: its integer answer, or why it refused the method
// (a division by zero, an index out of range, a value beyond the modest range, a return to a
// finished method, a message not understood, too many steps...).
struct DiffAnswer {
    bool answered = false;
    int64_t value = 0;
    std::string refusal;
    std::string where;  // the method that was running then
};

struct DiffOracleState;

// The evaluator of one program: the parsed methods and the class table.
struct DiffOracle {
    std::unique_ptr<DiffOracleState> state;
    DiffOracle();
    ~DiffOracle();
};

// Parses every method of the program; false with a message naming the first that fails.
bool diffOracleLoad(DiffOracle& oracle, const DiffProgram& program, std::string* error);

// Evaluates `className class>>selector` (a unary class-side method) from fresh objects.
DiffAnswer diffOracleRun(DiffOracle& oracle, const std::string& className, const std::string& selector);

// Largest magnitude an integer may reach in a generated method (beyond it the method is refused).
constexpr int64_t diffIntegerBound = int64_t(1) << 62;
