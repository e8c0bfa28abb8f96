"""Checks the Windows module's machine code for aligned 256-/512-bit vector moves to or from memory.

GCC for Windows x64 keeps the stack aligned to 16 bytes only (GCC bug 54412), yet may spill AVX2
and AVX-512 registers with aligned moves, which fault when the slot is not 32-/64-byte aligned;
the build has the assembler encode aligned moves as unaligned (-Wa,-muse-unaligned-vector-move).
This finds any instruction that would still need a 32-/64-byte aligned address: one with a ymm
or zmm register and a memory operand among
- vmovaps, vmovapd, vmovdqa (VEX), vmovdqa32, vmovdqa64 (EVEX): the aligned moves, masked or not;
- vmovntps, vmovntpd, vmovntdq, vmovntdqa: the non-temporal moves, which have no unaligned form
  (the assembler option leaves them as they are).
Nothing else can fault on a 16-byte aligned stack: legacy SSE instructions need 16 bytes at most,
and VEX/EVEX arithmetic, unaligned moves, broadcasts, masked loads and gathers need no alignment.

Usage: objdump -d -C --no-show-raw-insn MODULE | aligned_vector_moves.py
(prints what it checked; exits 1 naming each offending instruction and its function)
"""

import re
import sys

ALIGNED = {
    "vmovaps", "vmovapd", "vmovdqa", "vmovdqa32", "vmovdqa64",
    "vmovntps", "vmovntpd", "vmovntdq", "vmovntdqa",
}
# objdump's AT&T lines: "  address:<tab>[{pseudo-prefix} ]mnemonic operands[ # note]".
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(?:\{\w+\}\s+)?([a-z0-9]+)\s*([^#]*)")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
WIDE_REGISTER = re.compile(r"%[yz]mm\d+")
DECORATION = re.compile(r"\{[^}]*\}")  # AVX-512 masking, zeroing and rounding


def operands(text):
    """The operands, split at the commas outside a memory operand's parentheses."""
    parts, depth, current = [], 0, ""
    for char in DECORATION.sub("", text):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def has_memory_operand(text):
    # Registers are %name and immediates $value; anything else addresses memory.
    return any(not part.startswith(("%", "$")) for part in operands(text))


def main():
    function = "?"
    instructions = wide = wide_memory = 0
    offences = []
    for line in sys.stdin:
        line = line.rstrip("\n")
        if match := FUNCTION.match(line):
            function = match.group(1)
            continue
        match = INSTRUCTION.match(line)
        if not match:
            continue
        instructions += 1
        mnemonic, text = match.group(1), match.group(2).strip()
        if not WIDE_REGISTER.search(text):
            continue
        wide += 1
        if not has_memory_operand(text):
            continue
        wide_memory += 1
        if mnemonic in ALIGNED:
            offences.append(f"{mnemonic} {text}  in {function}")
    if wide == 0:
        print(f"aligned_vector_moves: no instruction on ymm/zmm registers among {instructions}: "
              "not the module's disassembly?", file=sys.stderr)
        return 1
    print(f"aligned_vector_moves: {instructions} instructions, {wide} on ymm/zmm registers "
          f"({wide_memory} with a memory operand); {len(offences)} need 32-/64-byte alignment")
    for offence in offences:
        print(f"  {offence}")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
