// Checks the listing disassembler against objdump's decoding of a fixed corpus of byte sequences.
//
// The reference file (made at build time by tDisasmGolden.py) holds, per sequence, the length
// and AT&T text objdump gives for its first instruction. What is compared:
// - Lengths, for every sequence that both decoders know: ours must consume exactly objdump's
//   bytes. Where ours prints ".byte" (opcodes outside its tables) it must consume just its
//   prefixes and the one byte (two after 0F). Skipped: objdump's "(bad)", VEX and XOP
//   encodings (C4/C5 with mod 3, 8F with a non-zero reg field), and F6/F7 with reg 1, which
//   our tables mark as unknown ("f6/1?") and decode without the immediate.
// - Texts, where the two notations can be mapped: mnemonics through objdump's size suffixes
//   (l, w) and a table of our names against objdump's (jz/je, fldd/fldl, retf/lret, ...);
//   operands token by token with numbers compared by value (our decimal and signed forms
//   against objdump's hexadecimal; a byte or word value against its sign extension; in 16-bit
//   code targets modulo 0x10000), zero displacements dropped, our bare "cl", "ax" and segment
//   names given their "%", "_target" read as a number, xchg and test operands in either order.
//   Implicit operands objdump adds to string and xlat forms are not compared. x87 register
//   forms compare by mnemonic only (objdump writes both stack operands, and its AT&T
//   sub/subr and div/divr names are swapped). Skipped: empty texts (x87 forms without a name),
//   names our tables mark with "?", register forms of DA, DB and DF other than the named ones
//   (our tables give them the arithmetic names), C6/C7 with reg other than 0, and 66 90.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tran/tDisasm.h"

namespace {

constexpr uint32_t slotSize = 32;
constexpr uint8_t padByte = 0x90;

struct GoldenEntry {
  int mode;  // 32 or 16
  uint32_t offset;
  std::vector<uint8_t> bytes;
  uint32_t length;
  std::string text;
};

// Reads the reference file; answers false when it is missing.
bool loadGolden(std::vector<GoldenEntry>* entries) {
#ifdef DISASM_GOLDEN_PATH
  FILE* f = fopen(DISASM_GOLDEN_PATH, "r");
  if (!f) f = fopen((std::string("Z:") + DISASM_GOLDEN_PATH).c_str(), "r");
  if (!f) return false;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* fields[5] = {};
    char* p = line;
    for (int i = 0; i < 5; i++) {
      fields[i] = p;
      p = strchr(p, i < 4 ? '\t' : '\n');
      if (!p) break;
      *p++ = 0;
    }
    if (!fields[4]) continue;
    GoldenEntry e;
    e.mode = atoi(fields[0]);
    e.offset = static_cast<uint32_t>(strtoul(fields[1], nullptr, 16));
    for (const char* h = fields[2]; h[0] && h[1]; h += 2) {
      char pair[3] = {h[0], h[1], 0};
      e.bytes.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    e.length = static_cast<uint32_t>(atoi(fields[3]));
    e.text = fields[4];
    entries->push_back(e);
  }
  fclose(f);
  return !entries->empty();
#else
  (void)entries;
  return false;
#endif
}

// Answers whether b is a prefix our decoder takes in that mode.
bool isPrefix(uint8_t b, int mode) {
  if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) return true;
  return mode == 32 && b >= 0x64 && b <= 0x67;
}

// Facts about one sequence: its prefixes, opcode and ModRM byte.
struct Shape {
  size_t prefixes = 0;
  bool operand16 = false;
  bool segment = false;
  bool twoByte = false;
  uint8_t opcode = 0;
  uint8_t modrm = 0;
};

// Reads the prefixes, opcode and ModRM byte of a sequence.
Shape shapeOf(const GoldenEntry& e) {
  Shape s;
  while (s.prefixes < e.bytes.size() && isPrefix(e.bytes[s.prefixes], e.mode)) {
    uint8_t p = e.bytes[s.prefixes++];
    if (p == 0x66) s.operand16 = !s.operand16;
    if (p != 0x66 && p != 0x67) s.segment = true;
  }
  if (e.mode == 16) s.operand16 = true;
  size_t at = s.prefixes;
  if (e.mode == 32 && e.bytes[at] == 0x0F) {
    s.twoByte = true;
    at++;
  }
  s.opcode = e.bytes[at];
  s.modrm = at + 1 < e.bytes.size() ? e.bytes[at + 1] : 0;
  return s;
}

// Decodes the sequence as it stood in its slot; answers the text and the length.
std::string decodeEntry(const GoldenEntry& e, uint32_t* length) {
  std::vector<uint8_t> slot = e.bytes;
  slot.resize(slotSize, padByte);
  char text[disasmLineSize];
  uint32_t next =
      disasmBytes(slot.data(), slotSize, e.offset, text, nullptr, nullptr, e.mode == 32);
  *length = next - e.offset;
  return text;
}

// Answers whether the sequence lies outside what both decoders share.
bool lengthExcluded(const GoldenEntry& e, const Shape& s) {
  if (e.length == 0 || e.text.find("(bad)") != std::string::npos) return true;
  if (s.twoByte) return false;
  int reg = (s.modrm >> 3) & 7;
  if ((s.opcode == 0xC4 || s.opcode == 0xC5) && (s.modrm >> 6) == 3) return true;
  if (s.opcode == 0x8F && reg != 0) return true;
  if ((s.opcode == 0xF6 || s.opcode == 0xF7) && reg == 1) return true;
  return false;
}

// Answers whether the texts of a sequence are not comparable.
bool textExcluded(const std::string& ours, const Shape& s) {
  if (ours.empty() || ours.compare(0, 6, ".byte ") == 0) return true;
  if (ours.find('?') != std::string::npos) return true;
  bool registerForm = (s.modrm >> 6) == 3;
  if (s.twoByte) return false;
  int reg = (s.modrm >> 3) & 7;
  if (registerForm && (s.opcode == 0xDA || s.opcode == 0xDB || s.opcode == 0xDF)) {
    bool named = (s.opcode == 0xDB && s.modrm >= 0xE2 && s.modrm <= 0xE4) ||
                 (s.opcode == 0xDF && s.modrm == 0xE0);
    if (!named) return true;
  }
  if ((s.opcode == 0xC6 || s.opcode == 0xC7) && reg != 0) return true;
  if (s.operand16 && s.opcode == 0x90) return true;
  return false;
}

// Our mnemonics that objdump spells otherwise.
const char* const mnemonicAliases[][2] = {
    {"jz", "je"}, {"jnz", "jne"}, {"jpe", "jp"}, {"jpo", "jnp"}, {"jcxz", "jecxz"},
    {"cbw", "cwtl"}, {"cbw", "cbtw"}, {"cwd", "cltd"}, {"cwd", "cwtd"}, {"wait", "fwait"},
    {"retf", "lret"}, {"callf", "lcall"}, {"jmpf", "ljmp"}, {"call", "lcall"}, {"jmp", "ljmp"},
    {"movz", "movzw"}, {"movs", "movsw"}, {"fstcw", "fnstcw"}, {"fstsw", "fnstsw"},
    {"fstenv", "fnstenv"}, {"fsave", "fnsave"}, {"fclex", "fnclex"}, {"finit", "fninit"},
    {"fsetpm", "fnsetpm"},
};

// Answers objdump's mnemonic for one of our x87 memory forms, or "" when it has none.
std::string x87MemoryName(const std::string& ours) {
  static const char* const fixed[][2] = {
      {"flds", "flds"}, {"fldd", "fldl"}, {"fldh", "fildl"}, {"fldi", "filds"},
      {"fsts", "fsts"}, {"fstd", "fstl"}, {"fsth", "fistl"}, {"fsti", "fists"},
      {"fstps", "fstps"}, {"fstpd", "fstpl"}, {"fstph", "fistpl"}, {"fstpi", "fistps"},
      {"fldx", "fldt"}, {"fstpx", "fstpt"}, {"fldb", "fbld"}, {"fstpb", "fbstp"},
      {"fldl", "fildll"}, {"fstpl", "fistpll"}, {"fldenv", "fldenv"}, {"frstor", "frstor"},
      {"fldcw", "fldcw"}, {"fstenv", "fnstenv"}, {"fsave", "fnsave"}, {"fstcw", "fnstcw"},
      {"fstsw", "fnstsw"},
  };
  for (const auto& pair : fixed) {
    if (ours == pair[0]) return pair[1];
  }
  static const char* const arithmetic[] = {"fadd", "fmul", "fcom", "fcomp",
                                           "fsub", "fsubr", "fdiv", "fdivr"};
  for (const char* op : arithmetic) {
    std::string base = op;
    if (ours.size() != base.size() + 1 || ours.compare(0, base.size(), base) != 0) continue;
    char size = ours.back();
    if (size == 's') return base + "s";
    if (size == 'd') return base + "l";
    if (size == 'h') return "fi" + base.substr(1) + "l";
    if (size == 'i') return "fi" + base.substr(1) + "s";
  }
  return "";
}

// Folds the x87 register-form names: drops our "~" and the r of the sub/div reversed forms.
std::string foldX87(std::string name) {
  std::string out;
  for (char ch : name) {
    if (ch != '~') out += ch;
  }
  if ((out.compare(0, 4, "fsub") == 0 || out.compare(0, 4, "fdiv") == 0) && out.size() > 4 &&
      out[4] == 'r') {
    out.erase(4, 1);
  }
  return out;
}

// Answers whether our mnemonic names objdump's.
bool mnemonicsMatch(const std::string& ours, const std::string& theirs, const Shape& s) {
  bool x87 = !s.twoByte && s.opcode >= 0xD8 && s.opcode <= 0xDF;
  if (x87 && (s.modrm >> 6) != 3) {
    // objdump names the 16-bit environment forms with an "s"
    std::string expected = x87MemoryName(ours);
    return expected == theirs || (s.operand16 && expected + "s" == theirs);
  }
  if (x87) {
    for (const auto& alias : mnemonicAliases) {
      if (ours == alias[0] && theirs == alias[1]) return true;
    }
    return foldX87(ours) == foldX87(theirs);
  }
  std::vector<std::string> forms = {theirs};
  if (theirs.size() > 2 && (theirs.back() == 'l' || theirs.back() == 'w')) {
    forms.push_back(theirs.substr(0, theirs.size() - 1));
  }
  std::vector<std::string> names = {ours};
  if (ours.size() > 2 && ours.back() == 'b') names.push_back(ours.substr(0, ours.size() - 1));
  for (const auto& alias : mnemonicAliases) {
    if (ours == alias[0]) names.push_back(alias[1]);
  }
  for (const auto& form : forms) {
    for (const auto& name : names) {
      if (form == name) return true;
    }
  }
  return false;
}

struct Token {
  bool number;
  uint32_t value;
  std::string text;
};

// Splits an operand string (blanks removed) into numbers, %registers and single characters.
std::vector<Token> tokenize(const std::string& text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    bool negative =
        ch == '-' && i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1]));
    if (isdigit(static_cast<unsigned char>(ch)) || negative) {
      size_t start = i;
      if (negative) i++;
      uint32_t value;
      if (text.compare(i, 2, "0x") == 0) {
        i += 2;
        size_t digits = i;
        while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) i++;
        value =
            static_cast<uint32_t>(strtoul(text.substr(digits, i - digits).c_str(), nullptr, 16));
      } else {
        size_t digits = i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) i++;
        value =
            static_cast<uint32_t>(strtoul(text.substr(digits, i - digits).c_str(), nullptr, 10));
      }
      if (negative) value = 0u - value;
      tokens.push_back({true, value, text.substr(start, i - start)});
    } else if (ch == '%') {
      size_t start = i++;
      while (i < text.size() && isalnum(static_cast<unsigned char>(text[i]))) i++;
      tokens.push_back({false, 0, text.substr(start, i - start)});
    } else {
      tokens.push_back({false, 0, std::string(1, ch)});
      i++;
    }
  }
  // a zero displacement before a base register says nothing
  std::vector<Token> kept;
  for (size_t k = 0; k < tokens.size(); k++) {
    if (tokens[k].number && tokens[k].value == 0 && k + 1 < tokens.size() &&
        tokens[k + 1].text == "(")
      continue;
    kept.push_back(tokens[k]);
  }
  return kept;
}

// Answers whether our number and objdump's name the same operand value.
bool numbersMatch(uint32_t ours, uint32_t theirs, bool wrap16) {
  if (ours == theirs) return true;
  if (theirs < 0x100 && ours == static_cast<uint32_t>(static_cast<int8_t>(theirs))) return true;
  if (theirs < 0x10000 && ours == static_cast<uint32_t>(static_cast<int16_t>(theirs))) return true;
  return wrap16 && (ours & 0xFFFF) == (theirs & 0xFFFF);
}

// Answers whether two operand token lists agree, numbers by value.
bool tokensMatch(const std::vector<Token>& ours, const std::vector<Token>& theirs, bool wrap16) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); i++) {
    if (ours[i].number != theirs[i].number) return false;
    if (ours[i].number ? !numbersMatch(ours[i].value, theirs[i].value, wrap16)
                       : ours[i].text != theirs[i].text) {
      return false;
    }
  }
  return true;
}

// Removes the blanks of a string.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ') out += ch;
  }
  return out;
}

// Gives our bare register words ("cl", "ax", segment names) their "%", "ST(" its objdump
// spelling, and turns "_target" into a number.
std::string normalizeOurOperands(const std::string& text) {
  static const char* const bare[] = {"cl", "ax", "es", "cs", "ss", "ds", "fs", "gs"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool boundary = i == 0 || strchr(",(:*", text[i - 1]);
    bool done = false;
    if (boundary && text[i] != '%') {
      for (const char* word : bare) {
        size_t n = strlen(word);
        if (text.compare(i, n, word) == 0 && (i + n == text.size() || strchr(",:)", text[i + n]))) {
          out += '%';
          out += word;
          i += n;
          done = true;
          break;
        }
      }
    }
    if (done) continue;
    if (text.compare(i, 3, "ST(") == 0) {
      out += "%st(";
      i += 3;
    } else if (text[i] == '_' && boundary) {
      out += "0x";
      i++;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Drops objdump's "%eiz" pseudo index, in "(,%eiz,n)" and in ",%eiz,n".
std::string dropEiz(std::string text) {
  size_t at;
  while ((at = text.find("%eiz")) != std::string::npos) {
    size_t close = text.find(')', at);
    if (close == std::string::npos) break;
    if (at >= 2 && text.compare(at - 2, 2, "(,") == 0) {
      text.erase(at - 2, close - at + 3);
    } else if (at >= 1 && text[at - 1] == ',') {
      text.erase(at - 1, close - at + 1);
    } else {
      break;
    }
  }
  return text;
}

// Splits operands at their top-level commas.
std::vector<std::string> splitOperands(const std::string& text) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char ch : text) {
    if (ch == '(') depth++;
    if (ch == ')') depth--;
    if (ch == ',' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

// Answers an empty string when our text matches objdump's, else why it does not.
std::string compareTexts(const std::string& oursText, const std::string& theirsText,
                         const Shape& s) {
  size_t space = oursText.find(' ');
  std::string ourMnemonic = oursText.substr(0, space);
  std::string ourOperands = space == std::string::npos ? "" : squeeze(oursText.substr(space));

  std::string theirs = theirsText;
  size_t only = theirs.find("(287 only)");
  if (only != std::string::npos) theirs.erase(only);
  std::vector<std::string> words;
  for (size_t at = 0; at < theirs.size();) {
    size_t end = theirs.find(' ', at);
    if (end == std::string::npos) end = theirs.size();
    if (end > at) words.push_back(theirs.substr(at, end - at));
    at = end + 1;
  }
  static const char* const prefixWords[] = {"addr16", "data16", "addr32", "data32", "es", "cs",
                                            "ss", "ds", "fs", "gs", "notrack"};
  while (words.size() > 1) {
    bool dropped = false;
    for (const char* w : prefixWords) {
      if (words[0] == w) {
        words.erase(words.begin());
        dropped = true;
        break;
      }
    }
    if (!dropped) break;
  }
  if (words.empty()) return "objdump text empty";
  std::string theirMnemonic = words[0];
  size_t hint = theirMnemonic.find(',');
  if (hint != std::string::npos) theirMnemonic.erase(hint);
  std::string theirOperands;
  for (size_t k = 1; k < words.size(); k++) theirOperands += words[k];

  if (!mnemonicsMatch(ourMnemonic, theirMnemonic, s)) return "mnemonic";
  bool x87Register = !s.twoByte && s.opcode >= 0xD8 && s.opcode <= 0xDF && (s.modrm >> 6) == 3;
  if (x87Register || ourOperands.empty()) return "";

  theirOperands = dropEiz(theirOperands);
  if ((theirMnemonic.compare(0, 5, "lcall") == 0 || theirMnemonic.compare(0, 4, "ljmp") == 0) &&
      theirOperands[0] == '$') {
    size_t comma = theirOperands.find(',');
    theirOperands = theirOperands.substr(1, comma - 1) + ":" + theirOperands.substr(comma + 2);
  }
  if (theirMnemonic.compare(0, 5, "enter") == 0) {
    std::string plain;
    for (char ch : theirOperands) {
      if (ch != '$') plain += ch;
    }
    theirOperands = plain;
  }
  std::string ours = normalizeOurOperands(ourOperands);
  if (ours.compare(0, 3, "$1,") == 0 && theirOperands[0] != '$') ours.erase(0, 3);

  bool wrap16 = s.operand16;
  if (tokensMatch(tokenize(ours), tokenize(theirOperands), wrap16)) return "";
  if (ourMnemonic.compare(0, 4, "xchg") == 0 || ourMnemonic.compare(0, 4, "test") == 0) {
    std::vector<std::string> parts = splitOperands(ours);
    if (parts.size() == 2 &&
        tokensMatch(tokenize(parts[1] + "," + parts[0]), tokenize(theirOperands), wrap16)) {
      return "";
    }
  }
  return "operands";
}

// Formats an entry for a failure message.
std::string describe(const GoldenEntry& e, const std::string& ours, uint32_t length) {
  std::string hex;
  char byte[4];
  for (uint8_t b : e.bytes) {
    snprintf(byte, sizeof byte, "%02x ", b);
    hex += byte;
  }
  char tail[64];
  snprintf(tail, sizeof tail, " at %lx (mode %d): ours %u \"", static_cast<unsigned long>(e.offset),
           e.mode, length);
  return hex + tail + ours + "\", objdump " + std::to_string(e.length) + " \"" + e.text + "\"";
}

class TDisasmObjdump : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!loadGolden(&entries)) GTEST_SKIP() << "no objdump reference data in this build";
  }
  std::vector<GoldenEntry> entries;
};

// Every known instruction of the corpus is as long as objdump finds it.
TEST_F(TDisasmObjdump, LengthsMatch) {
  size_t compared = 0;
  int failures = 0;
  for (const GoldenEntry& e : entries) {
    Shape s = shapeOf(e);
    uint32_t length = 0;
    std::string ours = decodeEntry(e, &length);
    if (ours.compare(0, 6, ".byte ") == 0) {
      uint32_t expected = static_cast<uint32_t>(s.prefixes) + (s.twoByte ? 2 : 1);
      if (length != expected && failures++ < 30) ADD_FAILURE() << describe(e, ours, length);
      continue;
    }
    if (lengthExcluded(e, s)) continue;
    compared++;
    if (length != e.length && failures++ < 30) ADD_FAILURE() << describe(e, ours, length);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(compared, 30000u);
}

// Every comparable text of the corpus names objdump's mnemonic and operands.
TEST_F(TDisasmObjdump, TextsMatch) {
  int perOpcode[512] = {};
  size_t compared = 0;
  int failures = 0;
  for (const GoldenEntry& e : entries) {
    Shape s = shapeOf(e);
    uint32_t length = 0;
    std::string ours = decodeEntry(e, &length);
    if (lengthExcluded(e, s) || textExcluded(ours, s) || length != e.length) continue;
    compared++;
    std::string why = compareTexts(ours, e.text, s);
    if (why.empty()) continue;
    int key = (s.twoByte ? 256 : 0) + s.opcode;
    if (perOpcode[key]++ < 2 && failures < 60)
      ADD_FAILURE() << why << ": " << describe(e, ours, length);
    failures++;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(compared, 25000u);
}

}  // namespace
