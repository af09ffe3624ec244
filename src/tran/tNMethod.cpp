// nMethod layout readers: map end, primitive restart and return points, body start, map walk.
#include "tran/tNMethod.h"

NMethodLayout nmLayout = {};
SendGlueEntry sendGlueEntries[sendGlueEntryCount] = {};

// Searches down from the map's last byte for the end byte; 0 when the block holds none.
uint32_t nmMapEnd(const NMethod* nm) {
    uint32_t low = nmAddress(nm) + nmCodeOffset;
    for (uint32_t a = nmMapLast(nm); a >= low; a--)
        if (*nmByte(nmAt(0), a) == mapEndByte) return a;
    return 0;
}

// The primitive words lie just below the end byte's address rounded down to 4.
static uint32_t primWordsBase(const NMethod* nm) { return nmMapEnd(nm) & ~3u; }

// Block start plus the restart offset stored 8 bytes below the map.
uint32_t nmRestartAddress(const NMethod* nm) { return nmAddress(nm) + *wordAt(primWordsBase(nm) - 8); }

// Block start plus the return offset stored 4 bytes below the map.
uint32_t nmReturnAddress(const NMethod* nm) { return nmAddress(nm) + *wordAt(primWordsBase(nm) - 4); }

// The 16-bit offset after the cannot-resume call leads from its own position to the body.
uint32_t nmBodyStart(const NMethod* nm) {
    uint32_t at = nmAddress(nm) + nmLayout.bodyOffsetPosition;
    return at + *reinterpret_cast<const uint16_t*>(nmByte(nmAt(0), at));
}

// Frameless, then primitive methods by argument count, then the others by argument count.
uint32_t nmFirstCodeWordIndex(const NMethod* nm) {
    if (nmFrameSize(nm) == 0) return 0;
    uint32_t n = nmNumArgs(nm);
    uint32_t byCount = n < 2 ? n : 2;
    return (nm->header & nmHasPrimBit) ? 1 + byCount : 4 + byCount;
}

// Reads the map downwards from its last byte, keeping the native position from the code start.
bool nmWalkMap(const NMethod* nm, bool (*fn)(const MapItem& item, void* context), void* context, uint32_t* endPosition) {
    uint32_t low = nmAddress(nm) + nmCodeOffset;
    uint32_t position = low;
    uint32_t lastSend = 0;
    for (uint32_t a = nmMapLast(nm); a >= low; a--) {
        uint8_t b = *nmByte(nmAt(0), a);
        uint8_t kind = b >> 5, n = b & 31;
        MapItem item{};
        if (kind <= mapKindNonImmSend1) {
            position += n;
            item = {mapKindSend, position, mapCombinedSendIndex[kind], b};
            lastSend = position;
        } else if (kind == mapKindDelta) {
            position += n;
            continue;
        } else if (kind == mapKindSend) {
            if (n >= sendGlueEntryCount) return false;
            item = {mapKindSend, position, n, b};
            lastSend = position;
        } else if (b == mapEndByte) {
            if (endPosition) *endPosition = position;
            return true;
        } else if (b == mapNewSelByte) {
            if (!lastSend) return false;
            item = {b, lastSend, 0, b};
        } else if (b == mapNewLitByte || b == mapRelCallByte || b == mapLocProgByte) {
            item = {b, position, 0, b};
        } else {
            return false;
        }
        if (position > nmAddress(nm) + nmBlockSize(nm)) return false;
        if (!fn(item, context)) return true;
    }
    return false;
}
