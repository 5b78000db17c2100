#!/usr/bin/python3
"""Torch reference of a model file, for the library's tests to compare against.

    tools/train/reference.py MODEL.gguf OUT.json

The model file's weights are decoded exactly (F16 and Q8_0 as the library decodes them) into the
torch model, which computes in float32. The JSON holds:
- "tokenizer_samples": longer texts and their tokens, for the tokeniser alone;
- "prompts": a handful of prompts, their tokens as the library tokenises them (a BOS first), and the
  next-token logits after the prompt: the 10 highest (ids, logits) and the logits of fixed probe ids;
- "continuations": three prompts with the torch model's greedy continuation of 32 tokens, and for
  every step (teacher forcing: prompt plus the continuation so far) the same logit summary;
- "logit_tolerance" and "near_tie": the library must give every recorded logit within
  logit_tolerance, and torch's top token wherever torch's top two logits differ by at least near_tie.

The tolerance comes from a measurement, not a guess: the same forward pass is run again with the
library's roundings (activations quantised to 8-bit blocks before every Q8_0 product, keys, values,
queries and attention weights rounded to fp16 as an fp16 KV cache makes them), and the tolerance is
four times the largest logit difference seen, at least 0.05.
"""
import os

os.environ.setdefault("OMP_NUM_THREADS", "6")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "6")

import hashlib  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import gguf_file  # noqa: E402
import model_file  # noqa: E402
from model import apply_rope, rms_norm, rope_tables  # noqa: E402

PROMPTS = [
    "In the beginning",
    "And the LORD said unto Moses,",
    "A computer is",
    "Love is",
    "The best way to",
    "Q: Why did the chicken cross the road?\nA:",
]
CONTINUED = [
    "And it came to pass, when",
    "The only thing",
    "Never trust a man who",
]
# Longer texts for the tokeniser alone: line breaks, tabs, runs of spaces, digits, and characters
# outside the vocabulary (byte tokens).
TOKENIZER_SAMPLES = [
    "Whenever you find that you are on the side of the majority, it is time to\nreform.\n\t\t-- Mark Twain",
    "And God said, Let there be light: and there was light.\nAnd God saw the light, that it was good.",
    "  two  spaces,   three   spaces, a tab\tand a trailing newline\n",
    "In 1611, 40 days and 40 nights; 3.14159 and 2,718,281.",
    "Caf\u00e9 na\u00efve \u201cquoted\u201d \u2014 \u65e5\u672c\u8a9e and \U0001F600.",
]
CONTINUATION_TOKENS = 32
TOP_K = 10
PROBE_IDS = list(range(5, 4096, 128))


def _q8_0_activation(x):
    """Rows rounded as the library's vectorised 8-bit activation quantiser rounds them."""
    blocks = x.reshape(-1, 32)
    amax = blocks.abs().amax(dim=1, keepdim=True)
    d = (amax / 127).half().float()
    inv = torch.where(amax > 0, 127 / amax, torch.zeros_like(amax))
    q = torch.round(blocks * inv).clamp(-127, 127)   # torch.round: halves to even, like the library
    return (q * d).reshape(x.shape)


def _fp16(x):
    return x.half().float()


def library_rounded_logits(model, tokens, quantised):
    """The forward pass of model.Model with the library's roundings (see the module text)."""
    cfg = model.cfg
    act = _q8_0_activation if quantised else _fp16

    def linear(layer, x):
        return act(x) @ layer.weight.t()

    t = tokens.shape[1]
    cos, sin = rope_tables(cfg, torch.arange(t))
    x = model.token_embd(tokens)
    mask = torch.ones(t, t, dtype=torch.bool).triu(1)
    group = cfg.n_head // cfg.n_head_kv
    for b in model.blocks:
        h = rms_norm(x, b.attn_norm, cfg.rms_eps)
        q = linear(b.attn_q, h).view(1, t, cfg.n_head, cfg.head_dim).transpose(1, 2)
        k = linear(b.attn_k, h).view(1, t, cfg.n_head_kv, cfg.head_dim).transpose(1, 2)
        v = linear(b.attn_v, h).view(1, t, cfg.n_head_kv, cfg.head_dim).transpose(1, 2)
        q, k, v = _fp16(apply_rope(q, cos, sin)), _fp16(apply_rope(k, cos, sin)), _fp16(v)
        k, v = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(cfg.head_dim)
        att = _fp16(scores.masked_fill(mask, float("-inf")).softmax(-1)) @ v
        x = x + linear(b.attn_output, att.transpose(1, 2).reshape(1, t, cfg.n_embd))
        h = rms_norm(x, b.ffn_norm, cfg.rms_eps)
        x = x + linear(b.ffn_down, F.silu(linear(b.ffn_gate, h)) * linear(b.ffn_up, h))
    x = rms_norm(x, model.output_norm, cfg.rms_eps)
    return linear(model.token_embd, x)


def _summary(logits):
    values, ids = torch.sort(logits, descending=True, stable=True)
    return {"top_ids": ids[:TOP_K].tolist(),
            "top_logits": [round(v, 4) for v in values[:TOP_K].tolist()],
            "probe_logits": [round(logits[i].item(), 4) for i in PROBE_IDS]}


@torch.no_grad()
def write(model_path, out_path):
    model, tok, kv = model_file.read(model_path)
    quantised = gguf_file.Reader(model_path).tensors["blk.0.attn_q.weight"][0] == gguf_file.TYPE_Q8_0
    worst = 0.0

    def logits_of(tokens):
        nonlocal worst
        exact = model(torch.tensor([tokens]))[0]
        rounded = library_rounded_logits(model, torch.tensor([tokens]), quantised)[0]
        worst = max(worst, (exact - rounded).abs().max().item())
        return exact

    prompts = []
    for text in PROMPTS:
        tokens = tok.encode(text, add_bos=True)
        prompts.append({"text": text, "tokens": tokens, **_summary(logits_of(tokens)[-1])})
    samples = [{"text": text, "tokens": tok.encode(text, add_bos=True)} for text in TOKENIZER_SAMPLES]
    continuations = []
    for text in CONTINUED:
        tokens = tok.encode(text, add_bos=True)
        cont = []
        for _ in range(CONTINUATION_TOKENS):
            cont.append(int(torch.argmax(model(torch.tensor([tokens + cont]))[0, -1])))
        logits = logits_of(tokens + cont[:-1])[len(tokens) - 1:]
        continuations.append({"text": text, "prompt_tokens": tokens, "continuation": cont,
                              "continuation_text": tok.decode(cont),
                              "steps": [_summary(row) for row in logits]})
    tolerance = max(0.05, round(4 * worst, 3))
    with open(model_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    doc = {"model": os.path.basename(model_path), "sha256": digest, "n_vocab": model.cfg.n_vocab,
           "logit_tolerance": tolerance, "near_tie": round(2 * tolerance, 3),
           "rounding_emulation_max_error": round(worst, 4), "top_k": TOP_K, "probe_ids": PROBE_IDS,
           "prompts": prompts, "tokenizer_samples": samples, "continuations": continuations}
    _dump(doc, out_path)
    return doc


def _dump(doc, path):
    """JSON with one prompt or step per line, so diffs of a regenerated file stay readable."""
    lines = ["{"]
    scalars = [k for k in doc if k not in ("prompts", "tokenizer_samples", "continuations")]
    lines += [f" {json.dumps(k)}: {json.dumps(doc[k])}," for k in scalars]
    lines.append(' "prompts": [')
    lines.append(",\n".join("  " + json.dumps(p) for p in doc["prompts"]))
    lines.append(' ],\n "tokenizer_samples": [')
    lines.append(",\n".join("  " + json.dumps(p) for p in doc["tokenizer_samples"]))
    lines.append(' ],\n "continuations": [')
    conts = []
    for c in doc["continuations"]:
        head = {k: v for k, v in c.items() if k != "steps"}
        body = ",\n".join("    " + json.dumps(s) for s in c["steps"])
        conts.append("  " + json.dumps(head)[:-1] + ', "steps": [\n' + body + "\n  ]}")
    lines.append(",\n".join(conts))
    lines.append(" ]\n}\n")
    with open(path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    write(sys.argv[1], sys.argv[2])
