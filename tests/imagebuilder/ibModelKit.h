// ibModelKit.h: a minimal class library defined straight through the model, for the builder's tests.
#pragma once

#include <string>
#include <vector>

#include "imagebuilder/ibModel.h"

// Defines one class (answers it; fails the test on an error).
IbOop kitClass(const std::string& name, const std::string& super, std::vector<std::string> vars,
               IbClassKind kind = IbClassKind::pointers);
// Resets the model and defines every class the finished graph needs (but skip), plus special selectors.
void kitDefineKernel(const char* skip = nullptr);
// A method of cls with a ByteArray header (frame flag set unless frameless) and raw bytecodes.
IbOop kitMethod(const std::string& cls, const std::string& selector, std::vector<uint8_t> bytecodes,
                bool withFrame = true, bool install = true);
// Finishes the graph with a start method of UndefinedObject; answers the error text ("" on success).
std::string kitFinish(int priority = 4, int priorities = 8);
