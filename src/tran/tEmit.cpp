// The x86 emitter: bounded writes into a working area and the encodings of the instructions used.
#include "tran/tEmit.h"

#include <cstring>

#include "ext/exError.h"

void (*tProblemHandler)(const char* text) = nullptr;

// The byte at an address.
static uint8_t* byteAt(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Starts an empty working area of size bytes at start.
void tCodeInit(TCode* code, void* start, uint32_t size) {
    *code = TCode{};
    code->start = code->at = static_cast<uint8_t*>(start);
    code->limit = code->start + size;
}

// Answers true when n more bytes fit; otherwise marks the area full and answers false.
bool tRoom(TCode* code, uint32_t n) {
    if (code->full) return false;
    if (static_cast<uint32_t>(code->limit - code->at) < n) {
        code->full = true;
        return false;
    }
    return true;
}

// The first problem is kept; the handler (or a fatal report) hears of every one.
void tProblem(TCode* code, const char* text) {
    if (code && !code->problem) code->problem = text;
    if (tProblemHandler) {
        tProblemHandler(text);
        return;
    }
    char message[300];
    formatBounded(message, sizeof message, "Translator problem: %s", text);
    REPORT_ERROR(message, severityFatal | causeVMBug);
}

// Tells the map writer about a word at position.
void tNote(TCode* code, uint8_t mapByte, uint32_t position) {
    if (code->note) code->note(code, mapByte, position);
}

// n bytes, written only when all of them fit.
void tEmitBytes(TCode* code, const uint8_t* bytes, uint32_t n) {
    if (!tRoom(code, n)) return;
    std::memcpy(code->at, bytes, n);
    code->at += n;
}

// One byte.
void tEmit1(TCode* code, uint8_t b) { tEmitBytes(code, &b, 1); }

// Two bytes, written together or not at all.
void tEmit2(TCode* code, uint8_t b0, uint8_t b1) {
    const uint8_t b[2] = {b0, b1};
    tEmitBytes(code, b, 2);
}

// Three bytes, written together or not at all.
void tEmit3(TCode* code, uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint8_t b[3] = {b0, b1, b2};
    tEmitBytes(code, b, 3);
}

// A little-endian word.
void tEmitWord(TCode* code, uint32_t w) {
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    tEmitBytes(code, b, 4);
}

// A little-endian half-word.
void tEmitHalf(TCode* code, uint16_t h) {
    uint8_t b[2];
    std::memcpy(b, &h, 2);
    tEmitBytes(code, b, 2);
}

// No-ops up to the next multiple of 4, where entries must start.
void tEmitAlign4(TCode* code) { tEmitNopsTo(code, (tHere(code) + 3) & ~3u); }

// No-ops (90) until the code has reached address.
void tEmitNopsTo(TCode* code, uint32_t address) {
    while (!code->full && tHere(code) < address) tEmit1(code, 0x90);
}

bool tLongNops = false;

// Executed padding up to address in the fewest no-op instructions, so a path that runs through it
// loses next to nothing: the long forms 66 90 and 0F 1F /0 (up to 9 bytes each) where the
// processor has them, else forms every i686 runs (xchg ax,ax and lea esi,[esi+0], which leave
// esi and the flags as they are; up to 7 bytes each).
void tEmitExecutedPaddingTo(TCode* code, uint32_t address) {
    static const uint8_t longForms[9][9] = {
        {0x90},
        {0x66, 0x90},
        {0x0F, 0x1F, 0x00},
        {0x0F, 0x1F, 0x40, 0x00},
        {0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
        {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    static const uint8_t i686Forms[7][7] = {
        {0x90},
        {0x66, 0x90},
        {0x8D, 0x76, 0x00},
        {0x8D, 0x74, 0x26, 0x00},
        {0x90, 0x8D, 0x74, 0x26, 0x00},
        {0x8D, 0xB6, 0x00, 0x00, 0x00, 0x00},
        {0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00},
    };
    uint32_t longest = tLongNops ? 9 : 7;
    while (!code->full && tHere(code) < address) {
        uint32_t n = address - tHere(code);
        if (n > longest) n = longest;
        tEmitBytes(code, tLongNops ? longForms[n - 1] : i686Forms[n - 1], n);
    }
}

// Builds op, ModRM [, SIB] [, disp] into one buffer so the instruction is written whole.
void tEmitMem(TCode* code, const uint8_t* op, uint32_t opLength, uint8_t reg, TReg base, int32_t disp) {
    uint8_t b[16];
    uint32_t n = 0;
    for (uint32_t i = 0; i < opLength && n < 8; i++) b[n++] = op[i];
    uint8_t mod = disp == 0 && base != regEbp ? 0x00 : tFits8(disp) ? 0x40 : 0x80;
    b[n++] = static_cast<uint8_t>(mod | (reg & 7) << 3 | (base & 7));
    if (base == regEsp) b[n++] = 0x24;
    if (mod == 0x40) b[n++] = static_cast<uint8_t>(disp);
    if (mod == 0x80) {
        std::memcpy(b + n, &disp, 4);
        n += 4;
    }
    tEmitBytes(code, b, n);
}

// The same with an absolute address operand (ModRM 05 + 8 reg, imm32).
void tEmitAbs(TCode* code, const uint8_t* op, uint32_t opLength, uint8_t reg, uint32_t address) {
    uint8_t b[16];
    uint32_t n = 0;
    for (uint32_t i = 0; i < opLength && n < 8; i++) b[n++] = op[i];
    b[n++] = static_cast<uint8_t>(0x05 | (reg & 7) << 3);
    std::memcpy(b + n, &address, 4);
    tEmitBytes(code, b, n + 4);
}

// mov dst, src (89 /r); nothing when they are the same register.
void tEmitMovRR(TCode* code, TReg dst, TReg src) {
    if (dst != src) tEmit2(code, 0x89, static_cast<uint8_t>(0xC0 + 8 * src + dst));
}

// mov dst, imm32 (B8+r).
void tEmitMovRI(TCode* code, TReg dst, uint32_t imm) {
    uint8_t b[5] = {static_cast<uint8_t>(0xB8 + dst)};
    std::memcpy(b + 1, &imm, 4);
    tEmitBytes(code, b, 5);
}

// mov dst, [base + disp] (8B /r).
void tEmitMovRM(TCode* code, TReg dst, TReg base, int32_t disp) {
    const uint8_t op = 0x8B;
    tEmitMem(code, &op, 1, dst, base, disp);
}

// mov [base + disp], src (89 /r).
void tEmitMovMR(TCode* code, TReg base, int32_t disp, TReg src) {
    const uint8_t op = 0x89;
    tEmitMem(code, &op, 1, src, base, disp);
}

// mov dst, [address] (8B 05+8r imm32).
void tEmitMovRAbs(TCode* code, TReg dst, uint32_t address) {
    const uint8_t op = 0x8B;
    tEmitAbs(code, &op, 1, dst, address);
}

// xor dst, src (33 /r).
void tEmitXorRR(TCode* code, TReg dst, TReg src) { tEmit2(code, 0x33, static_cast<uint8_t>(0xC0 + 8 * dst + src)); }

// Loads an immediate word: xor and mov r8 for a value below 256 into eax-ebx, else B8+r.
void tEmitLoadImm(TCode* code, TReg dst, uint32_t imm) {
    if (imm < 256 && dst <= regEbx) {
        if (!tRoom(code, imm ? 4 : 2)) return;
        tEmitXorRR(code, dst, dst);
        if (imm) tEmit2(code, static_cast<uint8_t>(0xB0 + dst), static_cast<uint8_t>(imm));
        return;
    }
    tEmitMovRI(code, dst, imm);
}

// A count into a register, in the shortest of the immediate forms.
void tEmitLoadCount(TCode* code, TReg dst, uint32_t n) { tEmitLoadImm(code, dst, n); }

// push r (50+r).
void tEmitPushR(TCode* code, TReg r) { tEmit1(code, static_cast<uint8_t>(0x50 + r)); }

// pop r (58+r).
void tEmitPopR(TCode* code, TReg r) { tEmit1(code, static_cast<uint8_t>(0x58 + r)); }

// push imm: 6A imm8 for -128..127, else 68 imm32.
void tEmitPushImm(TCode* code, uint32_t imm) {
    if (tFits8(static_cast<int32_t>(imm))) tEmit2(code, 0x6A, static_cast<uint8_t>(imm));
    else tEmitPushImm32(code, imm);
}

// push imm32 in its long form (68), for words the map may name.
void tEmitPushImm32(TCode* code, uint32_t imm) {
    uint8_t b[5] = {0x68};
    std::memcpy(b + 1, &imm, 4);
    tEmitBytes(code, b, 5);
}

// push [base + disp] (FF /6).
void tEmitPushM(TCode* code, TReg base, int32_t disp) {
    const uint8_t op = 0xFF;
    tEmitMem(code, &op, 1, 6, base, disp);
}

// pop [base + disp] (8F /0).
void tEmitPopM(TCode* code, TReg base, int32_t disp) {
    const uint8_t op = 0x8F;
    tEmitMem(code, &op, 1, 0, base, disp);
}

// cmp r, s (3B /r).
void tEmitCmpRR(TCode* code, TReg r, TReg s) { tEmit2(code, 0x3B, static_cast<uint8_t>(0xC0 + 8 * r + s)); }

// Group-1 instruction (83 /digit imm8 or 81 /digit imm32) on a register.
static void group1RI(TCode* code, uint8_t digit, TReg r, uint32_t imm) {
    uint8_t modrm = static_cast<uint8_t>(0xC0 + 8 * digit + r);
    if (tFits8(static_cast<int32_t>(imm))) {
        tEmit3(code, 0x83, modrm, static_cast<uint8_t>(imm));
        return;
    }
    uint8_t b[6] = {0x81, modrm};
    std::memcpy(b + 2, &imm, 4);
    tEmitBytes(code, b, 6);
}

// cmp r, imm (83 /7 imm8 or 81 /7 imm32).
void tEmitCmpRI(TCode* code, TReg r, uint32_t imm) { group1RI(code, 7, r, imm); }

// add r, imm (83 /0 imm8 or 81 /0 imm32).
void tEmitAddRI(TCode* code, TReg r, int32_t imm) { group1RI(code, 0, r, static_cast<uint32_t>(imm)); }

// bt r, bit (0F BA /4 ib): the bit into the carry flag.
void tEmitBtRI(TCode* code, TReg r, uint8_t bit) {
    uint8_t b[4] = {0x0F, 0xBA, static_cast<uint8_t>(0xE0 + r), bit};
    tEmitBytes(code, b, 4);
}

// Tags an untagged SmallInteger in place: shl r, 2; add r, 3.
void tEmitTagSmallInteger(TCode* code, TReg r) {
    if (!tRoom(code, 6)) return;
    tEmit3(code, 0xC1, static_cast<uint8_t>(0xE0 + r), 0x02);
    tEmit3(code, 0x83, static_cast<uint8_t>(0xC0 + r), 0x03);
}

// Tags an untagged Character code in place: shl r, 2; inc r.
void tEmitTagCharacter(TCode* code, TReg r) {
    if (!tRoom(code, 4)) return;
    tEmit3(code, 0xC1, static_cast<uint8_t>(0xE0 + r), 0x02);
    tEmit1(code, static_cast<uint8_t>(0x40 + r));
}

// Writes opcode bytes followed by a rel32 aimed at target; answers the rel32's address.
static uint32_t rel32Form(TCode* code, const uint8_t* op, uint32_t opLength, uint32_t target) {
    if (!tRoom(code, opLength + 4)) return 0;
    tEmitBytes(code, op, opLength);
    uint32_t position = tHere(code);
    tEmitWord(code, target - (position + 4));
    return position;
}

// Writes opcode byte followed by a rel8 aimed at target; answers the rel8's address.
static uint32_t rel8Form(TCode* code, uint8_t op, uint32_t target) {
    if (!tRoom(code, 2)) return 0;
    int32_t d = static_cast<int32_t>(target - (tHere(code) + 2));
    if (!tFits8(d)) {
        tProblem(code, "Short jump out of reach");
        return 0;
    }
    tEmit2(code, op, static_cast<uint8_t>(d));
    return tHere(code) - 1;
}

// call rel32 to target; answers the address of the rel32 (0 when it did not fit).
uint32_t tEmitCall(TCode* code, uint32_t target) {
    const uint8_t op = 0xE8;
    return rel32Form(code, &op, 1, target);
}

// jmp rel32 (E9) to target; answers the displacement's address.
uint32_t tEmitJmp32(TCode* code, uint32_t target) {
    const uint8_t op = 0xE9;
    return rel32Form(code, &op, 1, target);
}

// jmp rel8 (EB) to target.
uint32_t tEmitJmp8(TCode* code, uint32_t target) { return rel8Form(code, 0xEB, target); }

// jcc rel32 (0F 80+cc) to target; answers the displacement's address.
uint32_t tEmitJcc32(TCode* code, TCond cc, uint32_t target) {
    const uint8_t op[2] = {0x0F, static_cast<uint8_t>(0x80 + cc)};
    return rel32Form(code, op, 2, target);
}

// jcc rel8 (70+cc) to target.
uint32_t tEmitJcc8(TCode* code, TCond cc, uint32_t target) { return rel8Form(code, static_cast<uint8_t>(0x70 + cc), target); }

// jcc to target, rel8 when it reaches, else rel32.
void tEmitJccNear(TCode* code, TCond cc, uint32_t target) {
    if (tFits8(static_cast<int32_t>(target - (tHere(code) + 2)))) tEmitJcc8(code, cc, target);
    else tEmitJcc32(code, cc, target);
}

// C3, or C2 imm16 when bytes is not 0.
void tEmitRet(TCode* code, uint32_t bytes) {
    if (bytes == 0) {
        tEmit1(code, 0xC3);
        return;
    }
    const uint8_t b[3] = {0xC2, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8)};
    tEmitBytes(code, b, 3);
}

// Aims the rel8 at position at target; false, writing nothing, when it does not reach.
bool tPatchRel8(uint32_t position, uint32_t target) {
    int32_t d = static_cast<int32_t>(target - (position + 1));
    if (!tFits8(d)) return false;
    *byteAt(position) = static_cast<uint8_t>(d);
    return true;
}

// Points the 32-bit displacement at position at target.
void tPatchRel32(uint32_t position, uint32_t target) {
    uint32_t d = target - (position + 4);
    std::memcpy(byteAt(position), &d, 4);
}
