// Inline SmallInteger code for the special selectors + and -, the six comparisons and the two identity tests.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "tran/tEmit.h"
#include "tran/tOperandStack.h"

// What the last inline arithmetic left behind, so that the next operation on its result can skip
// its receiver's tag test on the fast path.
struct TPeepholeState {
    uint32_t end;            // where its code ended (just after its send)
    uint32_t resultX;        // the operand-stack index of its result, held in ebx
    uint32_t successJump;    // the address just after its jno's displacement
    bool successLong;        // that displacement is 32-bit
    bool bodyInEdx;          // edx held the receiver's body when it began; its fast path keeps it
    bool valid;
    // A comparison fused with a conditional jump: the address just after the 32-bit displacement
    // of its jump to the destination (0: none), and the frame slot it compared from ebx, which on
    // that jump's path still holds the slot's value, a SmallInteger.
    uint32_t fusedJump;
    TStackEntry fusedOperand;
};

// The inline limit: special-selector indices above it are always sent.
constexpr uint32_t tInlineLimitFull = 22, tInlineLimitShort = 7;
extern uint32_t tInlineLimit;
// The peephole switches (all on).
extern bool tPeepholeAddSub, tPeepholeReln, tPeepholeLoadInst;

// Sets the inline limit from the engine options: 7 with the short-inline option bit, else 22.
void applyInlineLimitOption();

// Tries to inline special selector index with its operands on top of the operand stack (the
// argument at topX): answers the code end, the operands replaced by the result, or 0 when it
// declines (nothing emitted; the caller sends). sendKind is the send glue table's base (0, 5, 10).
uint32_t tInlineSpecial(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bytecodePointer, uint32_t topX,
                        TPeepholeState* peephole, TCode* code);

// edx := the receiver's body (tLoadInst); when this load starts where an inline operation ended
// whose fast path kept the body in edx, that path's success jump is re-aimed past the load.
void tLoadInstChained(TPeepholeState* peephole, TCode* code);
// tLoadInstChained only where the previous inline sum kept the body in edx; answers whether it did.
bool tLoadInstIfChained(TPeepholeState* peephole, TCode* code);

// The inliners themselves, with the same arguments and answers.
uint32_t tAddSub(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bytecodePointer, uint32_t topX,
                 TPeepholeState* peephole, TCode* code);
uint32_t tReln(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bytecodePointer, uint32_t topX,
               TPeepholeState* peephole, TCode* code);
uint32_t tIdentityCompare(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bytecodePointer, uint32_t topX,
                          TPeepholeState* peephole, TCode* code);
