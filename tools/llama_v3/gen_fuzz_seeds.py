#!/usr/bin/env python3
"""Writes the seeds of the v3 LLaMA engine's fuzz tests (tests/legacy/llama_v3/fuzz/seeds):
tiny model files in the five layouts and weight types, and a session file for the session target's
fixed model (one layer, 8 embeddings, 8 tokens, context 8, logits of all positions, embeddings, F16
cache). Usage: gen_fuzz_seeds.py <seeds dir>"""
import os
import struct
import sys

import random

GGJT, GGMF, GGML = 0x67676A74, 0x67676D66, 0x67676D6C


def u32(v):
    return struct.pack("<I", v)


def model_file(magic, version, wtype, e=8, v=8, n_mult=8, heads=2, layers=1, rng=None):
    f = ((8 * e // 3 + n_mult - 1) // n_mult) * n_mult
    out = bytearray(u32(magic))
    if magic != GGML:
        out += u32(version)
    ftype = {0: 0, 1: 1, 8: 7}[wtype]
    for w in (v, e, n_mult, heads, layers, e // heads, ftype):
        out += u32(w)
    for i in range(v):
        text = bytes([ord("a") + i])
        out += u32(len(text)) + text + struct.pack("<f", -float(i))

    def tensor(name, ne, t):
        nonlocal out
        out += u32(len(ne)) + u32(len(name)) + u32(t)
        for d in ne:
            out += u32(d)
        out += name.encode()
        if magic == GGJT:
            out += b"\0" * (-len(out) % 32)
        n = 1
        for d in ne:
            n *= d
        vals = [(rng.random() - 0.5) * 0.5 for _ in range(n)]
        if t == 0:
            out += struct.pack(f"<{n}f", *vals)
        elif t == 1:
            out += struct.pack(f"<{n}e", *vals)
        else:  # Q8_0: per 32 values a half scale and 32 signed bytes
            for b in range(0, n, 32):
                blk = vals[b:b + 32]
                d = max(abs(x) for x in blk) / 127.0
                q = [max(-127, min(127, round(x / d))) if d else 0 for x in blk]
                out += struct.pack("<e32b", d, *q)

    mat = wtype
    tensor("tok_embeddings.weight", [e, v], mat)
    tensor("norm.weight", [e], 0)
    tensor("output.weight", [e, v], mat)
    for il in range(layers):
        p = f"layers.{il}"
        tensor(p + ".attention_norm.weight", [e], 0)
        for m in ("wq", "wk", "wv", "wo"):
            tensor(f"{p}.attention.{m}.weight", [e, e], mat)
        tensor(p + ".ffn_norm.weight", [e], 0)
        tensor(p + ".feed_forward.w1.weight", [e, f], mat)
        tensor(p + ".feed_forward.w2.weight", [f, e], mat)
        tensor(p + ".feed_forward.w3.weight", [e, f], mat)
    return bytes(out)


def mt19937_text(seed):
    """The standard text of a 32-bit Mersenne Twister seeded with `seed`: 624 words, then the index."""
    x = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        x.append((1812433253 * (x[-1] ^ (x[-1] >> 30)) + i) & 0xFFFFFFFF)
    return " ".join(str(w) for w in x) + " 624"


def session_file():
    e, v, n_ctx, layers, heads = 8, 8, 8, 1, 2
    hparams = struct.pack("<8I4fI", v, n_ctx, e, 8, heads, heads, layers, e // heads, 1.0, 5e-6, 10000.0, 1.0, 0)
    tokens = [1, 2, 3]
    out = bytearray(u32(0x6767736E) + u32(1) + hparams + u32(len(tokens)))
    for t in tokens:
        out += struct.pack("<i", t)
    rng = mt19937_text(1).encode()
    out += struct.pack("<Q", len(rng)) + rng + b"\0" * (65536 - len(rng))
    logits_cap = n_ctx * v
    out += struct.pack("<QQ", logits_cap, len(tokens) * v)
    n_logits = len(tokens) * v
    out += struct.pack(f"<{n_logits}f", *[-1 + 2 * i / (n_logits - 1) for i in range(n_logits)])
    out += b"\0" * (4 * (logits_cap - len(tokens) * v))
    out += struct.pack("<Q", e) + struct.pack(f"<{e}f", *([1.0] * e))
    kv_bytes = 2 * e * layers * n_ctx * 2 + 2 * 1024 * 1024
    out += struct.pack("<Qi", kv_bytes, len(tokens))
    n_block = e * len(tokens) * layers
    block = struct.pack(f"<{n_block}e", *[-0.5 + i / (n_block - 1) for i in range(n_block)])
    out += block + block
    return bytes(out)


def main():
    seeds = sys.argv[1]
    rng = random.Random(5)
    os.makedirs(os.path.join(seeds, "model"), exist_ok=True)
    os.makedirs(os.path.join(seeds, "session"), exist_ok=True)
    models = {
        "ggjt-v3-f32.bin": (GGJT, 3, 0),
        "ggjt-v3-f16.bin": (GGJT, 3, 1),
        "ggjt-v1-f32.bin": (GGJT, 1, 0),
        "ggmf-f16.bin": (GGMF, 1, 1),
        "ggml-f32.bin": (GGML, 0, 0),
    }
    for name, (magic, version, wtype) in models.items():
        with open(os.path.join(seeds, "model", name), "wb") as f:
            f.write(model_file(magic, version, wtype, rng=rng))
    with open(os.path.join(seeds, "model", "ggjt-v3-q8_0.bin"), "wb") as f:
        f.write(model_file(GGJT, 3, 8, e=32, v=4, n_mult=32, heads=4, rng=rng))
    with open(os.path.join(seeds, "session", "tokens-3.bin"), "wb") as f:
        f.write(session_file())
    with open(os.path.join(seeds, "session", "header-only.bin"), "wb") as f:
        f.write(session_file()[:68])


if __name__ == "__main__":
    main()
