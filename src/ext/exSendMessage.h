// Sending Smalltalk messages from C code on the engine thread, and ending a primitive from C.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Fields of a message request, counted from 0: the selector and the argument Array come first;
// the others lie at the request class's superclass's named-field count plus these offsets.
constexpr uint32_t requestSelectorX = 0, requestArgumentsX = 1;
enum RequestField : uint32_t {
    requestReceiverX = 0,       // the receiver
    requestNativeStateX = 1,    // the native state record while the request runs, nil afterwards
    requestHolderX = 2,         // the value of the caller's result holder, in and out
    requestSenderX = 3,         // the context active when the request was made (or a borrowed process's, in an Array)
    requestSavedCallOutX = 5,   // the caller's running C call's result object
    requestPriorityX = 8,       // the active priority before the request
    requestAnswerX = 9,         // the answer
    requestDefaultX = 10,       // the default answer; true when the image stored an answer
    requestFieldCount = 11,
};
// Bytes of the native state record (a ByteArray of six words).
constexpr uint32_t nativeStateBytes = 24;

// The registry slots of the request class and of the dispatch selector (-1 until primitive 380),
// and the named-field count of the request class's superclass, where the fields above start.
extern int32_t requestClassSlot, dispatchSelectorSlot;
extern uint32_t requestFieldBase;

// Sends selector with the argument Array to receiver and answers the result. resultHolder, when
// given, points at an oop handed to the image and updated from it; defaultAnswer (0: none) is
// answered when the send cannot be made. Answers 0 off the engine thread.
oop sendMessage(oop receiver, oop selector, oop arguments, oop* resultHolder, oop defaultAnswer);
// The same with the arguments given one by one; 0 when their Array cannot be made.
oop sendMessage0(oop receiver, oop selector, oop* resultHolder, oop defaultAnswer);
oop sendMessage1(oop receiver, oop selector, oop argument, oop* resultHolder, oop defaultAnswer);
oop sendMessage2(oop receiver, oop selector, oop a1, oop a2, oop* resultHolder, oop defaultAnswer);
oop sendMessage3(oop receiver, oop selector, oop a1, oop a2, oop a3, oop* resultHolder, oop defaultAnswer);
// The selector named by a C string (sent as a new byte string), count arguments from a C array;
// 0 for a null name, a negative count, missing arguments or no room.
oop sendSelectorNamed(oop receiver, const char* selectorName, const oop* arguments, int32_t count, oop* resultHolder,
                      oop defaultAnswer);
oop sendSelectorNamed0(oop receiver, const char* selectorName, oop* resultHolder, oop defaultAnswer);
oop sendSelectorNamed1(oop receiver, const char* selectorName, oop a1, oop* resultHolder, oop defaultAnswer);
oop sendSelectorNamed2(oop receiver, const char* selectorName, oop a1, oop a2, oop* resultHolder, oop defaultAnswer);
oop sendSelectorNamed3(oop receiver, const char* selectorName, oop a1, oop a2, oop a3, oop* resultHolder,
                       oop defaultAnswer);

// The same ten routines under the names offered to C code outside the engine; each forwards unchanged.
extern "C" {
oop qrSendMessage(oop receiver, oop selector, oop arguments, oop* resultHolder, oop defaultAnswer);
oop qrSendMessage0(oop receiver, oop selector, oop* resultHolder, oop defaultAnswer);
oop qrSendMessage1(oop receiver, oop selector, oop argument, oop* resultHolder, oop defaultAnswer);
oop qrSendMessage2(oop receiver, oop selector, oop a1, oop a2, oop* resultHolder, oop defaultAnswer);
oop qrSendMessage3(oop receiver, oop selector, oop a1, oop a2, oop a3, oop* resultHolder, oop defaultAnswer);
oop qrSendSelectorNamed(oop receiver, const char* selectorName, const oop* arguments, int32_t count,
                        oop* resultHolder, oop defaultAnswer);
oop qrSendSelectorNamed0(oop receiver, const char* selectorName, oop* resultHolder, oop defaultAnswer);
oop qrSendSelectorNamed1(oop receiver, const char* selectorName, oop a1, oop* resultHolder, oop defaultAnswer);
oop qrSendSelectorNamed2(oop receiver, const char* selectorName, oop a1, oop a2, oop* resultHolder,
                         oop defaultAnswer);
oop qrSendSelectorNamed3(oop receiver, const char* selectorName, oop a1, oop a2, oop a3, oop* resultHolder,
                         oop defaultAnswer);
}

// Ends the running primitive from C with value (nil for 0) as its result, or fails it (code 0)
// when value is 0; control continues in translated code.
[[noreturn]] void primReturnFromC(oop value);

// 380 (receiver the request class, argument the dispatch selector) and 381 (receiver a request),
// as the primitive table calls them.
extern "C" {
uint32_t primRegisterRequestClass(oop receiver, oop selector);
uint32_t primFinishRequest(oop receiver);
}

// Checks the chain of running requests (each inside the one before on the native stack); a text
// naming the first fault, or 0.
const char* verifySendMessage();
