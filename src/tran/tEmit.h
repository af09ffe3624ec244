// The x86 emitter: a bounded code buffer and the instruction encodings the translator writes.
#pragma once
#include <cstdint>

// x86 register numbers.
enum TReg : uint8_t { regEax = 0, regEcx = 1, regEdx = 2, regEbx = 3, regEsp = 4, regEbp = 5, regEsi = 6, regEdi = 7 };
// The engine's fixed register roles.
constexpr TReg rTemp = regEax, rNumArgs = regEcx, rClass = regEdx, rReceiver = regEbx, rResult = regEbx;

// Condition nibbles of the jcc opcodes (70+cc, 0F 80+cc).
enum TCond : uint8_t {
    condO = 0, condNO = 1, condB = 2, condAE = 3, condE = 4, condNE = 5, condBE = 6, condA = 7,
    condS = 8, condNS = 9, condL = 12, condGE = 13, condLE = 14, condG = 15,
};

// A working area being filled with code. Every emission first checks that the whole
// instruction fits; one that does not is not written at all and sets `full`, after which
// nothing more is written. Addresses are those of the bytes themselves: code runs where it
// is written.
struct TCode {
    uint8_t* start;
    uint8_t* at;
    uint8_t* limit;
    bool full;                 // an emission did not fit
    const char* problem;       // the first translator problem met while emitting, or 0
    // Told of every word the relocation map must name (a map byte: new-lit, loc-prog, rel-call)
    // with the word's address; may be 0.
    void (*note)(TCode* code, uint8_t mapByte, uint32_t position);
    void* noteContext;
};

// Called with the text of a translator problem; the driver installs its fatal stop here.
// While it is 0 a problem is a fatal report of its own.
extern void (*tProblemHandler)(const char* text);

// Starts an empty working area of size bytes at start.
void tCodeInit(TCode* code, void* start, uint32_t size);
// The address of the next byte.
inline uint32_t tHere(const TCode* code) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code->at)); }
// The bytes written so far.
inline uint32_t tCodeSize(const TCode* code) { return static_cast<uint32_t>(code->at - code->start); }
// True when the code is usable: it fitted and no problem was met.
inline bool tCodeOk(const TCode* code) { return !code->full && !code->problem; }
// Answers true when n more bytes fit; otherwise marks the area full and answers false.
bool tRoom(TCode* code, uint32_t n);
// Records a translator problem on the code and hands it to the problem handler.
void tProblem(TCode* code, const char* text);
// Tells the map writer about a word at position.
void tNote(TCode* code, uint8_t mapByte, uint32_t position);

// Raw emission (each bounded as a whole).
void tEmitBytes(TCode* code, const uint8_t* bytes, uint32_t n);
void tEmit1(TCode* code, uint8_t b);
void tEmit2(TCode* code, uint8_t b0, uint8_t b1);
void tEmit3(TCode* code, uint8_t b0, uint8_t b1, uint8_t b2);
void tEmitWord(TCode* code, uint32_t w);
void tEmitHalf(TCode* code, uint16_t h);
// No-ops (90) up to the next multiple of 4 of the address.
void tEmitAlign4(TCode* code);
// No-ops (90) until the code has reached address.
void tEmitNopsTo(TCode* code, uint32_t address);
// Whether the processor runs the long no-ops 0F 1F /0 (family 6 and later; the translator's
// start-up sets it from the processor probe).
extern bool tLongNops;
// Padding that runs, until the code has reached address: the long no-op forms (9 bytes at most
// each) where the processor has them, else forms every i686 runs (7 bytes at most each).
void tEmitExecutedPaddingTo(TCode* code, uint32_t address);

// An instruction with a memory operand [base + disp] in its shortest ModRM form: op bytes,
// then ModRM with reg (the register or the /digit), SIB 24 for an esp base, no displacement
// (except 00 for ebp), disp8 or disp32.
void tEmitMem(TCode* code, const uint8_t* op, uint32_t opLength, uint8_t reg, TReg base, int32_t disp);
// The same with an absolute address operand (ModRM 05 + 8 reg, imm32).
void tEmitAbs(TCode* code, const uint8_t* op, uint32_t opLength, uint8_t reg, uint32_t address);

void tEmitMovRR(TCode* code, TReg dst, TReg src);          // 89 /r; nothing when dst = src
void tEmitMovRI(TCode* code, TReg dst, uint32_t imm);      // B8+r imm32
void tEmitMovRM(TCode* code, TReg dst, TReg base, int32_t disp);   // 8B /r
void tEmitMovMR(TCode* code, TReg base, int32_t disp, TReg src);   // 89 /r
void tEmitMovRAbs(TCode* code, TReg dst, uint32_t address);        // 8B 05+8r imm32
void tEmitXorRR(TCode* code, TReg dst, TReg src);          // 33 /r
// Loads an immediate word: xor and mov r8 for a value below 256 into eax-ebx, else B8+r.
void tEmitLoadImm(TCode* code, TReg dst, uint32_t imm);
// Loads a count into a register: xor, then mov r8 unless 0 (below 256 into eax-ebx), else B8+r.
void tEmitLoadCount(TCode* code, TReg dst, uint32_t n);
void tEmitPushR(TCode* code, TReg r);                      // 50+r
void tEmitPopR(TCode* code, TReg r);                       // 58+r
void tEmitPushImm(TCode* code, uint32_t imm);              // 6A imm8 for -128..127, else 68 imm32
void tEmitPushImm32(TCode* code, uint32_t imm);            // 68 imm32 always
void tEmitPushM(TCode* code, TReg base, int32_t disp);     // FF /6
void tEmitPopM(TCode* code, TReg base, int32_t disp);      // 8F /0
void tEmitCmpRR(TCode* code, TReg r, TReg s);              // 3B (C0 + 8r + s): cmp r, s
void tEmitCmpRI(TCode* code, TReg r, uint32_t imm);        // 83 F8+r imm8 or 81 F8+r imm32
void tEmitAddRI(TCode* code, TReg r, int32_t imm);         // 83 C0+r imm8 or 81 C0+r imm32
void tEmitBtRI(TCode* code, TReg r, uint8_t bit);          // 0F BA E0+r ib: bt r, bit
// Tags an untagged SmallInteger (shl r, 2; add r, 3) or Character (shl r, 2; inc r) value.
void tEmitTagSmallInteger(TCode* code, TReg r);
void tEmitTagCharacter(TCode* code, TReg r);
// call rel32 to target; answers the address of the rel32 (0 when it did not fit).
uint32_t tEmitCall(TCode* code, uint32_t target);
// jmp rel32 / rel8 and jcc rel32 / rel8 to target; each answers its displacement's address
// (0 when it did not fit). An 8-bit form whose target is out of reach records a problem.
uint32_t tEmitJmp32(TCode* code, uint32_t target);
uint32_t tEmitJmp8(TCode* code, uint32_t target);
uint32_t tEmitJcc32(TCode* code, TCond cc, uint32_t target);
uint32_t tEmitJcc8(TCode* code, TCond cc, uint32_t target);
// jcc to target, rel8 when it reaches, else rel32.
void tEmitJccNear(TCode* code, TCond cc, uint32_t target);
// C3, or C2 imm16 when bytes is not 0.
void tEmitRet(TCode* code, uint32_t bytes);

// True when a displacement fits a signed byte.
inline bool tFits8(int32_t d) { return d >= -128 && d <= 127; }
// Points the 8-bit displacement at position (its instruction ends right after it) at target;
// answers false (writing nothing) when it does not reach.
bool tPatchRel8(uint32_t position, uint32_t target);
// Points the 32-bit displacement at position at target.
void tPatchRel32(uint32_t position, uint32_t target);
