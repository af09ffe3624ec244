// The store check's slow paths: translated code's entry, graying for the incremental marker, the fatal overflow.
#include "mman/mmStoreCheck.h"
#include "mman/mmSegList.h"
#include "ext/exError.h"
#include <cstdlib>

oop grayStack = 0;
int grayOverflow = 0;
uint32_t incMarkedBytesObjects = 0;
uint32_t incMarkedBytesTotal = 0;

// The fatal report of a remembering that could not be made; never returns.
void rememberedTableOverflow(const char* file, int line) {
    reportError(nullptr, rtOverflowFatalFlags, file, line);
    std::_Exit(static_cast<int>(rtOverflowFatalFlags));
}

// Pushes a pointer object on the gray stack, creating the stack on first use; overflow sets the flag.
static void pushGray(ObjectHeader* h) {
    if (!grayStack) grayStack = newObjectList();
    if (!grayStack || !appendToObjectList(&grayStack, oopOf(h))) grayOverflow = 1;
}

// Pointer objects are pushed gray; others are counted, their unmarked OldSpace class grayed first.
void incMarkObject(ObjectHeader* h) {
    if (hasPtrs(h)) {
        pushGray(h);
        h->flags |= isMarkedBit;
        return;
    }
    incMarkedBytesObjects++;
    incMarkedBytesTotal += objDataSize(h) + (sizeField(h) == sizeCodeExtended ? 4 : 0);
    oop c = h->cls;
    if (isObjectRef(c) && c != 0 && isOldSpaceHeader(c) && !(hdr(c)->flags & isMarkedBit)) incMarkObject(hdr(c));
    h->flags |= isMarkedBit;
}

// Translated code has already tested that the target is old and the value an object.
void storeCheck(ObjectHeader* target, oop value) {
    checkStoreAt(target, value, __FILE__, __LINE__);
}
