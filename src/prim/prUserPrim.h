/* The C object interfaces for user primitives and linked-in modules: the up family (inside a primitive; a failed check fails it) and the oe family (answers 0 and sets oeErrorCode). */
#ifndef PR_USER_PRIM_H
#define PR_USER_PRIM_H
#include <stdint.h>

/* An object reference, as everywhere in the engine. */
typedef uint32_t oop;

/* Marks the functions that end the running primitive instead of returning. */
#define UP_NORETURN __attribute__((noreturn))
/* Called with the negative code before an up function fails its primitive. */
typedef void (*UpErrorHandler)(int32_t code);
/* Called on the engine thread when the user signal is serviced. */
typedef void (*UserSignalHandler)(void);

/* Failure codes of the up family (the running primitive fails with the SmallInteger). */
#define UP_ERR_RANGE (-1)
#define UP_ERR_INVALID_OOP (-3)
#define UP_ERR_CLASS (-4)
#define UP_ERR_INDEX (-7)
#define UP_ERR_NO_MEMORY (-10)
#define UP_ERR_REMEMBER (-16)
/* Codes the oe family leaves in oeErrorCode. */
#define OE_ERR_RANGE 1
#define OE_ERR_INVALID_OOP 2
#define OE_ERR_CLASS 3
#define OE_ERR_INDEX 4
#define OE_ERR_NO_MEMORY 5
#define OE_ERR_REMEMBER 6

#ifdef __cplusplus
extern "C" {
#endif

/* ---- state ---- */
extern UpErrorHandler upErrorHandler;
extern UserSignalHandler userSignalHandler;
extern uint32_t oeErrorCode;
extern int32_t upCheckOops;

/* ---- up family: conversions ---- */
int upOopToBool(oop x);
int32_t upOopToInt(oop x);
int32_t upOopToChar(oop x);
float upOopToFloat(oop x);
double upOopToDouble(oop x);
oop upBoolToOop(int value);
oop upIntToOop(int32_t value);
oop upIntToOopAlt(int32_t value);
oop upCharToOop(char c);
oop upFloatToOop(float value);
oop upFloatToOopAlt(float value);
oop upDoubleToOop(double value);
oop upDoubleToOopAlt(double value);

/* ---- up family: making objects ---- */
oop upNewString(char fill, int32_t size);
oop upNewByteArray(unsigned char fill, int32_t size);
oop upNewArray(oop fill, int32_t size);
oop upInstantiate(oop cls);
oop upInstantiateIndexed(oop cls, int32_t n);
int32_t upClassKind(oop x);

/* ---- up family: copies between objects and C buffers (start counts from 1) ---- */
int32_t upCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start);
int32_t upCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start);
int32_t upCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start);
int32_t upCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start);
int32_t upCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start);
int32_t upCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start);
int32_t upCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start);
int32_t upCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start);

/* ---- up family: sizes and elements (indices count from 1) ---- */
int32_t upNamedSize(oop x);
int32_t upIndexedSize(oop x);
oop upAt(oop x, int32_t i);
oop upInstVarAt(oop x, int32_t i);
int32_t upByteAt(oop x, int32_t i);
int32_t upIntAt(oop array, int32_t i);
float upFloatAt(oop array, int32_t i);
double upDoubleAt(oop array, int32_t i);
oop upAtPut(oop x, int32_t i, oop value);
oop upInstVarAtPut(oop x, int32_t i, oop value);
oop upByteAtPut(oop x, int32_t i, unsigned char byte);
oop upIntAtPut(oop array, int32_t i, int32_t value);
oop upFloatAtPut(oop array, int32_t i, float value);

/* ---- up family: tests (1 or 0) and assertions ---- */
int upIsImmediate(oop x);
int upIsCharacter(oop x);
int upIsSmallInteger(oop x);
int upIsString(oop x);
int upIsByteArray(oop x);
int upIsIntArray(oop x);
int upIsFloatArray(oop x);
int upIsBoolean(oop x);
int upIsFloat(oop x);
int upIsDouble(oop x);
int upIsBytes(oop x);
int upIsKindOf(oop x, oop cls);
oop upClassOf(oop x);
int upMustBeBytes(oop x);
int upMustBeCharacter(oop x);
int upMustBeSmallInteger(oop x);
int upMustBeString(oop x);
int upMustBeByteArray(oop x);
int upMustBeIntArray(oop x);
int upMustBeFloatArray(oop x);
int upMustBeBoolean(oop x);
int upMustBeFloat(oop x);

/* ---- up family: registry, signals and control ---- */
/* A user primitive function takes the receiver and then its arguments (oops) and answers the
   result oop, or 0 to fail; it is registered for 10000 .. 65535 with 0 .. 15 arguments. */
oop upSysOopAt(int32_t index);
oop upSysOopAtPut(int32_t index, oop value);
int32_t upAllocSysOop(void);
int upSignalSemaphore(oop semaphore);
void upSignalUser(void);
UserSignalHandler upSetUserSignalHandler(UserSignalHandler handler);
UpErrorHandler upSetErrorHandler(UpErrorHandler handler);
int upRegisterUserPrimitive(int32_t number, const void* function, int32_t argumentCount);
UP_NORETURN void upFail(int32_t code);
UP_NORETURN void upFailAlt(int32_t code);
UP_NORETURN void upReturn(oop value);
UP_NORETURN void upReturnNil(void);
UP_NORETURN void upReturnTrue(void);
oop upReturnReceiver(void);
oop upNil(void);

/* ---- oe family: conversions (the oop, or 0 with oeErrorCode set) ---- */
oop oeOopToBool(oop x, int* out);
oop oeOopToInt(oop x, int32_t* out);
oop oeOopToChar(oop x, char* out);
oop oeOopToFloat(oop x, float* out);
oop oeOopToDouble(oop x, double* out);
oop oeBoolToOop(int value);
oop oeIntToOop(int32_t value);
oop oeIntToOopAlt(int32_t value);
oop oeCharToOop(char c);
oop oeFloatToOop(float value);
oop oeFloatToOopAlt(float value);
oop oeDoubleToOop(double value);
oop oeDoubleToOopAlt(double value);

/* ---- oe family: making objects ---- */
oop oeNewString(char fill, int32_t size);
oop oeNewByteArray(unsigned char fill, int32_t size);
oop oeNewArray(oop fill, int32_t size);
oop oeInstantiate(oop cls);
oop oeInstantiateIndexed(oop cls, int32_t n);
int32_t oeClassKind(oop x);

/* ---- oe family: copies (the object, the count copied in *count) ---- */
oop oeCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start, int32_t* count);
oop oeCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start, int32_t* count);

/* ---- oe family: sizes and elements ---- */
oop oeNamedSize(oop x, int32_t* out);
oop oeIndexedSize(oop x, int32_t* out);
oop oeAt(oop x, int32_t i);
oop oeInstVarAt(oop x, int32_t i);
oop oeByteAt(oop x, int32_t i, unsigned char* out);
oop oeIntAt(oop array, int32_t i, int32_t* out);
oop oeFloatAt(oop array, int32_t i, float* out);
oop oeDoubleAt(oop array, int32_t i, double* out);
oop oeAtPut(oop x, int32_t i, oop value);
oop oeInstVarAtPut(oop x, int32_t i, oop value);
oop oeByteAtPut(oop x, int32_t i, unsigned char byte);
oop oeIntAtPut(oop array, int32_t i, int32_t value);
oop oeFloatAtPut(oop array, int32_t i, float value);

/* ---- oe family: tests ---- */
int oeIsImmediate(oop x);
int oeIsCharacter(oop x);
int oeIsSmallInteger(oop x);
int oeIsString(oop x);
int oeIsByteArray(oop x);
int oeIsIntArray(oop x);
int oeIsFloatArray(oop x);
int oeIsBoolean(oop x);
int oeIsFloat(oop x);
int oeIsDouble(oop x);
int oeIsBytes(oop x);
int oeIsKindOf(oop x, oop cls);
int oeIsValidOop(oop x);
oop oeClassOf(oop x);

/* ---- oe family: registry, signals and control ---- */
oop oeSysOopAt(int32_t index);
oop oeSysOopAtPut(int32_t index, oop value);
int32_t oeAllocSysOop(void);
int oeSignalSemaphore(oop semaphore);
void oeSignalUser(void);
UserSignalHandler oeSetUserSignalHandler(UserSignalHandler handler);
int oeRegisterUserPrimitive(int32_t number, const void* function, int32_t argumentCount);
oop oeNil(void);
oop oeTrue(void);
oop oeFalse(void);
uint32_t oeLastError(void);
void* oeBodyAddress(oop x);
oop oeSmallIntegerClass(void);
oop oeCharacterClass(void);
oop oeFloatClass(void);
oop oePointClass(void);
oop oeArrayClass(void);
oop oeSemaphoreClass(void);
oop oeStringClass(void);
oop oeLargePositiveIntegerClass(void);
oop oeByteArrayClass(void);
oop oeLargeNegativeIntegerClass(void);
oop oeTwoByteStringClass(void);
oop oeTwoByteSymbolClass(void);
oop oeDoubleClass(void);
void oeNoOperation1(void);
void oeNoOperation2(void);

/* ---- start-up hooks and entries ---- */
void initOptionalModules(void);
void oeInitialize(void);
/* The modules linked into the engine register their primitives here; the engine's own is empty. */
void initUserModules(void);
void codeStartMarker(void);
int consoleMainEntry(int argc, char** argv, char** envp);

#ifdef __cplusplus
}
#endif
#endif
