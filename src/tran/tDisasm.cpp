// A small table-driven x86 disassembler for code listings: decodes one instruction into text.
#include "tran/tDisasm.h"

#include <cstring>

namespace {

// The per-call decoding state; lives for one call of the decoder.
struct DisasmContext {
  char* out;                        // next free position in line
  char line[disasmLineSize];        // the text of one instruction
  FILE* stream;                     // where the text goes, or nullptr
  const uint8_t* code;              // next byte to read
  const uint8_t* base;              // the byte that stands at address
  const uint8_t* limit;             // first unreadable byte, or nullptr for no bound
  uint32_t address;                 // listed address of base
  DisasmRegisterName registerName;
  DisasmAddressLabel addressLabel;
  uint16_t opcode;
  uint16_t modrm;
  uint16_t registerField;
  int32_t displacement;
  int16_t sibIndex;
  uint8_t sibScale;
  bool codeIs32;
  bool operandIs32;
  bool addressIs32;
  bool overran;
  bool wordSource;                  // a register ModRM operand is 16 bits wide (movz, movs)
  int segmentOverride;
};

// Runs of NUL-separated strings picked by position (the last string ends with an extra NUL).
constexpr char aluMnemonics[] = "add\0or\0adc\0sbb\0and\0sub\0xor\0cmp\0";
constexpr char groupMnemonics[] =
    "test\0f6/1?\0not\0neg\0mul\0imul\0div\0idiv\0"
    "inc\0dec\0call *\0callf *\0jmp *\0jmpf *\0push\0fe/7?\0";
constexpr char groupOperandTemplates[] = "b $Q,B\0 $C,W\0b $Q,B\0 $Q,W\0";
constexpr char aluOperandTemplates[] = "Xb H,B\0X R,W\0Xb B,H\0X W,R\0";
constexpr char shiftMnemonics[] = "rol\0ror\0rcl\0rcr\0shl\0shr\0sh6??\0sar\0";
constexpr char registerNames[] = "ax\0cx\0dx\0bx\0sp\0bp\0si\0di\0al\0cl\0dl\0bl\0ah\0ch\0dh\0bh\0";
constexpr char segmentNames[] = "es\0cs\0ss\0ds\0fs\0gs\0s6?\0s7?\0";
constexpr char x87Mnemonics[] =
    "fadd\0fmul\0fcom\0fcomp\0fsub\0fsubr\0fdiv\0fdivr\0"
    "fld\0\0fst\0fstp\0\0\0\0\0";
constexpr char x87ControlMnemonics[] =
    "fldenv\0\0frstor\0fldb\0fldcw\0fldx\0\0fldl\0"
    "fstenv\0\0fsave\0fstpb\0fstcw\0fstpx\0fstsw\0fstpl\0";
constexpr char x87SizeTemplates[] = "s W\0h W\0d W\0i W\0";
constexpr char x87RegisterSuffixes[] = "\0p\0~\0~p\0";
constexpr char x87ConstantMnemonics[] =
    "fchs\0fabs\0\0\0ftst\0fxam\0\0\0"
    "fld1\0fldl2t\0fldl2e\0fldpi\0fldlg2\0fldln2\0fldz\0\0"
    "f2xm1\0fyl2x\0fptan\0fpatan\0fxtract\0\0fdecstp\0fincstp\0"
    "fprem\0fyl2xp1\0fsqrt\0\0frndint\0fscale\0\0\0";
constexpr char bitTestMnemonics[] = "bt0?\0bt1?\0bt2?\0bt3?\0bt\0bts\0btr\0btc\0";

// The one-byte opcode map: a template per opcode, or nullptr where a rule of the decoder
// (ALU forms, prefixes, the 0F escape) or nothing applies.
constexpr const char* opcodeTemplates[256] = {
    // 00-0F
    nullptr, nullptr, nullptr, nullptr, "addb $Q,ZH", "add $C,ZR", "push T", "pop T",
    nullptr, nullptr, nullptr, nullptr, "orb $Q,ZH", "or $C,ZR", "push T", nullptr,
    // 10-1F
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "push T", "pop T",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "push T", "pop T",
    // 20-2F
    nullptr, nullptr, nullptr, nullptr, "andb $Q,ZH", "and $C,ZR", nullptr, "daa",
    nullptr, nullptr, nullptr, nullptr, "subb $Q,ZH", "sub $C,ZR", nullptr, "das",
    // 30-3F
    nullptr, nullptr, nullptr, nullptr, "xorb $Q,ZH", "xor $C,ZR", nullptr, "aaa",
    nullptr, nullptr, nullptr, nullptr, "cmpb $Q,ZH", "cmp $C,ZR", nullptr, "aas",
    // 40-4F
    "inc R", "inc R", "inc R", "inc R", "inc R", "inc R", "inc R", "inc R",
    "dec R", "dec R", "dec R", "dec R", "dec R", "dec R", "dec R", "dec R",
    // 50-5F
    "push R", "push R", "push R", "push R", "push R", "push R", "push R", "push R",
    "pop R", "pop R", "pop R", "pop R", "pop R", "pop R", "pop R", "pop R",
    // 60-6F
    "pusha", "popa", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "push $C", nullptr, "push $Q", nullptr, nullptr, nullptr, nullptr, nullptr,
    // 70-7F
    "joJ", "jnoJ", "jbJ", "jaeJ", "jzJ", "jnzJ", "jbeJ", "jaJ",
    "jsJ", "jnsJ", "jpeJ", "jpoJ", "jlJ", "jgeJ", "jleJ", "jgJ",
    // 80-8F
    "X", "X", "X", "X", "Xtestb B,H", "Xtest W,R", "Xxchgb B,H", "Xxchg W,R",
    "movA", "movA", "movA", "movA", "Xmov S,W", "Xlea W,R", "Xmov W,S", "Xpop W",
    // 90-9F
    "nop", "xchg R,ZR", "xchg R,ZR", "xchg R,ZR", "xchg R,ZR", "xchg R,ZR", "xchg R,ZR",
    "xchg R,ZR", "cbw", "cwd", "call ", "wait", "pushf", "popf", "sahf", "lahf",
    // A0-AF
    "movb D,ZH", "mov D,ZR", "movb ZH,D", "mov ZR,D", "movsb", "movs", "cmpsb", "cmps",
    "testb $Q,ZH", "test $C,ZR", "stosb", "stos", "lodsb", "lods", "scasb", "scas",
    // B0-BF
    "movb $Q,H", "movb $Q,H", "movb $Q,H", "movb $Q,H", "movb $Q,H", "movb $Q,H", "movb $Q,H",
    "movb $Q,H", "mov $C,R", "mov $C,R", "mov $C,R", "mov $C,R", "mov $C,R", "mov $C,R",
    "mov $C,R", "mov $C,R",
    // C0-CF
    "XFb $K,B", "XF $K,W", "ret $", "ret", "Xles W,R", "Xlds W,R", "Xmovb $Q,B", "Xmov $C,W",
    "enter ", "leave", "retf $", "retf", nullptr, nullptr, nullptr, nullptr,
    // D0-DF
    "XFb $1,B", "XF $1,W", "XFb cl,B", "XF cl,W", nullptr, nullptr, nullptr, "xlat",
    "X", "X", "X", "X", "X", "X", "X", "X",
    // E0-EF
    "loopneJ", "loopeJ", "loopJ", "jcxzJ", nullptr, nullptr, nullptr, nullptr,
    "call", "jmp", "jmp ", "jmpJ", nullptr, nullptr, nullptr, nullptr,
    // F0-FF
    nullptr, nullptr, "rep(ne)", "repe", nullptr, "cmc", "X", "X",
    "clc", "stc", nullptr, nullptr, "cld", "std", "X", "X",
};

// Answers the n-th string (from 0) of a run of NUL-separated strings.
const char* nthString(int n, const char* list) {
  while (n-- > 0) list += strlen(list) + 1;
  return list;
}

// Counts the strings of a run (it ends where an empty string is followed by the final NUL).
int countStrings(const char* list, size_t sizeWithNul) {
  int count = 0;
  for (size_t at = 0; at + 1 < sizeWithNul; at += strlen(list + at) + 1) count++;
  return count;
}

// Answers the listed address of the next byte to read.
uint32_t currentAddress(const DisasmContext* c) {
  return c->address + static_cast<uint32_t>(c->code - c->base);
}

// Reads the next code byte; past the readable bound it answers 0 and notes the overrun.
uint32_t readByte(DisasmContext* c) {
  uint32_t b = 0;
  if (c->limit && c->code >= c->limit) {
    c->overran = true;
  } else {
    b = *c->code;
  }
  c->code++;
  return b;
}

// Reads a little-endian 16-bit field.
uint32_t readWord(DisasmContext* c) {
  uint32_t low = readByte(c);
  return low | (readByte(c) << 8);
}

// Reads a little-endian 32-bit field.
uint32_t readLong(DisasmContext* c) {
  uint32_t low = readWord(c);
  return low | (readWord(c) << 16);
}

// Sign-extends an 8-bit value.
int32_t signExtend8(uint32_t v) { return static_cast<int8_t>(v); }

// Sign-extends a 16-bit value.
int32_t signExtend16(uint32_t v) { return static_cast<int16_t>(v); }

// Copies text into the line, stopping where the line buffer is full.
void appendText(DisasmContext* c, const char* text) {
  char* end = c->line + disasmLineSize - 1;
  while (*text && c->out < end) *c->out++ = *text++;
  *c->out = 0;
}

// Appends one character to the line.
void appendChar(DisasmContext* c, char ch) {
  char text[2] = {ch, 0};
  appendText(c, text);
}

// Appends a value in decimal.
void appendDecimal(DisasmContext* c, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  appendText(c, text);
}

// Appends a value in the signed form: small values decimal, others signed hexadecimal.
void appendSigned(DisasmContext* c, int32_t value) {
  char text[16];
  if (value >= -9 && value <= 9) {
    snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  } else if (value > 9) {
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  } else {
    snprintf(text, sizeof text, "-0x%lx",
             static_cast<unsigned long>(0u - static_cast<uint32_t>(value)));
  }
  appendText(c, text);
}

// Appends a value in the unsigned form: 0-9 decimal, any other value 32-bit hexadecimal.
void appendUnsigned(DisasmContext* c, uint32_t value) {
  char text[16];
  if (value <= 9) {
    snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  } else {
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  }
  appendText(c, text);
}

// Appends a register, by the caller's name for it when it has one; wide picks the 32-bit name.
void appendRegister(DisasmContext* c, int number, bool wide) {
  const char* name = c->registerName ? c->registerName(number) : nullptr;
  if (name && *name) {
    appendText(c, name);
    return;
  }
  appendChar(c, '%');
  if (number < 8 && wide) appendChar(c, 'e');
  appendText(c, nthString(number, registerNames));
}

// Appends a branch or call target, by the caller's label for it when it has one.
void appendAddress(DisasmContext* c, uint32_t address) {
  const char* name = c->addressLabel ? c->addressLabel(address) : nullptr;
  if (name && *name) {
    appendText(c, name);
    return;
  }
  char text[16];
  snprintf(text, sizeof text, "_%lx", static_cast<unsigned long>(address));
  appendText(c, text);
}

// Appends a segment register's name (no "%").
void appendSegment(DisasmContext* c, int code) { appendText(c, nthString(code & 7, segmentNames)); }

// Reads a ModRM byte with its SIB byte and displacement; the SIB base replaces the r/m field.
void decodeModRM(DisasmContext* c) {
  c->modrm = static_cast<uint16_t>(readByte(c));
  c->registerField = (c->modrm >> 3) & 7;
  int mod = c->modrm >> 6;
  c->sibIndex = -1;
  if (c->addressIs32 && (c->modrm & 7) == 4 && mod != 3) {
    uint32_t sib = readByte(c);
    c->modrm = static_cast<uint16_t>((c->modrm & ~7u) | (sib & 7));
    c->sibScale = static_cast<uint8_t>(sib >> 6);
    int index = (sib >> 3) & 7;
    c->sibIndex = static_cast<int16_t>(index == 4 ? -1 : index);
  }
  int rm = c->modrm & 7;
  c->displacement = 0;
  if (mod == 1) {
    c->displacement = signExtend8(readByte(c));
  } else if (mod == 2) {
    c->displacement =
        c->addressIs32 ? static_cast<int32_t>(readLong(c)) : signExtend16(readWord(c));
  } else if (mod == 0) {
    if (c->addressIs32 && rm == 5) {
      c->displacement = static_cast<int32_t>(readLong(c));
    } else if (!c->addressIs32 && rm == 6) {
      uint32_t word = readWord(c);
      c->displacement = c->codeIs32 ? signExtend16(word) : static_cast<int32_t>(word);
    }
  }
}

// Appends the ModRM operand: a register when mod is 3, else the memory operand.
void appendOperand(DisasmContext* c, bool byteRegisters) {
  int mod = c->modrm >> 6;
  int rm = c->modrm & 7;
  if (mod == 3) {
    appendRegister(c, rm + (byteRegisters ? 8 : 0), c->operandIs32 && !c->wordSource);
    return;
  }
  if (c->segmentOverride >= 0) {
    appendSegment(c, c->segmentOverride);
    appendChar(c, ':');
  }
  if (c->displacement != 0) appendSigned(c, c->displacement);
  if (c->addressIs32) {
    if (mod == 0 && rm == 5) {
      if (c->sibIndex >= 0) {
        appendText(c, "(,");
        appendRegister(c, c->sibIndex, true);
        appendChar(c, ',');
        appendDecimal(c, 1 << c->sibScale);
        appendChar(c, ')');
      } else if (c->displacement == 0) {
        appendChar(c, '0');  // a direct address 0 must still show an operand
      }
      return;
    }
    appendChar(c, '(');
    appendRegister(c, rm, true);
    if (c->sibIndex >= 0) {
      appendChar(c, ',');
      appendRegister(c, c->sibIndex, true);
      appendChar(c, ',');
      appendDecimal(c, 1 << c->sibScale);
    }
    appendChar(c, ')');
    return;
  }
  if (mod == 0 && rm == 6) {
    if (c->displacement == 0) appendChar(c, '0');
    return;
  }
  static constexpr int8_t firstOfPair[8] = {3, 3, 5, 5, 6, 7, 5, 3};
  static constexpr int8_t secondOfPair[8] = {6, 7, 6, 7, -1, -1, -1, -1};
  appendChar(c, '(');
  appendRegister(c, firstOfPair[rm], false);
  if (secondOfPair[rm] >= 0) {
    appendChar(c, ',');
    appendRegister(c, secondOfPair[rm], false);
  }
  appendChar(c, ')');
}

// Interprets one template: capital letters decode and print operands, the rest is copied.
void expandTemplate(DisasmContext* c, const char* tmpl) {
  for (; *tmpl; tmpl++) {
    switch (*tmpl) {
      case 'X':
        decodeModRM(c);
        break;
      case 'A':
        expandTemplate(c, nthString(c->opcode & 3, aluOperandTemplates));
        break;
      case 'R':
        appendRegister(c, c->registerField & 7, c->operandIs32);
        break;
      case 'H':
        appendRegister(c, (c->registerField & 7) + 8, c->operandIs32);
        break;
      case 'Z':
        c->registerField = 0;
        break;
      case 'W':
        appendOperand(c, false);
        break;
      case 'B':
        appendOperand(c, true);
        break;
      case 'S':
        appendSegment(c, (c->modrm >> 3) & 7);
        break;
      case 'T':
        c->modrm = c->opcode;
        appendSegment(c, (c->modrm >> 3) & 7);
        break;
      case 'F':
        appendText(c, nthString(c->registerField & 7, shiftMnemonics));
        break;
      case 'C':
        appendSigned(
            c, c->operandIs32 ? static_cast<int32_t>(readLong(c)) : signExtend16(readWord(c)));
        break;
      case 'Q':
        appendSigned(c, signExtend8(readByte(c)));
        break;
      case 'K':
        appendDecimal(c, static_cast<int32_t>(readByte(c)));
        break;
      case 'D':
        // the override belongs to the direct address as much as to a ModRM operand
        if (c->segmentOverride >= 0) {
          appendSegment(c, c->segmentOverride);
          appendChar(c, ':');
        }
        appendUnsigned(
            c, c->addressIs32 ? readLong(c) : static_cast<uint32_t>(signExtend16(readWord(c))));
        break;
      case 'J': {
        int32_t offset = signExtend8(readByte(c));
        appendChar(c, ' ');
        appendAddress(c, currentAddress(c) + static_cast<uint32_t>(offset));
        return;
      }
      default:
        appendChar(c, *tmpl);
        break;
    }
  }
}

// Reads a relative field of the operand size and appends " " and the branch target.
void appendRelativeTarget(DisasmContext* c) {
  int32_t offset = c->operandIs32 ? static_cast<int32_t>(readLong(c)) : signExtend16(readWord(c));
  appendChar(c, ' ');
  appendAddress(c, currentAddress(c) + static_cast<uint32_t>(offset));
}

// Prints an x87 instruction (D8-DF) whose ModRM byte has been decoded.
void decodeX87(DisasmContext* c, uint32_t b) {
  int reg = c->registerField & 7;
  int op = b & 7;
  int size = (b >> 1) & 3;
  if ((c->modrm >> 6) != 3) {
    const char* name = nthString(reg + 8 * (op & 1), x87Mnemonics);
    if (*name) {
      appendText(c, name);
      expandTemplate(c, nthString(size, x87SizeTemplates));
    } else if (reg >= 4) {
      name = nthString((reg & 3) * 4 + (op >> 1), x87ControlMnemonics);
      if (*name) {
        appendText(c, name);
        expandTemplate(c, " W");
      }
    }
    return;
  }
  int i = c->modrm & 7;
  const char* name = nullptr;
  if ((op & 1) == 0 && (op == 0 || (reg != 2 && reg != 3))) {
    appendText(c, nthString(reg, x87Mnemonics));
    appendText(c, nthString(size, x87RegisterSuffixes));
    name = "";
  } else if (b == 0xD9 && reg == 0) {
    name = "fld";
  } else if (b == 0xDD && reg == 0) {
    name = "ffree";
  } else if (b == 0xD9 && reg == 1) {
    name = "fxch";
  } else if (b == 0xDD && reg == 2) {
    name = "fst";
  } else if (b == 0xDD && reg == 3) {
    name = "fstp";
  }
  if (name) {
    appendText(c, name);
    appendText(c, " ST(");
    appendDecimal(c, i);
    appendChar(c, ')');
    return;
  }
  if (b == 0xD9 && c->modrm == 0xD0) {
    appendText(c, "fnop");
  } else if (b == 0xDE && c->modrm == 0xD9) {
    appendText(c, "fcompp");
  } else if (b == 0xDB && c->modrm >= 0xE2 && c->modrm <= 0xE4) {
    appendText(c, nthString(c->modrm - 0xE2, "fclex\0finit\0fsetpm\0"));
  } else if (b == 0xDF && c->modrm == 0xE0) {
    appendText(c, "fstsw ax");
  } else if (b == 0xD9 && reg >= 4) {
    appendText(c, nthString(c->modrm & 0x1F, x87ConstantMnemonics));
  }
}

// Prints a two-byte instruction after the 0F escape.
void decodeTwoByte(DisasmContext* c) {
  uint32_t op = readByte(c);
  c->opcode = static_cast<uint16_t>(op);
  const char* tmpl = nullptr;
  switch (op) {
    case 0x1F: tmpl = "Xnop W"; break;
    case 0xA2: tmpl = "cpuid"; break;
    case 0xAF: tmpl = "Ximul W,R"; break;
    case 0xB2: tmpl = "Xlss W,R"; break;
    case 0xB4: tmpl = "Xlfs W,R"; break;
    case 0xB5: tmpl = "Xlgs W,R"; break;
    case 0xB6: tmpl = "Xmovzb B,R"; break;
    case 0xB7: tmpl = "Xmovz W,R"; break;
    case 0xBE: tmpl = "Xmovsb B,R"; break;
    case 0xBF: tmpl = "Xmovs W,R"; break;
    case 0xA0: case 0xA8: tmpl = "push T"; break;
    case 0xA1: case 0xA9: tmpl = "pop T"; break;
    default: break;
  }
  if (tmpl) {
    // the zero- and sign-extending word moves read a 16-bit register
    c->wordSource = op == 0xB7 || op == 0xBF;
    expandTemplate(c, tmpl);
  } else if (op == 0xBA) {
    decodeModRM(c);
    appendText(c, nthString(c->registerField & 7, bitTestMnemonics));
    expandTemplate(c, " $K,W");
  } else if (op >= 0x80 && op <= 0x8F) {
    const char* jump = opcodeTemplates[0x70 + (op & 15)];
    for (; *jump && *jump != 'J'; jump++) appendChar(c, *jump);
    appendRelativeTarget(c);
  } else {
    appendText(c, ".byte 0x0f,");
    appendUnsigned(c, op);
  }
}

// The scalar double SSE2 form after F2 0F, or nullptr: the moves, the conversion of a 32-bit integer,
// the square root and the four operations (the forms the inline Double primitives write).
const char* scalarDoubleName(uint32_t op) {
  switch (op) {
    case 0x10: case 0x11: return "movsd";
    case 0x2A: return "cvtsi2sd";
    case 0x51: return "sqrtsd";
    case 0x58: return "addsd";
    case 0x59: return "mulsd";
    case 0x5C: return "subsd";
    case 0x5E: return "divsd";
    default: return nullptr;
  }
}

// Appends an SSE register.
void appendXmm(DisasmContext* c, int number) {
  appendText(c, "%xmm");
  appendDecimal(c, number & 7);
}

// Appends the ModRM operand of an SSE form: an SSE register when mod is 3 (a general register
// for gpr), else the memory operand.
void appendXmmOperand(DisasmContext* c, bool gpr) {
  if ((c->modrm >> 6) == 3 && !gpr) {
    appendXmm(c, c->modrm & 7);
  } else {
    c->operandIs32 = true;
    appendOperand(c, false);
  }
}

// The byte at the given distance ahead without consuming it (0 past the readable bound).
uint32_t peekByte(const DisasmContext* c, uint32_t ahead) {
  const uint8_t* at = c->code + ahead;
  return c->limit && at >= c->limit ? 0 : *at;
}

// Prints a scalar double SSE2 instruction after F2 0F op.
void decodeScalarDouble(DisasmContext* c, uint32_t op) {
  decodeModRM(c);
  appendText(c, scalarDoubleName(op));
  appendChar(c, ' ');
  if (op == 0x11) {
    appendXmm(c, c->registerField);
    appendChar(c, ',');
    appendXmmOperand(c, false);
  } else {
    appendXmmOperand(c, op == 0x2A);
    appendChar(c, ',');
    appendXmm(c, c->registerField);
  }
}

// Prints pextrw (66 0F C5): a word of an SSE register into a general register.
void decodeExtractWord(DisasmContext* c) {
  decodeModRM(c);
  appendText(c, "pextrw $");
  uint32_t selector = readByte(c);
  appendDecimal(c, static_cast<int32_t>(selector));
  appendChar(c, ',');
  appendXmm(c, c->modrm & 7);
  appendChar(c, ',');
  appendRegister(c, c->registerField, true);
}

// Writes the line to the stream when it holds text, empties it and answers the next address.
uint32_t flushLine(DisasmContext* c, char* copy) {
  if (c->out != c->line && c->stream) fputs(c->line, c->stream);
  if (copy) memcpy(copy, c->line, static_cast<size_t>(c->out - c->line) + 1);
  c->out = c->line;
  c->line[0] = 0;
  return currentAddress(c);
}

// Decodes one instruction through the context set up by the caller.
uint32_t decodeInstruction(DisasmContext* c, bool full, char* copy) {
  c->out = c->line;
  c->line[0] = 0;
  c->codeIs32 = c->operandIs32 = c->addressIs32 = full;
  c->segmentOverride = -1;
  c->overran = false;
  c->wordSource = false;
  c->sibIndex = -1;
  c->sibScale = 0;
  c->displacement = 0;
  c->modrm = 0;
  for (;;) {
    uint32_t b = readByte(c);
    c->opcode = c->registerField = static_cast<uint16_t>(b);
    if (full && b == 0xF2 && peekByte(c, 0) == 0x0F && scalarDoubleName(peekByte(c, 1))) {
      readByte(c);
      decodeScalarDouble(c, readByte(c));
      break;
    }
    if (full && b == 0x0F && !c->operandIs32 && peekByte(c, 0) == 0xC5 && (peekByte(c, 1) >> 6) == 3) {
      readByte(c);
      decodeExtractWord(c);
      break;
    }
    const char* tmpl = opcodeTemplates[b];
    if (tmpl) expandTemplate(c, tmpl);
    if (b < 0x40 && (b & 7) <= 3) {
      appendText(c, nthString((b >> 3) & 7, aluMnemonics));
      expandTemplate(c, "A");
    } else if (b == 0xE8 || b == 0xE9) {
      appendRelativeTarget(c);
    } else if (b == 0x9A || b == 0xEA) {
      uint32_t offset;
      if (c->codeIs32) {
        offset = c->operandIs32 ? readLong(c) : static_cast<uint32_t>(signExtend16(readWord(c)));
      } else {
        offset = readWord(c);
      }
      appendUnsigned(c, readWord(c));
      appendChar(c, ':');
      appendUnsigned(c, offset);
    } else if (b == 0xC2 || b == 0xCA) {
      appendUnsigned(c, readWord(c));
    } else if (b == 0xC8) {
      appendUnsigned(c, readWord(c));
      appendChar(c, ',');
      appendUnsigned(c, readByte(c));
    } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) {
      c->segmentOverride = (b >> 3) & 3;
      continue;
    } else if (full && (b == 0x64 || b == 0x65)) {
      c->segmentOverride = b & 7;
      continue;
    } else if (full && b == 0x67) {
      c->addressIs32 = !c->addressIs32;
      continue;
    } else if (full && b == 0x66) {
      c->operandIs32 = !c->operandIs32;
      continue;
    } else if (b == 0xF6 || b == 0xF7 || b == 0xFE || b == 0xFF) {
      c->registerField = static_cast<uint16_t>(c->registerField + (b & 8));
      appendText(c, nthString(c->registerField, groupMnemonics));
      if (c->registerField == 0) {
        expandTemplate(c, nthString(b & 1, groupOperandTemplates));
      } else {
        expandTemplate(c, (b & 1) ? " W" : "b B");
      }
    } else if (b >= 0x80 && b <= 0x83) {
      appendText(c, nthString(c->registerField & 7, aluMnemonics));
      expandTemplate(c, nthString(b & 3, groupOperandTemplates));
    } else if (b >= 0xD8 && b <= 0xDF) {
      decodeX87(c, b);
    } else if (full && b == 0x0F) {
      decodeTwoByte(c);
    } else if (!tmpl) {
      appendText(c, ".byte ");
      appendUnsigned(c, b);
    }
    break;
  }
  return flushLine(c, copy);
}

}  // namespace

// Decodes one instruction at address and writes its text to stream.
uint32_t disasmInstruction(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                           DisasmAddressLabel addressLabel, int full) {
  DisasmContext c;
  c.stream = stream;
  c.base = c.code = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  c.limit = nullptr;
  c.address = address;
  c.registerName = registerName;
  c.addressLabel = addressLabel;
  return decodeInstruction(&c, full != 0, nullptr);
}

// Decodes one instruction of 32-bit code.
uint32_t disasmFull(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                    DisasmAddressLabel addressLabel) {
  return disasmInstruction(address, stream, registerName, addressLabel, 1);
}

// Decodes one instruction of 16-bit code.
uint32_t disasmPlain(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                     DisasmAddressLabel addressLabel) {
  return disasmInstruction(address, stream, registerName, addressLabel, 0);
}

// Decodes one instruction held in a buffer, listed as standing at address, into text.
uint32_t disasmBytes(const uint8_t* code, uint32_t size, uint32_t address, char* text,
                     DisasmRegisterName registerName, DisasmAddressLabel addressLabel, int full,
                     bool* overran) {
  DisasmContext c;
  c.stream = nullptr;
  c.base = c.code = code;
  c.limit = code + size;
  c.address = address;
  c.registerName = registerName;
  c.addressLabel = addressLabel;
  uint32_t next = decodeInstruction(&c, full != 0, text);
  if (overran) *overran = c.overran;
  return next;
}

// Answers the length of the instruction held in a buffer.
uint32_t disasmLength(const uint8_t* code, uint32_t size, int full) {
  char text[disasmLineSize];
  return disasmBytes(code, size, 0, text, nullptr, nullptr, full);
}

// Disassembles a buffer into lines of address and text.
size_t disasmRange(const uint8_t* code, uint32_t size, uint32_t address, char* out,
                   size_t outSize, DisasmRegisterName registerName,
                   DisasmAddressLabel addressLabel, int full, bool withAddresses) {
  size_t needed = 0;
  char text[disasmLineSize];
  char line[disasmLineSize + 16];
  if (outSize > 0) out[0] = 0;
  uint32_t at = 0;
  while (at < size) {
    bool overran = false;
    uint32_t next = disasmBytes(code + at, size - at, address + at, text, registerName,
                                addressLabel, full, &overran);
    uint32_t length = next - (address + at);
    if (overran) {
      snprintf(text, sizeof text, code[at] <= 9 ? ".byte %u" : ".byte 0x%x",
               static_cast<unsigned>(code[at]));
      length = 1;
    }
    int n = withAddresses ? snprintf(line, sizeof line, "%lx:\t%s\n",
                                     static_cast<unsigned long>(address + at), text)
                          : snprintf(line, sizeof line, "%s\n", text);
    if (n > 0) {
      if (needed + 1 < outSize) {
        size_t room = outSize - needed - 1;
        size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        memcpy(out + needed, line, take);
        out[needed + take] = 0;
      }
      needed += static_cast<size_t>(n);
    }
    at += length;
  }
  return needed;
}

// Checks that every table has its expected number of entries and that the templates use
// only known letters, with J (which ends a template) only at the end.
bool disasmVerify() {
  struct ListCheck {
    const char* list;
    size_t size;
    int count;
  };
  const ListCheck lists[] = {
      {aluMnemonics, sizeof aluMnemonics, 8},
      {groupMnemonics, sizeof groupMnemonics, 16},
      {groupOperandTemplates, sizeof groupOperandTemplates, 4},
      {aluOperandTemplates, sizeof aluOperandTemplates, 4},
      {shiftMnemonics, sizeof shiftMnemonics, 8},
      {registerNames, sizeof registerNames, 16},
      {segmentNames, sizeof segmentNames, 8},
      {x87Mnemonics, sizeof x87Mnemonics, 16},
      {x87ControlMnemonics, sizeof x87ControlMnemonics, 16},
      {x87SizeTemplates, sizeof x87SizeTemplates, 4},
      {x87RegisterSuffixes, sizeof x87RegisterSuffixes, 4},
      {x87ConstantMnemonics, sizeof x87ConstantMnemonics, 32},
      {bitTestMnemonics, sizeof bitTestMnemonics, 8},
  };
  for (const ListCheck& check : lists) {
    if (countStrings(check.list, check.size) != check.count) return false;
  }
  for (int b = 0; b < 256; b++) {
    const char* tmpl = opcodeTemplates[b];
    bool aluForm = b < 0x40 && (b & 7) <= 3;
    if (aluForm && tmpl) return false;
    if (!tmpl) continue;
    for (const char* p = tmpl; *p; p++) {
      if (*p >= 'A' && *p <= 'Z' && !strchr("XARHZWBSTFCQKDJ", *p)) return false;
      if (*p == 'J' && p[1]) return false;
    }
  }
  for (int b = 0x70; b < 0x80; b++) {
    size_t length = strlen(opcodeTemplates[b]);
    if (length < 2 || opcodeTemplates[b][length - 1] != 'J') return false;
  }
  return true;
}
