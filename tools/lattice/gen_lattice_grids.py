#!/usr/bin/env python3
"""Generates ggml/quants/iq/lattice-grids.cpp and ggml/quants/iq/lattice-grid-tables.inc: the point
lists of the lattice formats, the decoding grids expanded from them, and the sign tables. The tables
that the CUDA decoders read too (every grid but IQ1's, which the device packs otherwise, and the sign
tables) go into the .inc file, which both the CPU source and ggml/cuda/quant-tables.cuh include, each
with its own storage class: one copy of the values in the tree.

Each list is chosen by one rule, so the tables can be rebuilt and reviewed:
  * The 8-value magnitude lattices (IQ2) keep only points whose level sum is even: with the odd
    coordinates 1, 3, 5 and an even number of negated signs these are points of the E8 lattice.
    The 4-value lattice with parity signs (IQ3_XXS) keeps the same even-sum coset.
  * Among the admissible points, the list takes those nearest the origin (smallest squared norm of
    the coordinates 2l + 1): the magnitudes of bell-shaped weights fall mostly on small levels, so
    these are the patterns a group of weights most often needs. Ties go to the smaller key.
  * The ternary lattice (IQ1, coordinates -1, 0, +1) ranks by the number of non-zero coordinates;
    ties go to the key nearer either end of the key space, so the list is close to symmetric under
    l -> 2 - l.
  * Fixed rows the formats rely on are forced: each list's first keys and last key, and the position
    of the all-zero ternary point (index 1029). Keys below the last of the first keys that are not
    among them, and keys above the last key, are left out.

Usage: gen_lattice_grids.py OUTPUT          write the table source (and the .inc file beside it)
       gen_lattice_grids.py --check OUTPUT  exit 1 when either differs from what would be written
"""
import argparse
import itertools
import os
import sys

IQ2_FIRST = [0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011]

# name, coordinates, bits per level, levels, points, even level sum, first keys, last key, ranking,
# (key, index) pinned
LISTS = [
    ("packed_iq2xxs_points", 8, 2, 3, 256, True, IQ2_FIRST, 0xA904, "norm", None),
    ("packed_iq2xs_points", 8, 2, 3, 512, True, IQ2_FIRST, 0xAAAA, "norm", None),
    ("packed_iq2s_points", 8, 2, 3, 1024, True, IQ2_FIRST, 0xAAAA, "norm", None),
    ("packed_iq1s_points", 8, 2, 3, 2048, False, IQ2_FIRST, 0xAAAA, "ternary", (0x5555, 1029)),
    ("packed_iq3xxs_points", 4, 3, 8, 256, True, [0x000, 0x002, 0x004, 0x009, 0x00B, 0x00F], 0xF98, "norm", None),
    ("packed_iq3s_points", 4, 3, 8, 512, False, [0x000, 0x001, 0x002, 0x005, 0x007, 0x008], 0xFC0, "norm", None),
]


def levels_of(key, dims, bits):
    mask = (1 << bits) - 1
    return [(key >> (bits * k)) & mask for k in range(dims)]


def key_of(levels, bits):
    return sum(l << (bits * k) for k, l in enumerate(levels))


def choose(dims, bits, nlevels, count, even, first, last, ranking, pinned):
    mirror_all = key_of([nlevels - 1] * dims, bits)

    def rank(key):
        lv = levels_of(key, dims, bits)
        if ranking == "norm":
            return (sum((2 * l + 1) ** 2 for l in lv), key)
        mirrored = mirror_all - key
        return (sum(1 for l in lv if l != 1), min(key, mirrored), key)

    admissible = []
    for lv in itertools.product(range(nlevels), repeat=dims):
        key = key_of(lv, bits)
        if even and sum(lv) % 2:
            continue
        if key > last or (key < first[-1] and key not in first):
            continue
        admissible.append(key)
    forced = set(first) | {last}
    if pinned:
        forced.add(pinned[0])
    for key in forced:
        assert key in admissible, hex(key)
    rest = sorted((k for k in admissible if k not in forced), key=rank)
    if pinned:
        pkey, pindex = pinned
        below = pindex - sum(1 for k in forced if k < pkey)
        above = count - pindex - 1 - sum(1 for k in forced if k > pkey)
        chosen = [k for k in rest if k < pkey][:below] + [k for k in rest if k > pkey][:above]
    else:
        chosen = rest[:count - len(forced)]
    points = sorted(forced | set(chosen))
    assert len(points) == count
    assert points[:len(first)] == first and points[-1] == last
    if pinned:
        assert points[pinned[1]] == pinned[0]
    return points


def expand(points, dims, bits, byte_of_level):
    rows = []
    for key in points:
        row = 0
        for k, l in enumerate(levels_of(key, dims, bits)):
            row |= (byte_of_level[l] & 0xFF) << (8 * k)
        rows.append(row)
    return rows


def ksigns():
    return [i | (0x80 if bin(i).count("1") % 2 else 0) for i in range(128)]


SHARED = "lattice-grid-tables.inc"


def c_array(ctype, name, values, digits, per_line, shared=False):
    head = f"QLFN_LATTICE_TABLE({ctype}, {name}, {len(values)})" if shared else f"const {ctype} {name}[{len(values)}]"
    lines = [head + " = {"]
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        lines.append("    " + " ".join(f"0x{v:0{digits}x}," for v in chunk))
    lines.append("};")
    return "\n".join(lines)


def render():
    lists = {entry[0]: choose(*entry[1:]) for entry in LISTS}
    iq2_bytes = [8, 25, 43]
    grids = [
        ("uint64_t", "iq2xxs_grid", expand(lists["packed_iq2xxs_points"], 8, 2, iq2_bytes), 16, 4),
        ("uint64_t", "iq2xs_grid", expand(lists["packed_iq2xs_points"], 8, 2, iq2_bytes), 16, 4),
        ("uint64_t", "iq2s_grid", expand(lists["packed_iq2s_points"], 8, 2, iq2_bytes), 16, 4),
        ("uint64_t", "iq1s_grid", expand(lists["packed_iq1s_points"], 8, 2, [-1, 0, 1]), 16, 4),
        ("uint32_t", "iq3xxs_grid", expand(lists["packed_iq3xxs_points"], 4, 3, [4, 12, 20, 28, 36, 44, 52, 62]), 8, 8),
        ("uint32_t", "iq3s_grid", expand(lists["packed_iq3s_points"], 4, 3, [1, 3, 5, 7, 9, 11, 13, 15]), 8, 8),
    ]
    signs = ksigns()
    signs_u64 = []
    for p in signs:
        signs_u64.append(sum((0xFF if (p >> j) & 1 else 0x01) << (8 * j) for j in range(8)))

    out = [
        "// Generated by tools/lattice/gen_lattice_grids.py; do not edit. Rebuild with",
        "//   python3 tools/lattice/gen_lattice_grids.py ggml/quants/iq/lattice-grids.cpp",
        "// The point lists of the lattice formats (ascending keys, one per point), the decoding grids",
        "// expanded from them (coordinate k in byte k) and the sign tables.",
        '#include "lattice-grids.h"',
        "",
    ]
    for name, points in lists.items():
        out.append(c_array("uint16_t", name, points, 4, 12))
        out.append("")
    shared = [
        "// Generated by tools/lattice/gen_lattice_grids.py with lattice-grids.cpp; do not edit.",
        "// The decoding tables the CPU and the CUDA decoders share. The includer defines",
        "// QLFN_LATTICE_TABLE(type, name, count) as the declarator of one table in its storage class.",
        "",
    ]
    for ctype, name, rows, digits, per_line in grids:
        if name == "iq1s_grid":
            out.append(c_array(ctype, name, rows, digits, per_line))
            out.append("")
        else:
            shared.append(c_array(ctype, name, rows, digits, per_line, shared=True))
            shared.append("")
    shared.append(c_array("uint8_t", "ksigns_iq2xs", signs, 2, 16, shared=True))
    shared.append("")
    shared.append(c_array("uint64_t", "ksigns_iq2xs_u64", signs_u64, 16, 4, shared=True))
    out += [
        "#define QLFN_LATTICE_TABLE(type, name, count) const type name[count]",
        f'#include "{SHARED}"',
        "#undef QLFN_LATTICE_TABLE",
    ]
    return "\n".join(out) + "\n", "\n".join(shared) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="compare instead of writing")
    ap.add_argument("output")
    args = ap.parse_args()
    source, shared = render()
    files = [(args.output, source), (os.path.join(os.path.dirname(args.output), SHARED), shared)]
    if args.check:
        for path, text in files:
            try:
                with open(path, encoding="utf-8") as f:
                    current = f.read()
            except OSError as e:
                print(f"cannot read {path}: {e}", file=sys.stderr)
                return 1
            if current != text:
                print(f"{path} differs from the generator's output; rebuild it", file=sys.stderr)
                return 1
        return 0
    for path, text in files:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
