/* The callback tests' library: calls through the image's callbacks with every argument and result width, nested, and from threads. */
#include <windows.h>

#define EXPORT __declspec(dllexport)

typedef struct { int a, b; } Pair;
typedef struct { int a, b, c; } Triple;

/* Passes one value of every integer width, then the 64-bit ones, and answers the callback's answer. */
EXPORT int callIntegers(int (*cb)(signed char, unsigned char, short, unsigned short, int, unsigned int,
                                  long long, unsigned long long)) {
    return cb(-5, 250, -30000, 60000, -100000, 4000000000u, -5000000000000LL, 10000000000000000000ULL);
}

/* Passes a float and a double and answers the callback's double plus one. */
EXPORT double callFloats(double (*cb)(float, double)) { return cb(1.5f, -2.25) + 1.0; }

/* Answers the callback's float times two. */
EXPORT double callFloatResult(float (*cb)(int)) { return (double)cb(7) * 2.0; }

/* Narrow results as the C caller sees them, widened again: a signed char, an unsigned short, a Boolean. */
EXPORT int callChar(signed char (*cb)(int)) { return cb(1); }
EXPORT int callUShort(unsigned short (*cb)(int)) { return cb(2); }
EXPORT int callBool(unsigned char (*cb)(int)) { return cb(3) ? 1 : 0; }

/* Struct results: 8 bytes come back in registers, 12 through the caller's buffer. */
EXPORT int callPair(Pair (*cb)(int)) {
    Pair p = cb(4);
    return p.a * 1000 + p.b;
}
EXPORT int callTriple(Triple (*cb)(int)) {
    Triple t = cb(5);
    return t.a * 10000 + t.b * 100 + t.c;
}

/* A struct argument between two integers, for a callback that pops them itself. */
EXPORT int callStructArgument(int (__stdcall *cb)(int, Triple, double)) {
    Triple t = {7, 8, 9};
    return cb(1, t, 0.5);
}

/* Calls the callback with n and answers its answer plus one; the callback may call this again. */
EXPORT int callNested(int (*cb)(int), int n) { return cb(n) + 1; }

/* The answer of the last thread started by startThreadCall, -999 while it runs. */
static volatile LONG threadResult = -999;
static int (*threadCallback)(int);
static int threadArgument;

/* The thread's body: one call through the callback. */
static DWORD WINAPI threadBody(LPVOID unused) {
    (void)unused;
    InterlockedExchange(&threadResult, threadCallback(threadArgument));
    return 0;
}

/* Starts a thread that calls cb(n) once; answers at once with 1, or 0 when no thread starts. */
EXPORT int startThreadCall(int (*cb)(int), int n) {
    threadCallback = cb;
    threadArgument = n;
    InterlockedExchange(&threadResult, -999);
    HANDLE h = CreateThread(NULL, 0, threadBody, NULL, 0, NULL);
    if (!h) return 0;
    CloseHandle(h);
    return 1;
}

/* What the last started thread's call answered, or -999 while it has not returned. */
EXPORT int threadCallResult(void) { return (int)InterlockedCompareExchange(&threadResult, 0, 0); }

/* Calls the callback from the calling thread after a pause: a threaded call that calls back. */
EXPORT int sleepThenCall(int (*cb)(int), int ms) {
    Sleep(ms);
    return cb(ms) + 1;
}

/* Calls the callback twice, with n and n + 1, and answers the sum: a call that calls back again
   after its first callback. */
EXPORT int callTwice(int (*cb)(int), int n) {
    int first = cb(n);
    return first + cb(n + 1);
}

/* Writes through the address it is given: a call that faults for address 0. */
EXPORT int storeThrough(int *p) {
    *p = 1;
    return 0;
}
