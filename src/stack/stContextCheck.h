// Shape checks of contexts before they are resumed: a process's saved context, a sender, the first process's context.
#pragma once
#include "mman/mmObject.h"

// Largest stack pointer a context may hold: a frame of more words cannot be translated.
constexpr int32_t maxContextStackp = 255;

// True for an object shaped as a context: six slots of a context class (or a hybrid context's
// tagged class word), a stack pointer and stack of the right kinds; the method is not looked at.
bool contextShaped(oop context);
// True for an object that can be resumed as a context: six slots of a context class (or a hybrid
// context's tagged class word), a method that decodes, a stack pointer and stack of the right kinds.
bool contextResumable(oop context);
// The first process's context from the image, checked further: its pc lies inside its method and
// its stack pointer inside its stack. Answers a fault text or nullptr.
const char* imageContextProblem(oop context);
