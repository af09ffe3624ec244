// The byte hash primitive (556), whose common case translated code runs inline.
#include "prim/prByteHash.h"

#include "ext/exPrimUtil.h"
#include "tran/tPrimTable.h"

namespace {
constexpr int32_t failBadReceiver = 5;
}

uint32_t byteHashOf(const uint8_t* bytes, uint32_t n) {
    // Seeding with the length separates runs of zero bytes: one gives 32749, two give 65498.
    uint32_t h = n, i = 0;
    // Testing i + 1 < n avoids the wrap of n - 1 at zero. Bytes 0x61, 0x62 give 2 * 32749 + 0 +
    // 0x6261 = 90683.
    for (; i + 1 < n; i += 2) h = (h & 0x3FFF) * 32749 + (h >> 14) + (bytes[i] | bytes[i + 1] << 8);
    if (i < n) h = (h & 0x3FFF) * 32749 + (h >> 14) + bytes[i];
    return h;
}

PrimResult primByteHash(oop receiver) {
    // The header is read only after immediates and 0 are ruled out.
    if (!isObjectRef(receiver) || receiver == 0 || hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    uint32_t n = objDataSize(hdr(receiver));
    // An empty body may stay null: with n 0 nothing is read and the hash is 0.
    const uint8_t* body = n ? reinterpret_cast<const uint8_t*>(objBody(hdr(receiver))) : nullptr;
    return primAnswer(makeSmallInteger(static_cast<int32_t>(byteHashOf(body, n))));
}

// The glue-called form.
static uint32_t byteHashEntry(oop receiver) { return answerPrimResult(primByteHash(receiver), 0); }

void registerByteHashPrimitive() {
    registerPrimitive(byteHashPrimitive, reinterpret_cast<const void*>(&byteHashEntry), 0);
}
