// The translation-time check of a method's bytecodes and header, and the stand-in for a method that fails it.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "tran/tTranslate.h"

// Words a frame may need at most: arguments, temporaries, the deepest stack and the context slot.
constexpr uint32_t tVerifyMaxFrameWords = 255;

// Checks info's bytecodes against its header, literals and receiver: answers 0 when the method
// is safe to translate, else the 1-based index of the first bytecode that is not (the bytecode
// count + 1 when the method runs off its end). Records in info the sends whose receiver it could
// not prove, and marks info checked when it answers 0.
uint32_t tCheckBytecodes(MethodInfo* info);
// True when the send at offset of info's bytecodes must test its receiver's tag and class at the
// entry (as a kind-0 send): the check could not prove the receiver its kind takes for granted, or
// the method was not checked.
bool tSendTestsReceiver(const MethodInfo& info, uint32_t offset);
// Checked once per translation: answers 0 when the header cannot belong to selector (a block
// method looked up by a selector, or an argument count other than the selector's: the method is
// refused); otherwise 1, with info's bytecodes replaced by a stand-in that sends badBytecodeAt:
// with the faulty index and answers self when the method failed the check.
int tVerifyMethod(MethodInfo* info, oop selector);
// The number of arguments a byte Symbol takes; -1 when selector is not one.
int32_t tSelectorArity(oop selector);
// True for a pointer object whose first three fields can serve as superclass, methods and format.
bool tLooksLikeClass(oop x);
// The stand-in's bytecodes are the checker's own: answers a fault text or nullptr.
const char* verifyMethodChecker();
