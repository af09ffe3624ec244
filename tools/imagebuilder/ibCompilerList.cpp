// ibCompilerList.cpp: readable listings of compiled methods, their literals and nested blocks.
#include "ibCompiler.h"

#include <cstdio>

namespace {

// Describes a literal in a few words.
std::string literalText(const IbLiteral& l) {
    switch (l.kind) {
    case IbLitKind::smallInteger: return std::to_string(l.intValue);
    // Large integers, arrays and byte arrays are shown by size alone, which keeps each on one
    // short line.
    case IbLitKind::largeInteger: return std::string(l.negative ? "-" : "") + "large(" + std::to_string(l.bytes.size()) + " bytes)";
    case IbLitKind::floatValue: return std::to_string(l.number) + " (Float)";
    case IbLitKind::doubleValue: return std::to_string(l.number) + " (Double)";
    case IbLitKind::character: return "$" + std::string(1, (char)l.intValue);
    case IbLitKind::string: return "'" + std::string(l.bytes.begin(), l.bytes.end()) + "'";
    case IbLitKind::symbol: return "#" + l.text;
    case IbLitKind::array: return "#(" + std::to_string(l.elements.size()) + " elements)";
    case IbLitKind::byteArray: return "#[" + std::to_string(l.bytes.size()) + " bytes]";
    case IbLitKind::nil: return "nil";
    case IbLitKind::trueValue: return "true";
    case IbLitKind::falseValue: return "false";
    // A binding with a defining class reads Class.Name; with no class recorded, the bare name is
    // shown.
    case IbLitKind::binding: return "binding " + (l.bindingClass.empty() ? l.text : l.bindingClass + "." + l.text);
    // A nonzero intValue marks the metaclass, printed with a trailing "class".
    case IbLitKind::classObject: return "class " + l.text + (l.intValue ? " class" : "");
    // The block's own code is not shown here; listInto prints it after the instructions of the
    // enclosing method.
    case IbLitKind::blockMethod: return "block method";
    case IbLitKind::cleanBlock: return "clean block";
    }
    return "?";
}

// Names one instruction of the bytecode set with its operands.
std::string mnemonic(const std::vector<uint8_t>& bc, size_t pc, int* len) {
    int op = bc[pc];
    // Operands past the end read as 0, so a truncated last instruction can still be listed without
    // reading outside the vector.
    auto at = [&](size_t k) { return pc + k < bc.size() ? (int)bc[pc + k] : 0; };
    *len = 1;
    auto two = [&](const std::string& s) { *len = 2; return s + " " + std::to_string(at(1)); };
    auto three = [&](const std::string& s) {
        *len = 3;
        // Setting the length here, together with the text, is what moves listInto past the
        // operands. A new multi-byte instruction must go through these helpers or set the length
        // itself.
        return s + " " + std::to_string(at(1)) + " " + std::to_string(at(2));
    };
    // The first three tests give just an upper bound and rely on their order: 20 reaches the
    // second and becomes pushTemp 4. Values 44 to 51 match nothing and end as invalid.
    if (op <= 15) return "pushInst " + std::to_string(op);
    if (op <= 27) return "pushTemp " + std::to_string(op - 16);
    if (op <= 43) return "pushLit " + std::to_string(op - 28);
    if (op >= 52 && op <= 63) return "pushLitVar " + std::to_string(op - 52);
    if (op >= 76 && op <= 83) return "popTemp " + std::to_string(op - 76);
    if (op >= 88 && op <= 95) return "popInst " + std::to_string(op - 88);
    // The number shown is the count of bytes skipped after this instruction, not a position: 109
    // lists as +3.
    if (op >= 107 && op <= 111) return "jump +" + std::to_string(op - 106);
    if (op >= 112 && op <= 127) return "send0 lit " + std::to_string(op - 112);
    if (op >= 128 && op <= 143) return "send1 lit " + std::to_string(op - 128);
    if (op >= 144 && op <= 151) return "send2 lit " + std::to_string(op - 144);
    if (op >= 152 && op <= 159) return "self send0 lit " + std::to_string(op - 152);
    // The range spans 32 opcodes, exactly the size of the special-selector table, so the index
    // needs no further test.
    if (op >= 160 && op <= 191) return std::string("special ") + ibSpecialSelectors[op - 160].name;
    if (op >= 192 && op <= 199) return "jumpFalse +" + std::to_string(op - 191);
    switch (op) {
    case 64: return "nop";
    case 68: return "pushSelf";
    case 69: return "pop pushSelf";
    case 70: return "pushNil";
    case 71: return "pushTrue";
    case 72: return "pushFalse";
    case 73: return "push0";
    case 74: return "push1";
    case 75: return "push2";
    case 84: return "pushThisContext";
    case 86: return "pop pushTemp 0";
    case 87: return "pop pushTemp 1";
    case 96: return "^self";
    case 98: return "^nil";
    case 99: return "^true";
    case 100: return "^false";
    case 101: return "^top";
    case 102: case 106: return "pop";
    case 103: return "loopHead";
    case 104: return "dup";
    case 105: return "pop dup";
    case 200: return "push1 special +";
    case 203: return two("pushCopied");
    // Packed operands are printed raw. A listed 67 means literal 3 with two arguments, since the
    // low five bits are the literal and the rest the count.
    case 204: return two("sendUnchecked");
    case 205: return two("sendObject");
    case 206: return two("specialObject");
    case 207: return two("fullBlock lit");
    case 208: return two("pushInst");
    case 209: return two("pushTemp");
    case 210: return two("pushLit");
    case 211: return two("pushLitVar");
    case 212: return two("newArray size-1");
    case 213: return two("consArray size-1");
    case 215: return two("pushChar");
    case 216: return two("pushInt");
    case 217: return two("pushTempField");
    case 218: return two("popInst");
    case 219: return two("popTemp");
    case 220: return two("popTempField");
    case 222: return two("nonLocalReturn depth");
    case 223: return two("specialUnchecked");
    case 240: return two("special");
    case 241: return two("send");
    case 242: return two("superSend");
    case 243: return three("sendObject args lit");
    case 244: return three("sendUnchecked args lit");
    case 245: return three("pushTempField temp field");
    case 246: return three("popTempField temp field");
    case 247: return three("fullCopyingBlock lit n");
    case 249: {
        *len = 3;
        // The high byte is sign-extended before the low byte is added: 255 and 254 give -1 * 256 +
        // 254 = -2.
        return "pushInt " + std::to_string((int)(int8_t)at(1) * 256 + at(2));
    }
    case 250: return three("copyingBlock lit n");
    case 252: return three("send args lit");
    case 253: return three("superSend args lit");
    case 254:
        // When the code ends after three bytes, the fourth reads as 0, which is not the marker, so
        // the shorter form is chosen.
        if (at(3) != ibPrimitiveReturnMarker) return three("primitive");
        *len = 4;
        // The primitive number appears as its two bytes, high one first: 394 is listed as 1 138.
        return "primitive " + std::to_string(at(1)) + " " + std::to_string(at(2)) + " C";
    default: break;
    }
    if (op >= 224 && op <= 227) {
        *len = 2;
        // Backward jumps show an absolute position, unlike the forward ones: 227 with operand 250
        // at position 20 is listed as going to 16.
        return "loopBack to " + std::to_string((int)pc + 2 + (op - 228) * 256 + at(1));
    }
    if (op >= 228 && op <= 231) {
        *len = 2;
        return "jump +" + std::to_string(((op - 228) << 8) + at(1));
    }
    if (op >= 232 && op <= 235) {
        *len = 2;
        return "jumpFalse +" + std::to_string(((op - 232) << 8) + at(1));
    }
    if (op >= 236 && op <= 239) {
        *len = 2;
        // Opcode 237 with operand 4 skips 256 + 4 = 260 bytes, counted from the end of this
        // two-byte instruction.
        return "jumpTrue +" + std::to_string(((op - 236) << 8) + at(1));
    }
    // The length is still 1 here, so the listing resumes at the next byte and an unknown opcode
    // does not stop it.
    return "invalid " + std::to_string(op);
}

// Appends the listing of a method and, indented, of its block methods.
void listInto(const IbMethod& m, const std::string& indent, std::string& out) {
    char line[160];
    // A block is headed [] in place of its selector, which tells it apart from the method that
    // contains it.
    std::snprintf(line, sizeof line, "%s%s%s>>%s  args %d temps %d%s%s\n", indent.c_str(), m.className.c_str(),
                  m.classSide ? " class" : "", m.isBlock ? "[]" : m.selector.c_str(), m.numArgs, m.numTemps,
                  m.smallHeader ? "  small header" : "", m.frameSize ? "  extended frame" : "");
    out += line;
    for (size_t i = 0; i < m.literals.size(); i++)
        out += indent + "  lit " + std::to_string(i) + ": " + literalText(m.literals[i]) + "\n";
    // The step comes from mnemonic, which sets a length of at least 1 for every opcode, so the
    // loop always advances.
    for (size_t pc = 0; pc < m.bytecodes.size();) {
        int len = 1;
        std::string text = mnemonic(m.bytecodes, pc, &len);
        std::string bytes;
        // The second condition stops at the end of the code, where a truncated instruction has
        // fewer bytes than its length says.
        for (int k = 0; k < len && pc + (size_t)k < m.bytecodes.size(); k++)
            bytes += std::to_string(m.bytecodes[pc + (size_t)k]) + " ";
        std::snprintf(line, sizeof line, "%s  %3zu  %-12s %s\n", indent.c_str(), pc, bytes.c_str(), text.c_str());
        out += line;
        pc += (size_t)len;
    }
    // Testing the pointer instead of the literal's kind covers copying and clean blocks alike. The
    // recursion indents each nesting level by four more spaces.
    for (const IbLiteral& l : m.literals)
        if (l.block) listInto(*l.block, indent + "    ", out);
}

}  // namespace

// Lists a method: its counts, literals, each instruction, then its block methods indented.
std::string ibListMethod(const IbMethod& m) {
    std::string out;
    // listInto appends to the string it is given, so the method and its nested blocks build up one
    // text in order.
    listInto(m, "", out);
    return out;
}
