// The inline store check: a young target or an immediate value needs nothing; an old value may
// need graying or OldRt, a young value RT; the slow cases leave through the caller's labels.
#include "tran/tStoreCheck.h"

#include "mman/mmIncGC.h"
#include "mman/mmObject.h"

void genStoreCheck(TCode* code, TReg t, TReg v, TReg s, bool flagsLoaded, void (*store)(TCode* code, void* context),
                   void* context, const TStoreCheckSites& sites) {
    TLabel done{}, young{}, step5{};
    // 1. A target in new space needs nothing.
    tEmitMovRI(code, regEax, newSpaceLimit);
    tEmitCmpRR(code, regEax, t);
    tJumpTo(&done, code, condAE);
    // 2. Nor does an immediate value.
    if (v == regEbx) {
        tBytes(code, {0xF6, 0xC3, 0x01});
        tJumpTo(&done, code, condNE);
    } else {
        tEmitBtRI(code, v, 0);
        tJumpTo(&done, code, condB);
    }
    // 3. The target's flags; a young value goes to the tail.
    if (!flagsLoaded) tEmitMovRM(code, s, t, 8);
    tEmitCmpRR(code, regEax, v);
    tJumpTo(&young, code, condAE);
    // 4. A marked target while the collector marks: an unmarked value is grayed.
    tEmitBtRI(code, s, 29);
    tJumpTo(&step5, code, condAE);
    tEmitMovRAbs(code, regEax, addressOf(&incGCState));
    tBytes(code, {0x83, 0xF8, 0x6D});                            // cmp eax, 'm'
    tJumpTo(&step5, code, condNE);
    tEmitMovRM(code, regEax, v, 8);
    tEmitBtRI(code, regEax, 29);
    tJumpTo(&step5, code, condB);
    tJumpTo(sites.mark, code, tJmp);
    // 5. An OldSpace value into a PermSpace target not yet in OldRt.
    tPlace(&step5, code);
    tEmitMovRI(code, regEax, oldSpaceStart);
    tEmitCmpRR(code, regEax, v);
    tJumpTo(&done, code, condA);
    tEmitCmpRR(code, regEax, t);
    tJumpTo(&done, code, condBE);
    tEmitBtRI(code, s, 15);
    tJumpTo(&done, code, condB);
    tJumpTo(sites.oldRt, code, tJmp);
    // The store.
    tPlace(&done, code);
    uint32_t storeAt = tHere(code);
    store(code, context);
    // 6. A young value into a target already in RT needs nothing more.
    tPlace(&young, code);
    tEmitBtRI(code, s, 28);
    tEmit2(code, 0x72, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, storeAt)) {
        code->at -= 2;
        tEmit2(code, 0x73, 0x05);                                // jae over the long jump back
        tEmitJmp32(code, storeAt);
    }
    tJumpTo(sites.rt, code, tJmp);
}
