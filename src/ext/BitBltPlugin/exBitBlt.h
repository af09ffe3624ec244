// The BitBlt plugin's entry points: primitives 933 and 934, the named functions and the raw-memory blit.
#pragma once
#include <cstdint>

#include "ext/exEnviron.h"
#include "mman/mmObject.h"

// The module's named functions, in table order, ended by a row of zeros.
extern const NamedFunction bitBltFunctionTable[];
constexpr uint32_t bitBltFunctionCount = 12;

// Records a failed named function's detail number where primitive 394 reads the failure of a C
// function that answers 0 (primitives 933 and 934 fail through primFailWithDetail); tests replace it.
extern void (*bitBltFailHook)(int32_t detail);

// Enters primitives 933 and 934 and offers the named functions to the environment table.
void registerBitBltPrimitives();
// Checks the rule table, the mask table and the named-function table; text of the fault, or 0.
const char* verifyBitBltTables();

extern "C" {
// Answers 1.
int32_t initialiseModule();
// The module's version string.
const char* getModuleName();
// Forgets the surface functions when the unloaded module is "SurfacePlugin"; answers 0.
int32_t moduleUnloaded(const char* name);
// Loads the blit state from a BitBlt object with warping off; answers 1, or 0 after failing.
int32_t loadBitBltFrom(oop bitBlt);
// Performs the transfer the loaded state describes; answers 0.
int32_t copyBits();
// copyBits over the span startX..stopX of row y; answers 0.
int32_t copyBitsFromtoat(int32_t startX, int32_t stopX, int32_t y);
// copyBits on the receiver: the receiver, or the pixel count for rule 32.
oop primitiveCopyBits(oop receiver);
// The same with a constant source alpha 0-255.
oop primitiveCopyBitstranslucency(oop receiver, oop alpha);
// Draws characters start..stop of a byte string from the source form's font strip.
oop primitiveDisplayStringstringfromtomapxTablekern(oop receiver, oop string, oop start, oop stop, oop glyphMap,
                                                    oop xTable, oop kern);
// Stamps the pen along a line from the destination point, storing the end point back.
oop primitiveDrawLoopXY(oop receiver, oop xDelta, oop yDelta);
// Fills the destination by sampling the source along a quadrilateral, n x n samples a pixel.
oop primitiveWarpBitssmoothing(oop receiver, oop smoothing);
// The raw-memory blit over 1-bit buffers: strides count 32-bit words per row, pixels run from
// the most significant bit of each big-endian word; with doTile the source is a 32-bit pattern.
void sourceBLTstridedeststridedxdysxsywhruledoTile(const void* source, int32_t sourceStride, void* dest,
                                                    int32_t destStride, int32_t dx, int32_t dy, int32_t sx,
                                                    int32_t sy, int32_t w, int32_t h, int32_t rule, int32_t doTile);
}

// The affected rectangle of the last transfer (right and bottom exclusive), its pixel count, and
// the detail of its failure (0 when it did not fail).
struct BitBltAffected {
    int32_t left, right, top, bottom;
    int64_t bitCount;
    int32_t failure;
};
BitBltAffected bitBltAffected();

// Primitives 933 and 934 as plain functions (receiver first; args the twelve arguments): the
// receiver, or 0 when a check failed.
oop primBlitBytes(oop receiver, const oop* args);
oop primFillBytes(oop receiver, const oop* args);
