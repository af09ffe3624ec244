#!/usr/bin/env python3
"""Builds the disassembler's reference data: a fixed corpus of x86 instruction byte sequences
and, for each, the length and text that binutils' objdump gives for its first instruction.

Usage: tDisasmGolden.py OBJDUMP OUTPUT

Every sequence stands alone in a 32-byte slot padded with 0x90, so objdump is back in step at
each slot start whatever it made of the bytes before. Output lines:
    MODE<TAB>OFFSET<TAB>HEXBYTES<TAB>LENGTH<TAB>TEXT
MODE is 32 or 16, OFFSET the slot's address (hex), HEXBYTES the sequence without padding,
LENGTH objdump's length of the slot's first instruction (0 when objdump fell out of step)
and TEXT its text with blanks collapsed.
"""
import os
import subprocess
import sys
import tempfile

SLOT = 32
PAD = 0x90
PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x0F}
MODRM_OPS = ([b for b in range(0x40) if b & 7 <= 3] +
             [0x62, 0x63, 0x69, 0x6B] + list(range(0x80, 0x90)) +
             [0xC0, 0xC1, 0xC4, 0xC5, 0xC6, 0xC7, 0xD0, 0xD1, 0xD2, 0xD3] +
             list(range(0xD8, 0xE0)) + [0xF6, 0xF7, 0xFE, 0xFF])
TWO_BYTE_MODRM = [0xAF, 0xB2, 0xB4, 0xB5, 0xB6, 0xB7, 0xBA, 0xBE, 0xBF]


class Lcg:
    """A small fixed generator, so the corpus is the same on every host."""

    def __init__(self, seed):
        self.state = seed

    def byte(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 16) & 0xFF

    def bytes(self, n):
        return [self.byte() for _ in range(n)]


def tail(rng, lead):
    """Trailing bytes after lead: random operand bytes, but never an x87 byte after a wait."""
    if lead and lead[-1] == 0x9B:
        return [PAD] * 10
    return rng.bytes(10)


def corpus32(rng):
    """The 32-bit sequences: every opcode with its ModRM, SIB, prefix and two-byte forms."""
    seqs = []
    others = [b for b in range(256) if b not in PREFIXES and b not in MODRM_OPS]
    # every ModRM byte after each opcode that takes one
    for b in MODRM_OPS:
        for m in range(256):
            seqs.append([b, m] + tail(rng, [b, m]))
    # opcodes without ModRM, several operand patterns each
    for b in others:
        for _ in range(8):
            seqs.append([b] + tail(rng, [b]))
    # every SIB byte under the three memory mods, with and without an immediate after it
    for op, reg in ((0x8B, 0x08), (0xC7, 0x00), (0x81, 0x38), (0xD9, 0x00)):
        for mod in (0x04, 0x44, 0x84):
            for sib in range(256):
                seqs.append([op, mod | reg, sib] + tail(rng, [sib]))
    # two-byte opcodes
    for c in range(256):
        for _ in range(2 if not 0x80 <= c <= 0x8F else 8):
            seqs.append([0x0F, c] + tail(rng, [c]))
    for c in TWO_BYTE_MODRM:
        for m in range(256):
            seqs.append([0x0F, c, m] + tail(rng, [m]))
    # single prefixes before every opcode
    for p in (0x66, 0x67, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65):
        for b in range(256):
            if b in PREFIXES:
                continue
            for _ in range(3):
                seqs.append([p, b] + tail(rng, [b]))
    # address- and operand-size prefixes under every ModRM byte of common forms
    for p in (0x66, 0x67):
        for b in (0x01, 0x8B, 0x81, 0x83, 0xC7, 0xF7, 0xFF, 0xD9, 0xDD, 0x8D):
            for m in range(256):
                seqs.append([p, b, m] + tail(rng, [m]))
    for b in (0xB6, 0xB7, 0xBE, 0xBF, 0xAF, 0x84, 0x8C):
        for m in range(0, 256, 3):
            seqs.append([0x66, 0x0F, b, m] + tail(rng, [m]))
    # prefix pairs
    for pair in ((0x66, 0x67), (0x67, 0x66), (0x26, 0x66), (0x64, 0x67), (0x2E, 0x65)):
        for b in (0x8B, 0x89, 0xC7, 0x81, 0xA1, 0xA3, 0xE8, 0xFF):
            for _ in range(16):
                seqs.append(list(pair) + [b] + tail(rng, [b]))
    return seqs


def corpus16(rng):
    """The 16-bit sequences: common ModRM forms in full, every other opcode a few times."""
    seqs = []
    full = (0x01, 0x03, 0x88, 0x8B, 0x89, 0x8D, 0xC7, 0x81, 0x83, 0xF7, 0xFF, 0xD9, 0xDD, 0xC1)
    for b in full:
        for m in range(256):
            seqs.append([b, m] + tail(rng, [m]))
    for b in range(256):
        if b in full or b in (0xF0, 0xF2, 0xF3):
            continue
        for _ in range(4):
            seqs.append([b] + tail(rng, [b]))
    return seqs


def run_objdump(objdump, machine, seqs):
    """Lays the sequences out in slots, disassembles them and answers {slot: (length, text)}."""
    image = bytearray()
    for s in seqs:
        image += bytes(s) + bytes([PAD] * (SLOT - len(s)))
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(image)
        path = f.name
    try:
        out = subprocess.run([objdump, "-D", "-z", "-b", "binary", "-m", machine, "-M", "att",
                              "--insn-width=16", path], check=True, capture_output=True,
                             text=True).stdout
    finally:
        os.unlink(path)
    found = {}
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) < 3 or not parts[0].strip().endswith(":"):
            continue
        try:
            at = int(parts[0].strip()[:-1], 16)
        except ValueError:
            continue
        if at % SLOT:
            continue
        length = len(parts[1].split())
        text = " ".join("\t".join(parts[2:]).split())
        found[at] = (length, text)
    return found


def main():
    """Writes the reference file for both modes."""
    objdump, output = sys.argv[1], sys.argv[2]
    lines = []
    for mode, machine, seqs in (("32", "i386", corpus32(Lcg(0x51A7))),
                                ("16", "i8086", corpus16(Lcg(0x1616)))):
        found = run_objdump(objdump, machine, seqs)
        for i, s in enumerate(seqs):
            length, text = found.get(i * SLOT, (0, "?"))
            lines.append("%s\t%x\t%s\t%d\t%s\n" % (mode, i * SLOT, bytes(s).hex(), length, text))
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
