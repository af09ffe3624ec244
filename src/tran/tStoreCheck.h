// The inline store check written into generated stubs and inline primitives.
#pragma once
#include <cstdint>
#include "tran/tEmit.h"
#include "tran/tInlinePrims.h"

// Where the three slow cases of a store go; the caller places each label (a call of the engine
// routine in a stub, the failure path in an inline primitive).
struct TStoreCheckSites {
    TLabel* mark;      // an old value into a marked target while the incremental collector marks
    TLabel* oldRt;     // an OldSpace value into a PermSpace target not yet in OldRt
    TLabel* rt;        // a new-space value into a target not yet in RT
};

// Writes the check of storing value register v into target register t (eax and the scratch
// register s are used; s holds the target's flags, already loaded when flagsLoaded), then the
// store itself through `store`, then the tail for young values. The store code must not fall
// through (it ends in a return or a jump).
void genStoreCheck(TCode* code, TReg t, TReg v, TReg s, bool flagsLoaded, void (*store)(TCode* code, void* context),
                   void* context, const TStoreCheckSites& sites);
