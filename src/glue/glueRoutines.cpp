// The routine slots the glue calls through, their fatal defaults and the check of the glue's tables.
#include "glue/glue.h"
#include "ext/exError.h"
#include "mman/mmStoreCheck.h"
#include "stack/stRuntime.h"
#include "tran/tNMethod.h"

// Ends the engine naming a routine the glue was asked to call before anyone supplied it.
[[noreturn]] static void glueRoutineMissing(const char* name) {
    char text[120];
    formatBounded(text, sizeof text, "Glue routine not supplied: %s", name);
    reportError(text, severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// One default per slot: a function that reports its routine missing (cdecl ignores the arguments;
// void (*)() is the form that converts to every slot's type).
#define MISSING(name) \
    extern "C" void missing_##name() { glueRoutineMissing(#name); }
MISSING(sendMissKind0) MISSING(sendMissKind1) MISSING(sendMissKind2) MISSING(superSendMiss)
MISSING(closedPicMiss) MISSING(openPicMiss) MISSING(inlineCacheMiss) MISSING(dnuFromGlue)
MISSING(sendCannotResume) MISSING(thisContextFromGlue)
MISSING(stackOverflowEntry) MISSING(stackOverflowEntryWithValue) MISSING(pollInterruptsFromGlue)
MISSING(nonLocalReturn) MISSING(fetchContextInstVar) MISSING(storeContextInstVarChecked)
MISSING(rootReturn) MISSING(sendCannotReturn) MISSING(dnuWith0Args) MISSING(dnuWith1Arg)
MISSING(dnuWith2Args) MISSING(dnuWith3Args) MISSING(dnuWithNArgs) MISSING(upCallThrough0)
MISSING(upCallThrough1) MISSING(upCallThrough2) MISSING(upCallThrough3) MISSING(upCallThroughN)
#undef MISSING

#define SLOT(name) reinterpret_cast<decltype(GlueRoutines::name)>(&missing_##name)

// The slots as a fresh engine has them: the store check and the run-time routines, the rest missing.
static GlueRoutines defaultGlueRoutines() {
    return GlueRoutines{
        SLOT(sendMissKind0), SLOT(sendMissKind1), SLOT(sendMissKind2), SLOT(superSendMiss),
        SLOT(closedPicMiss), SLOT(openPicMiss), SLOT(inlineCacheMiss), SLOT(dnuFromGlue),
        SLOT(sendCannotResume), &sendBadBytecodeAt, SLOT(thisContextFromGlue),
        SLOT(stackOverflowEntry), SLOT(stackOverflowEntryWithValue), SLOT(pollInterruptsFromGlue),
        &notBooleanFromGlue, &notBooleanAfterTrue, &notBooleanAfterFalse,
        &makeFullBlockClosure, &makeFullCopyingBlockClosure, &makeCopyingBlockClosure,
        &makeCopyingBlock1Closure, &consArray, &createArray, SLOT(nonLocalReturn),
        SLOT(fetchContextInstVar), SLOT(storeContextInstVarChecked), &storeCheck, &sendImmutableStore,
        SLOT(rootReturn), SLOT(sendCannotReturn), SLOT(dnuWith0Args), SLOT(dnuWith1Arg),
        SLOT(dnuWith2Args), SLOT(dnuWith3Args), SLOT(dnuWithNArgs), SLOT(upCallThrough0),
        SLOT(upCallThrough1), SLOT(upCallThrough2), SLOT(upCallThrough3), SLOT(upCallThroughN),
    };
}
#undef SLOT

extern "C" {
GlueRoutines glueRoutines = defaultGlueRoutines();
}

// Resets every slot; the owners of the routines store theirs afterwards.
void initGlueRoutines() { glueRoutines = defaultGlueRoutines(); }

// The stack zone's bottom-frame return and the send glue table's routines come from the glue.
void installGlue() {
    stackZoneLinks.rootReturnGlue = glueAddress(&rootReturnGlue);
    for (uint32_t i = 0; i < sendMissGlueCount; i++) sendGlueEntries[i].glue = sendMissGlueTable[i];
}

// Every table entry must be the entry it names and lie inside the glue; every routine slot is filled.
const char* verifyGlueTables() {
    if (glueEntryTable[glueCodeStartX] != glueAddress(&glueCodeStart)) return "glue start marker";
    if (glueEntryTable[glueCodeEndX] <= glueEntryTable[glueCodeStartX]) return "glue end marker";
    const uint32_t named[] = {glueAddress(&rootReturnGlue), glueAddress(&cannotReturnGlue),
                              glueAddress(&dnuResendGlue0), glueAddress(&dnuResendGlue1),
                              glueAddress(&dnuResendGlue2), glueAddress(&dnuResendGlue3),
                              glueAddress(&dnuResendGlueN), glueAddress(&primFailResume),
                              glueAddress(&primFailExit)};
    for (uint32_t i = 0; i < sizeof named / sizeof named[0]; i++)
        if (glueEntryTable[2 + i] != named[i]) return "glue entry table";
    for (uint32_t i = 0; i < sendMissGlueCount; i++)
        if (!isGlueAddress(sendMissGlueTable[i])) return "send-miss glue table";
    for (uint32_t i = 0; i < primGlueCount; i++) {
        if (!isGlueAddress(primCallGlueTable[i]) || primCallGlueTable2[i] != primCallGlueTable[i])
            return "primitive glue tables";
        if (!isGlueAddress(primDispatchGlueTable[i])) return "dispatch glue table";
    }
    const uint32_t* slots = reinterpret_cast<const uint32_t*>(&glueRoutines);
    for (uint32_t i = 0; i < GR_COUNT; i++)
        if (slots[i] == 0) return "glue routine slot empty";
    return nullptr;
}
