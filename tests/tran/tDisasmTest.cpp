// Tests of the listing disassembler: documented encodings, callbacks, 16-bit mode and the
// range and length helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/tempFile.h"
#include "tran/tDisasm.h"

namespace {

// Feeds short byte arrays to the disassembler and compares the text it writes and the bytes it
// consumes. The table tests go through decodeOne, which lists the bytes at one fixed address so
// that branch targets, which depend on it, can be written into the tables. The remaining tests
// call the raw-buffer, stream, range and length functions directly. Operands read source first and
// destination last, so 01 C3 is "add %eax,%ebx".
constexpr uint32_t listedAt = 0x1000;

// One row of a decoding table. The length may be smaller than the number of bytes given: 14 05
// expects 1, because only the first byte is listed and the next one starts a new line.
struct DecodeCase {
  // 1 decodes with 32-bit operands and addresses by default, 0 with 16-bit ones. 8B 47 04 under 0
  // reads "mov 4(%bx),%ax".
  int full;
  std::vector<uint8_t> bytes;
  const char* text;
  // Counts prefixes, ModRM, SIB, displacement and immediate as well as the opcode.
  uint32_t length;
};

// Decodes the first instruction of bytes listed at 0x1000; answers its text and length.
std::string decodeOne(const std::vector<uint8_t>& bytes, int full, uint32_t* length,
                      DisasmRegisterName names = nullptr, DisasmAddressLabel labels = nullptr) {
  // disasmBytes is given no size for its output, so the buffer must hold disasmLineSize
  // characters.
  char text[disasmLineSize];
  // The answer is the address of the following instruction, not a length, which is why the start
  // address is subtracted from it below.
  uint32_t next = disasmBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), listedAt, text,
                              names, labels, full);
  *length = next - listedAt;
  // The text is copied into the returned string before the local buffer goes out of scope.
  return text;
}

TEST(TDisasm, TablesVerify) { EXPECT_TRUE(disasmVerify()); }

// Each documented encoding decodes to its text and consumes exactly its bytes.
TEST(TDisasm, DocumentedEncodings) {
  // Branch rows add the displacement to the address after the instruction: 74 05 gives 0x1000 + 2
  // + 5 = 0x1007, and 7C FA gives 0x1002 - 6 = 0xffc. The 0x66 prefix shrinks the displacement
  // too, so 66 E8 00 01 ends at 0x1004 and calls 0x1104. Immediates and displacements are mostly
  // signed, plain below ten and hexadecimal from there on, as in $8, $0xa and $-0x10, while shift
  // counts and bit numbers stay unsigned decimal, as in $255 and $31. Segment and size prefixes
  // join their instruction; F3 is listed alone as "repe".
  const DecodeCase cases[] = {
      // ModRM and SIB forms
      {1, {0x8B, 0x45, 0x08}, "mov 8(%ebp),%eax", 3},
      {1, {0x8B, 0x44, 0x24, 0x04}, "mov 4(%esp),%eax", 4},
      {1, {0x8B, 0x04, 0x8B}, "mov (%ebx,%ecx,4),%eax", 3},
      {1, {0x8B, 0x05, 0x00, 0x10, 0x00, 0x00}, "mov 0x1000,%eax", 6},
      {1, {0x8B, 0x1C, 0x85, 0x00, 0x10, 0x00, 0x00}, "mov 0x1000(,%eax,4),%ebx", 7},
      {1, {0x8B, 0x45, 0xFC}, "mov -4(%ebp),%eax", 3},
      {1, {0x8B, 0x05, 0x00, 0x00, 0x00, 0x00}, "mov 0,%eax", 6},
      {1, {0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}, "mov 0,%eax", 7},
      {1, {0x8B, 0x04, 0x45, 0x00, 0x00, 0x00, 0x00}, "mov (,%eax,2),%eax", 7},
      {1, {0x26, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00}, "mov es:0,%eax", 7},
      {1, {0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}, "mov -0x10,%eax", 6},
      {1, {0x8B, 0x84, 0x48, 0x00, 0x01, 0x00, 0x00}, "mov 0x100(%eax,%ecx,2),%eax", 7},
      {1, {0x8B, 0x4C, 0x05, 0x00}, "mov (%ebp,%eax,1),%ecx", 4},
      {1, {0x01, 0xC3}, "add %eax,%ebx", 2},
      {1, {0x03, 0xC3}, "add %ebx,%eax", 2},
      {1, {0x30, 0x0C, 0x24}, "xorb %cl,(%esp)", 3},
      {1, {0x88, 0xE0}, "movb %ah,%al", 2},
      {1, {0x8D, 0x44, 0x24, 0xF8}, "lea -8(%esp),%eax", 4},
      {1, {0x87, 0xD9}, "xchg %ecx,%ebx", 2},
      {1, {0x93}, "xchg %ebx,%eax", 1},
      {1, {0x8F, 0x00}, "pop (%eax)", 2},
      // the long no-ops that pad code up to a loop head
      {1, {0x0F, 0x1F, 0x00}, "nop (%eax)", 3},
      {1, {0x0F, 0x1F, 0x44, 0x00, 0x00}, "nop (%eax,%eax,1)", 5},
      {1, {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, "nop (%eax,%eax,1)", 9},
      // segment overrides
      {1, {0x26, 0x8B, 0x03}, "mov es:(%ebx),%eax", 3},
      {1, {0x65, 0x8B, 0x03}, "mov gs:(%ebx),%eax", 3},
      {1, {0x2E, 0x64, 0x8B, 0x45, 0x08}, "mov fs:8(%ebp),%eax", 5},
      {1, {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, "mov fs:0,%eax", 6},
      {1, {0x64, 0xA3, 0x00, 0x00, 0x00, 0x00}, "mov %eax,fs:0", 6},
      {1, {0x26, 0xA2, 0x10, 0x00, 0x00, 0x00}, "movb %al,es:0x10", 6},
      // accumulator moves with direct addresses
      {1, {0xA0, 0x00, 0x20, 0x00, 0x00}, "movb 0x2000,%al", 5},
      {1, {0xA1, 0x00, 0x20, 0x00, 0x00}, "mov 0x2000,%eax", 5},
      {1, {0xA2, 0x00, 0x20, 0x00, 0x00}, "movb %al,0x2000", 5},
      {1, {0xA3, 0x00, 0x20, 0x00, 0x00}, "mov %eax,0x2000", 5},
      // immediates
      {1, {0x83, 0xEC, 0x08}, "sub $8,%esp", 3},
      {1, {0x81, 0xC4, 0x00, 0x01, 0x00, 0x00}, "add $0x100,%esp", 6},
      {1, {0x80, 0x7D, 0x08, 0x0A}, "cmpb $0xa,8(%ebp)", 4},
      {1, {0x6A, 0xFF}, "push $-1", 2},
      {1, {0x68, 0xF0, 0xFF, 0xFF, 0xFF}, "push $-0x10", 5},
      {1, {0x68, 0x00, 0x00, 0x00, 0x80}, "push $-0x80000000", 5},
      {1, {0xF6, 0xC3, 0x80}, "testb $-0x80,%bl", 3},
      {1, {0xF7, 0xC1, 0x03, 0x00, 0x00, 0x00}, "test $3,%ecx", 6},
      {1, {0xA8, 0x01}, "testb $1,%al", 2},
      {1, {0x04, 0xF6}, "addb $-0xa,%al", 2},
      {1, {0x3D, 0x10, 0x00, 0x00, 0x00}, "cmp $0x10,%eax", 5},
      {1, {0xB1, 0x07}, "movb $7,%cl", 2},
      {1, {0xBF, 0x78, 0x56, 0x34, 0x12}, "mov $0x12345678,%edi", 5},
      {1, {0xC7, 0x45, 0xFC, 0x2A, 0x00, 0x00, 0x00}, "mov $0x2a,-4(%ebp)", 7},
      {1, {0xC6, 0x00, 0x41}, "movb $0x41,(%eax)", 3},
      // shifts
      {1, {0xC1, 0xE0, 0x05}, "shl $5,%eax", 3},
      {1, {0xC0, 0xC9, 0xFF}, "rorb $255,%cl", 3},
      {1, {0xD1, 0xF8}, "sar $1,%eax", 2},
      {1, {0xD3, 0xE0}, "shl cl,%eax", 2},
      {1, {0xD2, 0x6D, 0x04}, "shrb cl,4(%ebp)", 3},
      // branches and calls
      {1, {0x74, 0x05}, "jz _1007", 2},
      {1, {0x7C, 0xFA}, "jl _ffc", 2},
      {1, {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00}, "jz _1106", 6},
      {1, {0x0F, 0x8F, 0xFA, 0xFF, 0xFF, 0xFF}, "jg _1000", 6},
      {1, {0xE8, 0x00, 0x01, 0x00, 0x00}, "call _1105", 5},
      {1, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, "jmp _1000", 5},
      {1, {0xEB, 0xFE}, "jmp _1000", 2},
      {1, {0xE2, 0xFE}, "loop _1000", 2},
      {1, {0x66, 0xE8, 0x00, 0x01}, "call _1104", 4},
      {1, {0xC2, 0x08, 0x00}, "ret $8", 3},
      {1, {0xCA, 0x10, 0x00}, "retf $0x10", 3},
      {1, {0xC3}, "ret", 1},
      {1, {0xC8, 0x10, 0x00, 0x00}, "enter 0x10,0", 4},
      {1, {0x9A, 0x00, 0x20, 0x00, 0x00, 0x1B, 0x00}, "call 0x1b:0x2000", 7},
      {1, {0xEA, 0x00, 0x20, 0x00, 0x00, 0x08, 0x00}, "jmp 8:0x2000", 7},
      {1, {0x66, 0xEA, 0x00, 0x20, 0x08, 0x00}, "jmp 8:0x2000", 6},
      // groups
      {1, {0xFF, 0xD0}, "call * %eax", 2},
      {1, {0xFF, 0x55, 0x08}, "call * 8(%ebp)", 3},
      {1, {0xFF, 0x24, 0x85, 0x00, 0x10, 0x00, 0x00}, "jmp * 0x1000(,%eax,4)", 7},
      {1, {0xFF, 0x75, 0x08}, "push 8(%ebp)", 3},
      {1, {0xFE, 0x00}, "incb (%eax)", 2},
      {1, {0xFE, 0xC9}, "decb %cl", 2},
      {1, {0xF7, 0xD8}, "neg %eax", 2},
      {1, {0xF7, 0xF9}, "idiv %ecx", 2},
      {1, {0xF6, 0xE1}, "mulb %cl", 2},
      {1, {0x8C, 0xE0}, "mov fs,%eax", 2},
      {1, {0x8E, 0xD8}, "mov %eax,ds", 2},
      {1, {0x8C, 0xF0}, "mov s6?,%eax", 2},
      {1, {0x8C, 0x43, 0x02}, "mov es,2(%ebx)", 3},
      {1, {0x0E}, "push cs", 1},
      {1, {0x1F}, "pop ds", 1},
      // operand- and address-size prefixes
      {1, {0x66, 0x89, 0x43, 0x04}, "mov %ax,4(%ebx)", 4},
      {1, {0x67, 0x8B, 0x00}, "mov (%bx,%si),%eax", 3},
      {1, {0x67, 0x8B, 0x46, 0x02}, "mov 2(%bp),%eax", 4},
      {1, {0x67, 0x8B, 0x06, 0x00, 0x80}, "mov -0x8000,%eax", 5},
      {1, {0x66, 0xB8, 0xFF, 0xFF}, "mov $-1,%ax", 4},
      {1, {0x66, 0x66, 0xB8, 0x01, 0x00, 0x00, 0x00}, "mov $1,%eax", 7},
      {1, {0x66, 0x05, 0x34, 0x12}, "add $0x1234,%ax", 4},
      // two-byte opcodes
      {1, {0x0F, 0xBE, 0xC0}, "movsb %al,%eax", 3},
      {1, {0x0F, 0xB7, 0x43, 0x02}, "movz 2(%ebx),%eax", 4},
      {1, {0x0F, 0xB7, 0xC1}, "movz %cx,%eax", 3},
      {1, {0x0F, 0xBF, 0xD3}, "movs %bx,%edx", 3},
      {1, {0x66, 0x0F, 0xBF, 0xD3}, "movs %bx,%dx", 4},
      {1, {0x0F, 0xB6, 0xC1}, "movzb %cl,%eax", 3},
      {1, {0x0F, 0xAF, 0xC3}, "imul %ebx,%eax", 3},
      {1, {0x0F, 0xBA, 0xE0, 0x05}, "bt $5,%eax", 4},
      {1, {0x0F, 0xBA, 0x68, 0x04, 0x1F}, "bts $31,4(%eax)", 5},
      {1, {0x0F, 0xA2}, "cpuid", 2},
      {1, {0x0F, 0xA0}, "push fs", 2},
      {1, {0x0F, 0xA9}, "pop gs", 2},
      {1, {0x0F, 0x31}, ".byte 0x0f,0x31", 2},
      {1, {0x0F, 0x05}, ".byte 0x0f,5", 2},
      // bytes without a template, and instructions that prefixes are not
      {1, {0x14, 0x05}, ".byte 0x14", 1},
      {1, {0xF0, 0x01, 0xC3}, ".byte 0xf0", 1},
      {1, {0xCC}, ".byte 0xcc", 1},
      {1, {0x26, 0x14, 0x05}, ".byte 0x14", 2},
      {1, {0xF3, 0xA5}, "repe", 1},
      {1, {0xA5}, "movs", 1},
      {1, {0xAA}, "stosb", 1},
      {1, {0x99}, "cwd", 1},
      {1, {0x61}, "popa", 1},
      // x87
      {1, {0xD9, 0xE8}, "fld1", 2},
      {1, {0xD9, 0xF1}, "fyl2x", 2},
      {1, {0xD9, 0xC9}, "fxch ST(1)", 2},
      {1, {0xDD, 0xD8}, "fstp ST(0)", 2},
      {1, {0xDB, 0xE3}, "finit", 2},
      {1, {0xDF, 0xE0}, "fstsw ax", 2},
      {1, {0xDE, 0xD9}, "fcompp", 2},
      {1, {0xDB, 0xC0}, "", 2},
      {1, {0xD8, 0xC1}, "fadd ST(1)", 2},
      {1, {0xDC, 0xC1}, "fadd~ ST(1)", 2},
      {1, {0xDE, 0xC1}, "fadd~p ST(1)", 2},
      {1, {0xD8, 0xD1}, "fcom ST(1)", 2},
      {1, {0xDD, 0x45, 0x08}, "fldd 8(%ebp)", 3},
      {1, {0xDB, 0x45, 0x08}, "fldh 8(%ebp)", 3},
      {1, {0xDE, 0x0C, 0x24}, "fmuli (%esp)", 3},
      {1, {0xD9, 0x7D, 0xFC}, "fstcw -4(%ebp)", 3},
      {1, {0xDF, 0x6D, 0x08}, "fldl 8(%ebp)", 3},
      {1, {0xDB, 0x7D, 0x08}, "fstpx 8(%ebp)", 3},
      {1, {0xD9, 0x05, 0x00, 0x20, 0x00, 0x00}, "flds 0x2000", 6},
      {1, {0xDD, 0x8D, 0x00, 0x01, 0x00, 0x00}, "", 6},
      // 16-bit code
      {0, {0x8B, 0x47, 0x04}, "mov 4(%bx),%ax", 3},
      {0, {0x8B, 0x00}, "mov (%bx,%si),%ax", 2},
      {0, {0x8B, 0x06, 0x34, 0x12}, "mov 0x1234,%ax", 4},
      {0, {0x8B, 0x06, 0x00, 0x80}, "mov 0x8000,%ax", 4},
      {0, {0x8B, 0x46, 0x00}, "mov (%bp),%ax", 3},
      {0, {0x8B, 0x87, 0x00, 0x80}, "mov -0x8000(%bx),%ax", 4},
      {0, {0x8B, 0x04}, "mov (%si),%ax", 2},
      {0, {0x8B, 0x06, 0x00, 0x00}, "mov 0,%ax", 4},
      {0, {0xA1, 0x00, 0x80}, "mov 0xffff8000,%ax", 3},
      {0, {0xB8, 0x34, 0x12}, "mov $0x1234,%ax", 3},
      {0, {0xE8, 0xFD, 0xFF}, "call _1000", 3},
      {0, {0x9A, 0x00, 0x80, 0x10, 0x00}, "call 0x10:0x8000", 5},
      {0, {0x0F}, ".byte 0xf", 1},
      {0, {0x66}, ".byte 0x66", 1},
      {0, {0x64}, ".byte 0x64", 1},
  };
  for (const DecodeCase& c : cases) {
    // Starts at zero so that a value left over from the previous row can't pass for this one.
    uint32_t length = 0;
    std::string text = decodeOne(c.bytes, c.full, &length);
    char what[64];
    // The label reads the first byte, so a row must have at least one. snprintf cuts a long label
    // to the 64 characters available.
    snprintf(what, sizeof what, "first byte %02x full %d (text %s)", c.bytes[0], c.full, c.text);
    // A failed EXPECT lets the loop go on, so one run reports each wrong row.
    EXPECT_EQ(text, c.text) << what;
    // Checked apart from the text because a wrong length would make a listing start its next
    // instruction in the middle of this one.
    EXPECT_EQ(length, c.length) << what;
  }
}

// The scalar double SSE2 forms of the inline Double primitives decode with their lengths; other
// prefixed two-byte forms stay unknown.
TEST(TDisasm, ScalarDoubleForms) {
  // The prefix is part of the opcode here. F2 0F 59 44 24 08 is six bytes: the prefix, two opcode
  // bytes, ModRM, SIB and an 8-bit displacement. Without F2, 0F 58 isn't recognised, so the last
  // row consumes just its two opcode bytes and leaves the ModRM byte for the next line.
  const DecodeCase cases[] = {
      {1, {0xF2, 0x0F, 0x10, 0x01}, "movsd (%ecx),%xmm0", 4},
      {1, {0xF2, 0x0F, 0x11, 0x41, 0x0C}, "movsd %xmm0,0xc(%ecx)", 5},
      {1, {0xF2, 0x0F, 0x58, 0x00}, "addsd (%eax),%xmm0", 4},
      {1, {0xF2, 0x0F, 0x5C, 0xC1}, "subsd %xmm1,%xmm0", 4},
      {1, {0xF2, 0x0F, 0x59, 0x44, 0x24, 0x08}, "mulsd 8(%esp),%xmm0", 6},
      {1, {0xF2, 0x0F, 0x5E, 0xCA}, "divsd %xmm2,%xmm1", 4},
      {1, {0xF2, 0x0F, 0x51, 0xC0}, "sqrtsd %xmm0,%xmm0", 4},
      {1, {0xF2, 0x0F, 0x2A, 0xC8}, "cvtsi2sd %eax,%xmm1", 4},
      {1, {0x66, 0x0F, 0xC5, 0xC0, 0x03}, "pextrw $3,%xmm0,%eax", 5},
      {1, {0x0F, 0x58, 0x00}, ".byte 0x0f,0x58", 2},
  };
  for (const DecodeCase& c : cases) {
    uint32_t length = 0;
    std::string text = decodeOne(c.bytes, c.full, &length);
    // The expected texts differ from row to row, so the text alone identifies a failing one.
    EXPECT_EQ(text, c.text) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

// Register names of the translator's roles and labels of targets replace the plain forms.
TEST(TDisasm, CallbacksReplaceNames) {
  // Word registers use their processor numbers, so 5 is ebp and 0 is eax. Byte registers start at
  // 8, which makes 9 cl. A null answer keeps the plain name: 88 C8 gives "movb rByte,%al" because
  // 8 has no role.
  auto roles = [](int number) -> const char* {
    return number == 5 ? "bFrame" : number == 0 ? "rTemp" : number == 9 ? "rByte" : nullptr;
  };
  // The callback receives the computed target rather than the displacement. Both jump forms
  // therefore find the same label: 0x1000 + 2 + 5 and 0x1000 + 6 + 1 are each 0x1007.
  auto labels = [](uint32_t address) -> const char* {
    return address == 0x1007 ? "nm@007" : address == 0x1105 ? "" : nullptr;
  };
  // In the second row, ModRM 44 with SIB 85 names ebp as base and eax as index and destination, so
  // one instruction shows the role names in all three places. Its zero displacement is left out of
  // the text.
  struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{0x8B, 0x45, 0x08}, "mov 8(bFrame),rTemp"},
      {{0x8B, 0x44, 0x85, 0x00}, "mov (bFrame,rTemp,4),rTemp"},
      {{0x88, 0xC8}, "movb rByte,%al"},
      {{0x74, 0x05}, "jz nm@007"},
      {{0xE8, 0x00, 0x01, 0x00, 0x00}, "call _1105"},
      {{0x0F, 0x84, 0x01, 0x00, 0x00, 0x00}, "jz nm@007"},
  };
  for (const auto& c : cases) {
    // decodeOne needs somewhere to store the length, but this test compares the text alone.
    uint32_t length = 0;
    EXPECT_EQ(decodeOne(c.bytes, 1, &length, roles, labels), c.text);
  }
}

// Callback names too long for the line are cut at the line buffer instead of overrunning it.
TEST(TDisasm, LongNamesStayWithinTheLine) {
  // The name must outlive the call, hence the static array. Static storage starts zeroed and
  // memset leaves the last byte alone, so the name is 299 characters and a terminator.
  auto huge = [](int) -> const char* {
    static char name[300];
    memset(name, 'r', sizeof name - 1);
    return name;
  };
  // Base, index and destination are all registers, so the long name is asked for three times in
  // one line.
  const uint8_t bytes[] = {0x8B, 0x44, 0x85, 0x00};
  // The eight bytes beyond the permitted line are a guard area that shows an overrun.
  char text[disasmLineSize + 8];
  // Filling with a known character makes any write into the guard area visible.
  memset(text, 'x', sizeof text);
  uint32_t next = disasmBytes(bytes, sizeof bytes, listedAt, text, huge, nullptr, 1);
  // Cutting the text must not change how many bytes are consumed, or a listing would lose its
  // place.
  EXPECT_EQ(next, listedAt + 4);
  // The line is filled as far as it can be, with the last position kept for the terminator.
  EXPECT_EQ(strlen(text), static_cast<size_t>(disasmLineSize - 1));
  EXPECT_EQ(text[disasmLineSize], 'x');
}

// The stream form reads live memory, writes only non-empty text and answers the next address.
TEST(TDisasm, StreamFormsWriteTextAndAnswerNextAddress) {
  // Holds four instructions of 1, 1, 2 and 3 bytes. The last is kept for the 16-bit call.
  static const uint8_t code[] = {0xF3, 0xA5, 0xDB, 0xC0, 0x8B, 0x47, 0x04};
  FILE* f = testTempFile();
  ASSERT_NE(f, nullptr);
  // The stream functions take the code's location as a 32-bit number, so the array's address must
  // fit in 32 bits.
  uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code));
  // Each answer is the start address for the next call, so the order of the calls decides which
  // instruction is read.
  at = disasmFull(at, f, nullptr, nullptr);
  // The bars separate the outputs. An instruction that writes nothing shows up as two bars side by
  // side, as DB C0 does.
  fputc('|', f);
  at = disasmFull(at, f, nullptr, nullptr);
  fputc('|', f);
  at = disasmFull(at, f, nullptr, nullptr);
  fputc('|', f);
  // Three instructions have been passed, 1 + 1 + 2 = 4 bytes, including the one that wrote no
  // text.
  EXPECT_EQ(at, reinterpret_cast<uintptr_t>(code) + 4);
  // disasmPlain decodes as 16-bit code. With 32-bit defaults the same bytes would name edi and eax
  // instead of bx and ax.
  uint32_t next = disasmPlain(at, f, nullptr, nullptr);
  EXPECT_EQ(next, at + 3);
  // A stream that was written must be repositioned before it is read, and reading has to begin at
  // the start.
  rewind(f);
  char buffer[128] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buffer, n), "repe|movs||mov 4(%bx),%ax");
}

// A range lists one line per instruction; an instruction cut by the end becomes .byte lines.
TEST(TDisasm, RangeListsLinesAndCutsTruncatedInstructions) {
  // The E8 at offset 5 needs four displacement bytes but only three follow. It is listed alone,
  // and decoding resumes at the next byte, where 00 01 happens to form a whole addb. The final 0F
  // lacks its second opcode byte and is listed alone too.
  const uint8_t code[] = {0x55, 0x8B, 0xEC, 0xDB, 0xC0, 0xE8, 0x00, 0x01, 0x0F};
  char out[256];
  size_t n = disasmRange(code, sizeof code, 0x400000, out, sizeof out, nullptr, nullptr, 1);
  // Each line is the address, a colon, a tab and the text. DB C0 has no text but keeps its line,
  // so the addresses stay complete.
  const char* expected =
      "400000:\tpush %ebp\n"
      "400001:\tmov %esp,%ebp\n"
      "400003:\t\n"
      "400005:\t.byte 0xe8\n"
      "400006:\taddb %al,(%ecx)\n"
      "400008:\t.byte 0xf\n";
  EXPECT_STREQ(out, expected);
  // The count leaves out the terminator.
  EXPECT_EQ(n, strlen(expected));
  // Room for nine characters and a terminator: six digits, the colon, the tab and the first letter
  // of "push".
  char small[10];
  // The answer is the full length even when the output is cut, so a caller can compare it with its
  // buffer size to detect truncation.
  EXPECT_EQ(disasmRange(code, sizeof code, 0x400000, small, sizeof small, nullptr, nullptr, 1), n);
  EXPECT_STREQ(small, "400000:\tp");
  // Five bytes end exactly after DB C0, so nothing is truncated. The final false drops the address
  // and tab from each line.
  n = disasmRange(code, 5, 0x400000, out, sizeof out, nullptr, nullptr, 1, false);
  EXPECT_STREQ(out, "push %ebp\nmov %esp,%ebp\n\n");
  EXPECT_EQ(n, strlen(out));
}

// The length decoder agrees with the bytes each form consumes, immediates after ModRM included.
TEST(TDisasm, LengthsOfModRMImmediateCombinations) {
  // The first row adds up as opcode, ModRM, SIB, 4 displacement and 4 immediate bytes, 11 in all.
  // Prefixes change both sizes: after 67 66, opcode 81 takes a 2-byte address and a 2-byte
  // immediate, giving 8. For F7 the middle field of ModRM decides: 04 selects test, which has an
  // immediate, and 1C selects neg, which has none, hence 7 against 3.
  struct {
    std::vector<uint8_t> bytes;
    uint32_t length;
  } cases[] = {
      {{0xC7, 0x84, 0x24, 0, 1, 0, 0, 1, 2, 3, 4}, 11},
      {{0x81, 0x05, 0, 0x20, 0, 0, 1, 0, 0, 0}, 10},
      {{0x66, 0xC7, 0x45, 0x08, 0x34, 0x12}, 6},
      {{0x69, 0xC0}, 1},
      {{0x67, 0x66, 0x81, 0x06, 0x00, 0x10, 0x34, 0x12}, 8},
      {{0xF7, 0x04, 0x24, 1, 0, 0, 0}, 7},
      {{0xF7, 0x1C, 0x24}, 3},
      {{0x0F, 0xBA, 0x2C, 0x24, 3}, 5},
  };
  for (const auto& c : cases) {
    // The byte count is passed as the bound, so the decoder is told where each row ends.
    EXPECT_EQ(disasmLength(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 1), c.length)
        << "first byte " << static_cast<int>(c.bytes[0]);
  }
}

}  // namespace
