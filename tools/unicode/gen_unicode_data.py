#!/usr/bin/env python3
"""Generates llama/unicode/unicode-data.cpp: the constant tables of the engine's Unicode layer.

The tables are reduced from the Unicode Character Database (Debian's unicode-data package):
  * category ranges: General Category classes (N, L, Z, M, P, S, C) as maximal runs over
    0 .. 0x10FFFF, unassigned code points classed as C, closed by the terminator {0x110000, 0};
  * White_Space from PropList.txt;
  * lower/upper case: every code point whose full case mapping (UnicodeData.txt with the
    unconditional rows of SpecialCasing.txt) differs from itself, mapped to the first code point
    of that mapping, kept to the case data of Unicode 13.0 (code points assigned by then, after
    DerivedAge.txt), which the vocabularies' normalisers were trained with;
  * canonical decompositions: maximal runs of consecutive code points whose full canonical
    decomposition (Hangul syllables included) starts with the same code point, after {0, 0, 0}.
Category and decomposition data follow Unicode 15.1. When the database is 15.0 (Debian bookworm),
the 627 code points 15.1 added are classed here (none of them decomposes or has case).

Usage: gen_unicode_data.py [--ucd DIR] OUTPUT          write the table source
       gen_unicode_data.py [--ucd DIR] --check OUTPUT  exit 1 when OUTPUT differs
"""
import argparse
import os
import re
import sys

CATEGORY_FLAGS = {"C": 0x0080, "N": 0x0002, "L": 0x0004, "Z": 0x0008,
                  "M": 0x0010, "P": 0x0020, "S": 0x0040}
CATEGORY_NAMES = {0x0002: "NUMBER", 0x0004: "LETTER", 0x0008: "SEPARATOR", 0x0010: "MARK",
                  0x0020: "PUNCTUATION", 0x0040: "SYMBOL", 0x0080: "OTHER"}
MAX_CPT = 0x110000
CASE_VERSION = (13, 0)

# Unicode 15.1 additions over 15.0: CJK Unified Ideographs Extension I, four ideographic
# description characters and one CJK stroke.
ADDED_IN_15_1 = [(0x2EBF0, 0x2EE5D, "Lo"), (0x2FFC, 0x2FFF, "So"), (0x31EF, 0x31EF, "So")]

# Counts that follow from the versions above; a mismatch means the data is not what we expect.
EXPECTED = {"ranges": 2252, "whitespace": 25, "lower": 1393, "upper": 1485, "nfd": 1828}


def ucd_rows(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def read_unicode_data(ucd):
    """Returns {code point: (category, decomposition field, upper, lower)}."""
    rows, first = {}, None
    for r in ucd_rows(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, gc = int(r[0], 16), r[1], r[2]
        entry = (gc, r[5], r[12], r[13])
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for c in range(first, cp + 1):
                rows[c] = entry
            continue
        rows[cp] = entry
    return rows


def ucd_version(ucd):
    with open(os.path.join(ucd, "DerivedAge.txt"), encoding="utf-8") as f:
        m = re.match(r"# DerivedAge-(\d+)\.(\d+)", f.readline())
    return (int(m.group(1)), int(m.group(2)))


def category_ranges(data, version):
    cats = [CATEGORY_FLAGS["C"]] * MAX_CPT
    for cp, (gc, _, _, _) in data.items():
        cats[cp] = CATEGORY_FLAGS[gc[0]]
    if version < (15, 1):
        for first, last, gc in ADDED_IN_15_1:
            for cp in range(first, last + 1):
                cats[cp] = CATEGORY_FLAGS[gc[0]]
    ranges = []
    for cp, flags in enumerate(cats):
        if not ranges or ranges[-1][1] != flags:
            ranges.append((cp, flags))
    ranges.append((MAX_CPT, 0))
    return ranges


def whitespace(ucd):
    out = []
    for r in ucd_rows(os.path.join(ucd, "PropList.txt")):
        if r[1] == "White_Space":
            first, last = parse_range(r[0])
            out.extend(range(first, last + 1))
    return sorted(out)


def assigned_by(ucd, version):
    out = set()
    for r in ucd_rows(os.path.join(ucd, "DerivedAge.txt")):
        major, minor = (int(x) for x in r[1].split("."))
        if (major, minor) <= version:
            first, last = parse_range(r[0])
            out.update(range(first, last + 1))
    return out


def case_maps(ucd, data):
    """Full lower and upper mappings: UnicodeData's simple ones, replaced by SpecialCasing's
    unconditional rows (a fifth field holds conditions such as Final_Sigma or a language)."""
    lower = {cp: [int(e[3], 16)] for cp, e in data.items() if e[3]}
    upper = {cp: [int(e[2], 16)] for cp, e in data.items() if e[2]}
    for r in ucd_rows(os.path.join(ucd, "SpecialCasing.txt")):
        if len(r) > 4 and r[4]:
            continue
        cp = int(r[0], 16)
        lower[cp] = [int(x, 16) for x in r[1].split()]
        upper[cp] = [int(x, 16) for x in r[3].split()]
    keep = assigned_by(ucd, CASE_VERSION)

    def reduce(m):
        return sorted((cp, seq[0]) for cp, seq in m.items() if cp in keep and seq != [cp])
    return reduce(lower), reduce(upper)


def nfd_ranges(data):
    decomp = {}
    for cp, (_, d, _, _) in data.items():
        if d and not d.startswith("<"):
            decomp[cp] = [int(x, 16) for x in d.split()]

    def first_of(cp):
        if 0xAC00 <= cp <= 0xD7A3:                  # Hangul: the leading consonant jamo
            return 0x1100 + (cp - 0xAC00) // 588
        while cp in decomp:
            cp = decomp[cp][0]
        return cp

    firsts = {cp: first_of(cp) for cp in list(decomp) + list(range(0xAC00, 0xD7A4))}
    ranges = [[0, 0, 0]]
    for cp in sorted(firsts):
        nfd = firsts[cp]
        last = ranges[-1]
        if len(ranges) > 1 and last[1] + 1 == cp and last[2] == nfd:
            last[1] = cp
        else:
            ranges.append([cp, cp, nfd])
    return ranges


def rows(items, per_line, fmt):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append("    " + " ".join(fmt(x) for x in items[i:i + per_line]))
    return "\n".join(lines)


def render(ranges, ws, lower, upper, nfd):
    def flag_row(r):
        if not r[1]:
            return "{0x%06X, 0}," % r[0]
        return "{0x%06X, codepoint_flags::%s}," % (r[0], CATEGORY_NAMES[r[1]])
    out = [
        "// Generated by tools/unicode/gen_unicode_data.py from the Unicode Character Database; do not edit.",
        "// Category classes and canonical decompositions follow Unicode 15.1, case maps Unicode 13.0;",
        "// the reductions are described in the generator.",
        '#include "unicode/unicode-data.h"',
        "",
        "const unicode_range_flags unicode_ranges_flags_data[%d] = {" % len(ranges),
        rows(ranges, 3, flag_row),
        "};",
        "",
        "const uint32_t unicode_set_whitespace_data[%d] = {" % len(ws),
        rows(ws, 8, lambda c: "0x%04X," % c),
        "};",
        "",
        "const unicode_cpt_pair unicode_map_lowercase_data[%d] = {" % len(lower),
        rows(lower, 5, lambda p: "{0x%05X, 0x%05X}," % p),
        "};",
        "",
        "const unicode_cpt_pair unicode_map_uppercase_data[%d] = {" % len(upper),
        rows(upper, 5, lambda p: "{0x%05X, 0x%05X}," % p),
        "};",
        "",
        "const range_nfd unicode_ranges_nfd_data[%d] = {" % len(nfd),
        rows(nfd, 4, lambda r: "{0x%05X, 0x%05X, 0x%05X}," % tuple(r)),
        "};",
        "",
    ]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("output")
    args = ap.parse_args()

    data = read_unicode_data(args.ucd)
    ranges = category_ranges(data, ucd_version(args.ucd))
    ws = whitespace(args.ucd)
    lower, upper = case_maps(args.ucd, data)
    nfd = nfd_ranges(data)
    counts = {"ranges": len(ranges), "whitespace": len(ws), "lower": len(lower),
              "upper": len(upper), "nfd": len(nfd)}
    if counts != EXPECTED:
        sys.exit("unexpected table sizes %s (want %s)" % (counts, EXPECTED))
    text = render(ranges, ws, lower, upper, nfd)

    if args.check:
        with open(args.output, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("%s differs from what the generator writes" % args.output)
        return
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
