/* A user-primitive module written in C against the object interfaces only, linked into a console engine of its own (qrntoec_up.exe) for the tests. */
#include <windows.h>

#include "prim/prUserPrim.h"

/* Sending a message from C (the engine's entry for code outside it). */
oop qrSendMessage1(oop receiver, oop selector, oop argument, oop* resultHolder, oop defaultAnswer);
/* The engine's registrars of the other call forms, and the failure of a primitive that answers. */
void registerDirectPrimitive(uint32_t number, const void* function, uint32_t argumentCount);
void registerAltGluePrimitive(uint32_t number, const void* function, uint32_t argumentCount);
void registerVariadicPrimitive8(uint32_t number, const void* function);
uint32_t primitiveFailed(oop code, uint32_t argumentCount);

/* Three oops the validity rule refuses: tag 10, below new space, and 0. */
static oop invalidOop(int32_t which) {
    switch (which) {
    case 1: return 2;
    case 2: return 4;
    default: return 0;
    }
}

/* ---- the error handler: records the last code it saw ---- */
static int32_t handlerCode;
static void recordCode(int32_t code) { handlerCode = code; }

/* ---- the up family, one call per case (primitive 10000: case, a, b) ---- */
static oop upCase(oop receiver, int32_t n, oop a, oop b) {
    switch (n) {
    case 1: return upIntToOop(upOopToBool(a));
    case 2: return upIntToOop(upOopToInt(a));
    case 3: return upIntToOop(upOopToChar(a));
    case 4: return upFloatToOop(upOopToFloat(a) * 2.0f);
    case 5: return upDoubleToOop(upOopToDouble(a) * 2.0);
    case 6: return upBoolToOop(upOopToInt(a));
    case 7: return upIntToOop(upOopToInt(a) + upOopToInt(b));
    case 8: return upIntToOop(upOopToChar(upCharToOop((char)upOopToInt(a))));
    case 9: return upFloatToOopAlt((float)upOopToInt(a));
    case 10: return upDoubleToOopAlt((double)upOopToInt(a) / 4.0);
    case 11: return upNewString((char)upOopToInt(a), upOopToInt(b));
    case 12: return upNewByteArray((unsigned char)upOopToInt(a), upOopToInt(b));
    case 13: return upNewArray(a, upOopToInt(b));
    case 14: return upInstantiate(a);
    case 15: return upInstantiateIndexed(a, upOopToInt(b));
    case 16: return upIntToOop(upClassKind(a));
    case 17: return upIntToOopAlt(upOopToInt(a));
    case 31: return upIntToOop(upNamedSize(a));
    case 32: return upIntToOop(upIndexedSize(a));
    case 33: return upAt(a, upOopToInt(b));
    case 34: return upInstVarAt(a, upOopToInt(b));
    case 35: return upIntToOop(upByteAt(a, upOopToInt(b)));
    case 36: return upIntToOop(upIntAt(a, upOopToInt(b)));
    case 37: return upFloatToOop(upFloatAt(a, upOopToInt(b)));
    case 38: return upDoubleToOop(upDoubleAt(a, upOopToInt(b)));
    case 41: return upIntToOop(upIsImmediate(a));
    case 42: return upIntToOop(upIsCharacter(a));
    case 43: return upIntToOop(upIsSmallInteger(a));
    case 44: return upIntToOop(upIsString(a));
    case 45: return upIntToOop(upIsByteArray(a));
    case 46: return upIntToOop(upIsIntArray(a));
    case 47: return upIntToOop(upIsFloatArray(a));
    case 48: return upIntToOop(upIsBoolean(a));
    case 49: return upIntToOop(upIsFloat(a));
    case 50: return upIntToOop(upIsDouble(a));
    case 51: return upIntToOop(upIsBytes(a));
    case 52: return upIntToOop(upIsKindOf(a, b));
    case 53: return upClassOf(a);
    case 61: return upIntToOop(upMustBeBytes(a));
    case 62: return upIntToOop(upMustBeCharacter(a));
    case 63: return upIntToOop(upMustBeSmallInteger(a));
    case 64: return upIntToOop(upMustBeString(a));
    case 65: return upIntToOop(upMustBeByteArray(a));
    case 66: return upIntToOop(upMustBeIntArray(a));
    case 67: return upIntToOop(upMustBeFloatArray(a));
    case 68: return upIntToOop(upMustBeBoolean(a));
    case 69: return upIntToOop(upMustBeFloat(a));
    /* case a run with an invalid oop (kind b) as its first operand, 1 as its second */
    case 70: return upCase(receiver, upOopToInt(a), invalidOop(upOopToInt(b)), upIntToOop(1));
    /* case a run with the error handler installed; 81 answers (and clears) what it saw */
    case 80:
        handlerCode = 0;
        upSetErrorHandler(recordCode);
        return upCase(receiver, upOopToInt(a), b, upIntToOop(5));
    case 81: {
        int32_t seen = handlerCode;
        handlerCode = 0;
        upSetErrorHandler(0);
        return upIntToOop(seen);
    }
    case 90: return upIntToOop(upAllocSysOop());
    case 91: return upSysOopAtPut(upOopToInt(a), b);
    case 92: return upSysOopAt(upOopToInt(a));
    case 93: return upIntToOop(upSignalSemaphore(a));
    case 94: upFail(upOopToInt(a));
    case 95: upFailAlt(upOopToInt(a));
    case 96: return upReturnReceiver();
    case 97: upReturn(a);
    case 98: upReturnNil();
    case 99: upReturnTrue();
    case 100: return upNil();
    case 101: upFail(0x40000000);
    case 102:
        upReturnReceiver();
        return upReturnReceiver();
    default: return 0;
    }
}

static oop primUpCase(oop receiver, oop n, oop a, oop b) { return upCase(receiver, upOopToInt(n), a, b); }

/* ---- copies (primitive 10001: kind, object, maximum, start) answer an Array of what was copied ---- */
static oop primCopyOut(oop receiver, oop kind, oop object, oop maximum, oop start) {
    unsigned char bytes[64];
    int32_t ints[64];
    float floats[64];
    int32_t max = upOopToInt(maximum), first = upOopToInt(start), count = 0, i;
    oop result;
    if (max > 64) max = 64;
    switch (upOopToInt(kind)) {
    case 1: count = upCopyStringOut(object, bytes, max, first); break;
    case 2: count = upCopyBytesOut(object, bytes, max, first); break;
    case 3: count = upCopyIntArrayOut(object, ints, max, first); break;
    case 4: count = upCopyFloatArrayOut(object, floats, max, first); break;
    default: return 0;
    }
    result = upNewArray(upNil(), count);
    for (i = 0; i < count; i++) {
        switch (upOopToInt(kind)) {
        case 1:
        case 2: upAtPut(result, i + 1, upIntToOop(bytes[i])); break;
        case 3: upAtPut(result, i + 1, upIntToOop(ints[i])); break;
        case 4: upAtPut(result, i + 1, upFloatToOop(floats[i])); break;
        }
    }
    return result;
}

/* ---- copies in (primitive 10002: kind, object, source Array of SmallIntegers, start) answer the count;
   kind 5 copies each value + 2^29 - 1 as ints, so a 1 in the source is out of range ---- */
static oop primCopyIn(oop receiver, oop kind, oop object, oop source, oop start) {
    int32_t values[64];
    unsigned char bytes[64];
    float floats[64];
    int32_t n = upCopyIntArrayOut(source, values, 64, 1), first = upOopToInt(start), i;
    for (i = 0; i < n; i++) {
        bytes[i] = (unsigned char)values[i];
        floats[i] = (float)values[i] / 2.0f;
    }
    switch (upOopToInt(kind)) {
    case 1: return upIntToOop(upCopyStringIn(object, bytes, n, first));
    case 2: return upIntToOop(upCopyBytesIn(object, bytes, n, first));
    case 3: return upIntToOop(upCopyIntArrayIn(object, values, n, first));
    case 4: return upIntToOop(upCopyFloatArrayIn(object, floats, n, first));
    case 5:
        for (i = 0; i < n; i++) values[i] += 0x1FFFFFFF;
        return upIntToOop(upCopyIntArrayIn(object, values, n, first));
    default: return 0;
    }
}

/* ---- stores (primitive 10003: kind, object, index, value) answer what the store answers ---- */
static oop primPut(oop receiver, oop kind, oop object, oop index, oop value) {
    int32_t i = upOopToInt(index);
    switch (upOopToInt(kind)) {
    case 1: return upAtPut(object, i, value);
    case 2: return upInstVarAtPut(object, i, value);
    case 3: return upByteAtPut(object, i, (unsigned char)upOopToInt(value));
    case 4: return upIntAtPut(object, i, upOopToInt(value));
    case 5: return upFloatAtPut(object, i, upOopToFloat(value));
    case 6: return upIntAtPut(object, i, upOopToInt(value) + 0x1FFFFFFF);
    case 7: return upAtPut(object, i, invalidOop(upOopToInt(value)));
    default: return 0;
    }
}

/* ---- the oe family (primitive 10004: case, a, b) answers {result or nil. oeLastError}; each call
   is a statement of its own, so its out value is read after it was stored ---- */
static oop oeAnswer(oop result) {
    oop pair = oeNewArray(oeNil(), 2);
    if (!pair) return 0;
    oeAtPut(pair, 1, result ? result : oeNil());
    oeAtPut(pair, 2, oeIntToOop((int32_t)oeLastError()));
    return pair;
}

static oop oeInt(oop status, int32_t value) { return status ? oeIntToOop(value) : 0; }

static oop primOeCase(oop receiver, oop nOop, oop a, oop b) {
    int32_t n = 0, v = 0, ai = 0, bi = 0, count = 0;
    oop s;
    int flag = 0;
    char c = 0;
    unsigned char byte = 0;
    float f = 0;
    double d = 0;
    int32_t ints[8];
    /* read only what is a SmallInteger, so that the set-up leaves oeErrorCode alone */
    if (oeIsSmallInteger(nOop)) oeOopToInt(nOop, &n);
    if (oeIsSmallInteger(a)) oeOopToInt(a, &ai);
    if (oeIsSmallInteger(b)) oeOopToInt(b, &bi);
    switch (n) {
    case 1: s = oeOopToBool(a, &flag); return oeAnswer(oeInt(s, flag));
    case 2: s = oeOopToInt(a, &v); return oeAnswer(oeInt(s, v));
    case 3: s = oeOopToChar(a, &c); return oeAnswer(oeInt(s, (unsigned char)c));
    case 4: return oeAnswer(oeIntToOop(ai + bi));
    case 5: return oeAnswer(oeBoolToOop(ai));
    case 6: return oeAnswer(oeNewString((char)ai, bi));
    case 7: return oeAnswer(oeNewArray(a, bi));
    case 8: return oeAnswer(oeAt(a, bi));
    case 9: return oeAnswer(oeIntAtPut(a, 1, bi + 0x1FFFFFFF));
    case 10: return oeAnswer(oeIntToOop(oeIsValidOop(invalidOop(ai))));
    case 11: return oeAnswer(oeClassOf(invalidOop(ai)));
    case 12: return oeAnswer(oeSysOopAt(ai));
    case 13: return oeAnswer(oeInstantiate(a));
    case 14: return oeAnswer(oeIntToOop(oeIsString(invalidOop(ai))));
    case 15: return oeAnswer(oeIntToOop(oeBodyAddress(a) != 0));
    case 16: s = oeCopyIntArrayOut(a, ints, 8, bi, &count); return oeAnswer(oeInt(s, count));
    case 17: s = oeOopToFloat(a, &f); return oeAnswer(oeInt(s, (int32_t)(f * 4)));
    case 18: s = oeOopToDouble(a, &d); return oeAnswer(oeInt(s, (int32_t)(d * 4)));
    case 19: s = oeByteAt(a, bi, &byte); return oeAnswer(oeInt(s, byte));
    case 20: s = oeIndexedSize(a, &v); return oeAnswer(oeInt(s, v));
    case 21: return oeAnswer(oeIntToOop(oeIsKindOf(a, b)));
    case 22: return oeAnswer(oeAtPut(a, bi, invalidOop(1)));
    case 23: s = oeIntAt(a, bi, &v); return oeAnswer(oeInt(s, v));
    case 24: return oeAnswer(oeSysOopAtPut(ai, invalidOop(1)));
    case 25: return oeAnswer(oeIntToOop(oeIsIntArray(a)));
    case 26: return oeAnswer(oeNewArray(invalidOop(ai), 3));
    case 27: return oeAnswer(oeInstantiateIndexed(a, bi));
    case 28: return oeAnswer(oeFloatAtPut(a, bi, 2.5f));
    case 29: return oeAnswer(oeIntToOop(oeClassKind(invalidOop(ai))));
    case 30: return oeAnswer(oeIntToOop(oeAllocSysOop()));
    case 31: return oeAnswer(oeSmallIntegerClass() == oeClassOf(oeIntToOop(1)) && oePointClass() == b ? oeTrue() : oeFalse());
    default: return 0;
    }
}

/* ---- argument passing: each answers {receiver. arguments...}, or 0 (a failure) when its last argument is nil ---- */
static oop collect(oop receiver, const oop* args, int32_t n) {
    oop result;
    int32_t i;
    if (n > 0 && args[n - 1] == upNil()) return 0;
    result = upNewArray(upNil(), n + 1);
    upAtPut(result, 1, receiver);
    for (i = 0; i < n; i++) upAtPut(result, i + 2, args[i]);
    return result;
}

static oop primArgs0(oop r) { return collect(r, 0, 0); }
static oop primArgs1(oop r, oop a1) { oop a[] = {a1}; return collect(r, a, 1); }
static oop primArgs2(oop r, oop a1, oop a2) { oop a[] = {a1, a2}; return collect(r, a, 2); }
static oop primArgs3(oop r, oop a1, oop a2, oop a3) { oop a[] = {a1, a2, a3}; return collect(r, a, 3); }
static oop primArgs4(oop r, oop a1, oop a2, oop a3, oop a4) { oop a[] = {a1, a2, a3, a4}; return collect(r, a, 4); }
static oop primArgs15(oop r, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6, oop a7, oop a8, oop a9, oop a10,
                      oop a11, oop a12, oop a13, oop a14, oop a15) {
    oop a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
    return collect(r, a, 15);
}

/* ---- registration from a running primitive: a bit per answer of upRegisterUserPrimitive ---- */
static oop primRegisterEdges(oop receiver) {
    int32_t bits = 0;
    bits |= upRegisterUserPrimitive(9999, (const void*)primArgs0, 0) << 0;
    bits |= upRegisterUserPrimitive(65536, (const void*)primArgs0, 0) << 1;
    bits |= upRegisterUserPrimitive(10030, (const void*)primArgs15, 16) << 2;
    bits |= upRegisterUserPrimitive(10030, 0, 0) << 3;
    bits |= oeRegisterUserPrimitive(10030, (const void*)primArgs15, 15) << 4;
    bits |= upRegisterUserPrimitive(10031, (const void*)primArgs1, -1) << 5;
    return upIntToOop(bits);
}

/* ---- objects held by C across scavenges: only the registry index is kept ---- */
static int32_t heldSlot = -1;

/* Makes an Array of three 7s and a String, keeps them in a registry slot (a pair), answers the slot. */
static oop primHold(oop receiver) {
    oop pair = upNewArray(upNil(), 2);
    upAtPut(pair, 1, upNewArray(upIntToOop(7), 3));
    upAtPut(pair, 2, upNewString('q', 5));
    heldSlot = upAllocSysOop();
    upSysOopAtPut(heldSlot, pair);
    return upIntToOop(heldSlot);
}

/* Finds the pair again through its slot and answers it after checking it is whole. */
static oop primFetch(oop receiver) {
    oop pair = upSysOopAt(heldSlot), array = upAt(pair, 1), string = upAt(pair, 2);
    char text[8];
    int32_t n = upCopyStringOut(string, text, 8, 1);
    if (!upIsIntArray(array) || upIndexedSize(array) != 3 || upIntAt(array, 3) != 7) return 0;
    if (n != 5 || text[0] != 'q' || text[4] != 'q') return 0;
    return pair;
}

/* Answers a copy of an Array with another size: grown with nil or shrunk from the end. */
static oop primResize(oop receiver, oop array, oop size) {
    int32_t n = upOopToInt(size), old = upIndexedSize(array), i;
    oop copy = upNewArray(upNil(), n);
    for (i = 1; i <= n && i <= old; i++) upAtPut(copy, i, upAt(array, i));
    return copy;
}

/* ---- an instance of a class found by name: C sends selector (classNamed:) to the receiver with a
   String it made, then instantiates the answer and sets its first field to 5. After the send only
   its answer is used: the objects C held before it may have moved. ---- */
static oop primInstanceOfNamed(oop receiver, oop name, oop selector) {
    char text[32];
    int32_t n = upCopyStringOut(name, text, sizeof text, 1);
    oop string = upNewString(' ', n), cls, instance;
    upCopyStringIn(string, text, n, 1);
    cls = qrSendMessage1(receiver, selector, string, 0, upNil());
    instance = upInstantiate(cls);
    upInstVarAtPut(instance, 1, upIntToOop(5));
    return instance;
}

/* ---- the user signal: a thread raises it, the handler runs on the engine thread ---- */
static DWORD engineThread, handlerThread;
static volatile LONG handlerCalls;
static int32_t signalSlot = -1;
static int useOeSignal;

static void onUserSignal(void) {
    handlerThread = GetCurrentThreadId();
    InterlockedIncrement(&handlerCalls);
    oeSignalSemaphore(oeSysOopAt(signalSlot));
}

static DWORD WINAPI signalLater(LPVOID unused) {
    Sleep(30);
    if (useOeSignal) oeSignalUser();
    else upSignalUser();
    return 0;
}

/* Keeps the Semaphore, installs the handler and starts the thread that signals (oe form when asked). */
static oop primArmUserSignal(oop receiver, oop semaphore, oop oeForm) {
    HANDLE thread;
    if (signalSlot < 0) signalSlot = upAllocSysOop();
    upSysOopAtPut(signalSlot, semaphore);
    engineThread = GetCurrentThreadId();
    useOeSignal = upOopToBool(oeForm);
    if (useOeSignal) oeSetUserSignalHandler(onUserSignal);
    else upSetUserSignalHandler(onUserSignal);
    thread = CreateThread(0, 0, signalLater, 0, 0, 0);
    if (!thread) return 0;
    CloseHandle(thread);
    return upIntToOop(handlerCalls);
}

/* Answers the handler's calls so far, negated when it ran on another thread than the engine's. */
static oop primUserSignalReport(oop receiver) {
    return upIntToOop(handlerThread == engineThread ? handlerCalls : -handlerCalls);
}

/* ---- the other call forms ---- */

/* Called straight from the method head with the method's entry registers (receiver in ebx, the
   last two arguments in esi and edi, the first one stacked above the sender's return address):
   answers a + b + c as a SmallInteger and returns to the sender itself, or returns to the method
   head with the SmallInteger -5 in edx when an operand is no SmallInteger or the sum does not fit. */
__attribute__((naked)) static void primDirectSum3(void) {
    __asm__(".intel_syntax noprefix\n"
        "        mov eax, dword ptr [esp+8]\n"
        "        mov ecx, eax\n"
        "        and ecx, esi\n"
        "        and ecx, edi\n"
        "        and ecx, 3\n"
        "        cmp ecx, 3\n"
        "        jne 1f\n"
        "        sar eax, 2\n"
        "        mov ecx, esi\n"
        "        sar ecx, 2\n"
        "        add eax, ecx\n"
        "        mov ecx, edi\n"
        "        sar ecx, 2\n"
        "        add eax, ecx\n"
        "        lea ecx, [eax+0x20000000]\n"
        "        cmp ecx, 0x3FFFFFFF\n"
        "        ja 1f\n"
        "        lea ebx, [eax*4+3]\n"
        "        pop eax\n"
        "        ret 8\n"
        "1:      mov edx, -17\n"
        "        ret\n"
        ".att_syntax\n");
}

/* A SmallInteger's value, or 0x40000000 (out of every SmallInteger's range) for anything else. */
static int32_t valueOrNone(oop x) { return upIsSmallInteger(x) ? (int32_t)x >> 2 : 0x40000000; }

/* Through the second glue table, whose failure resumes at the method's failure code at once:
   answers the sum of its SmallInteger arguments, or fails with -6 through primitiveFailed. */
static oop altSum(oop receiver, const int32_t* values, int32_t n) {
    int32_t i, sum = 0;
    for (i = 0; i < n; i++) {
        if (values[i] == 0x40000000) return primitiveFailed(upIntToOop(-6), (uint32_t)n);
        sum += values[i];
    }
    if (sum < -0x20000000 || sum > 0x1FFFFFFF) return primitiveFailed(upIntToOop(-6), (uint32_t)n);
    return upIntToOop(sum);
}
static oop primAltSum2(oop r, oop a, oop b) {
    int32_t v[] = {valueOrNone(a), valueOrNone(b)};
    return altSum(r, v, 2);
}
static oop primAltSum4(oop r, oop a, oop b, oop c, oop d) {
    int32_t v[] = {valueOrNone(a), valueOrNone(b), valueOrNone(c), valueOrNone(d)};
    return altSum(r, v, 4);
}

/* The variadic form: the count arrives at run time; answers {receiver. count. the word at the
   stack top (the sender's return address) is non-zero}, or fails with -7 when asked to. */
static int failVariadic;
static oop primVariadic8(oop receiver, int32_t count, const oop* top) {
    oop result;
    if (failVariadic) {
        failVariadic = 0;
        upFail(-7);
    }
    result = upNewArray(upNil(), 3);
    upAtPut(result, 1, receiver);
    upAtPut(result, 2, upIntToOop(count));
    upAtPut(result, 3, upBoolToOop(top[0] != 0));
    return result;
}
/* Makes the next call of the variadic primitive fail. */
static oop primFailNextVariadic(oop receiver) {
    failVariadic = 1;
    return receiver;
}

/* The module's primitives, registered when the engine starts. */
void initUserModules(void) {
    upRegisterUserPrimitive(10000, (const void*)primUpCase, 3);
    upRegisterUserPrimitive(10001, (const void*)primCopyOut, 4);
    upRegisterUserPrimitive(10002, (const void*)primCopyIn, 4);
    upRegisterUserPrimitive(10003, (const void*)primPut, 4);
    upRegisterUserPrimitive(10004, (const void*)primOeCase, 3);
    upRegisterUserPrimitive(10010, (const void*)primArgs0, 0);
    upRegisterUserPrimitive(10011, (const void*)primArgs1, 1);
    upRegisterUserPrimitive(10012, (const void*)primArgs2, 2);
    upRegisterUserPrimitive(10013, (const void*)primArgs3, 3);
    upRegisterUserPrimitive(10014, (const void*)primArgs4, 4);
    upRegisterUserPrimitive(10015, (const void*)primArgs15, 15);
    upRegisterUserPrimitive(10020, (const void*)primRegisterEdges, 0);
    upRegisterUserPrimitive(10021, (const void*)primHold, 0);
    upRegisterUserPrimitive(10022, (const void*)primFetch, 0);
    upRegisterUserPrimitive(10023, (const void*)primResize, 2);
    upRegisterUserPrimitive(10024, (const void*)primArmUserSignal, 2);
    upRegisterUserPrimitive(10025, (const void*)primUserSignalReport, 0);
    upRegisterUserPrimitive(10026, (const void*)primInstanceOfNamed, 2);
    upRegisterUserPrimitive(10043, (const void*)primFailNextVariadic, 0);
    registerDirectPrimitive(10040, (const void*)primDirectSum3, 3);
    registerAltGluePrimitive(10041, (const void*)primAltSum2, 2);
    registerAltGluePrimitive(10042, (const void*)primAltSum4, 4);
    registerVariadicPrimitive8(10044, (const void*)primVariadic8);
}

/* Keeps wildcards in the words as typed. */
int _dowildcard = 0;

int main(int argc, char** argv, char** envp) { return consoleMainEntry(argc, argv, envp); }
