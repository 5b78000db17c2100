#!/usr/bin/env python3
"""Generates imagegen/model/clip-merges.txt: QLFN's own CLIP byte-pair merge list.

The text encoders expect the CLIP vocabulary's form: 256 byte symbols, the same 256 ending a word
("</w>"), one symbol per merge and two special tokens, 49,408 rows in all. No published list can be
shipped here, so this one is made by two fixed rules and is the same on every run:
  * Byte-pair training on the word list below, each word weighted by its rank (Zipf): the most
    frequent pair is merged first (ties to the smaller pair), until every listed word is one
    symbol. Common prompt words therefore become single tokens.
  * Filling up to 48,894 merges by joining earlier symbols of letters and digits, chosen by a
    xorshift generator with a fixed seed, steered in length so that the text takes 524,619 bytes.
Every merge makes a symbol no earlier row has, "</w>" only ends a symbol, and the file is
"#version: 0.2" and one "A B" line per merge, each ending in a line feed. Token ids therefore differ
from those of published CLIP models.

Usage: gen_clip_merges.py OUTPUT          write the list
       gen_clip_merges.py --check OUTPUT  exit 1 when OUTPUT differs from what would be written
"""
import argparse
import sys

N_MERGES = 48894
TOTAL_BYTES = 524619
HEADER = "#version: 0.2\n"
END = "</w>"

WORDS = """
a the of and in to with on at for by from is an photo portrait painting picture image art style
digital detailed high quality best masterpiece realistic beautiful cinematic lighting light dark
night day sun sky cloud clouds blue red green yellow black white orange purple pink brown gray
golden silver cat dog bird horse fish lion tiger bear wolf fox rabbit dragon animal man woman girl
boy child people person face eyes hair hand hands smile old young city street house building room
forest tree trees flower flowers garden mountain mountains river lake sea ocean beach water fire
snow rain winter summer spring autumn landscape background foreground close up view wide angle
shot camera lens film photography oil canvas watercolor sketch drawing illustration render
concept anime cartoon fantasy science fiction space planet star stars moon galaxy castle car road
bridge window door table chair book cup food fruit apple bread coffee wine glass metal wood stone
gold glowing shiny soft sharp focus bokeh depth field trending award winning intricate elegant
highly smooth volumetric dramatic epic ethereal moody vibrant colorful colors color vintage modern
ancient futuristic cyberpunk steampunk magic magical mystical cute happy sad small large big
little tall long short standing sitting walking running flying wearing holding looking dress
shirt hat coat armor sword helmet crown robot machine ship boat train plane airplane sunset
sunrise morning evening shadow shadows reflection mirror portrait studio lit neon sign text word
one two three four five very more most than then that this there here it its as be was were are
have has had not no yes or but if so all any some each every other into over under between
through about after before while where when what which who how why can will would should could
""".split()


def bytes_to_unicode():
    """The byte -> character table of the CLIP tokenizer: printable bytes stand for themselves."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def utf8_len(s):
    return len(s.encode("utf-8"))


class Xorshift:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        s = self.s
        s ^= (s << 13) & 0xFFFFFFFFFFFFFFFF
        s ^= s >> 7
        s ^= (s << 17) & 0xFFFFFFFFFFFFFFFF
        self.s = s
        return s

    def below(self, n):
        return self.next() % n


def train_words(symbols, merges):
    """Byte-pair training on WORDS; appends (A, B) rows and their new symbols."""
    seen = []
    for w in WORDS:
        if w not in seen:
            seen.append(w)
    words = [(list(w[:-1]) + [w[-1] + END], 1.0 / (rank + 1)) for rank, w in enumerate(seen)]
    refused = set()
    while True:
        counts = {}
        for parts, weight in words:
            for pair in zip(parts, parts[1:]):
                if pair not in refused:
                    counts[pair] = counts.get(pair, 0.0) + weight
        if not counts:
            return
        best = min(counts, key=lambda p: (-counts[p], p))
        joined = best[0] + best[1]
        if joined in symbols:
            refused.add(best)
            continue
        symbols.add(joined)
        merges.append(best)
        for parts, _ in words:
            i = 0
            while i < len(parts) - 1:
                if (parts[i], parts[i + 1]) == best:
                    parts[i:i + 2] = [joined]
                i += 1


def fill(symbols, merges, used_bytes):
    """Joins earlier letter and digit symbols until N_MERGES rows take TOTAL_BYTES bytes."""
    rng = Xorshift(0x9E3779B97F4A7C15)
    alnum = set("abcdefghijklmnopqrstuvwxyz0123456789")
    inner, ending = {}, {}  # byte length -> symbols, in order of creation

    def add(sym):
        core = sym[:-len(END)] if sym.endswith(END) else sym
        if core and set(core) <= alnum:
            (ending if sym.endswith(END) else inner).setdefault(utf8_len(sym), []).append(sym)

    for sym in sorted(symbols):
        add(sym)
    left_bytes = TOTAL_BYTES - len(HEADER) - used_bytes
    while len(merges) < N_MERGES:
        left_rows = N_MERGES - len(merges)
        want = -(-left_bytes // left_rows)  # ceiling: the last row takes exactly what is left
        if left_rows > 64:
            want += rng.below(7) - 3  # some spread of lengths while there is room to recover
        for _ in range(100000):
            la = 1 + rng.below(max(1, want - 3))
            lb = want - 2 - la
            pool_b = ending if rng.below(3) == 0 else inner
            if la not in inner or lb not in pool_b:
                continue
            a = inner[la][rng.below(len(inner[la]))]
            b = pool_b[lb][rng.below(len(pool_b[lb]))]
            if a + b in symbols:
                continue
            symbols.add(a + b)
            add(a + b)
            merges.append((a, b))
            left_bytes -= want
            break
        else:
            sys.exit("no new symbol of %d bytes found" % want)


def build():
    table = bytes_to_unicode()
    symbols = set(table.values()) | {c + END for c in table.values()}
    merges = []
    train_words(symbols, merges)
    used = sum(utf8_len(a) + utf8_len(b) + 2 for a, b in merges)
    fill(symbols, merges, used)
    text = HEADER + "".join("%s %s\n" % m for m in merges)
    data = text.encode("utf-8")
    assert len(merges) == N_MERGES and len(data) == TOTAL_BYTES, (len(merges), len(data))
    return data


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="compare instead of writing")
    ap.add_argument("output")
    args = ap.parse_args()
    data = build()
    if args.check:
        with open(args.output, "rb") as f:
            if f.read() != data:
                print("%s differs from the generator's output" % args.output)
                return 1
        return 0
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
