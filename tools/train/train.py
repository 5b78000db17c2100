#!/usr/bin/python3
"""Trains the project's small default language model and writes it as a GGUF file.

    tools/train/train.py [--steps N] [--seed S] [--type q8_0|f16] [--out tools/models/NAME.gguf]

Data: English text of two Debian packages (corpus.py). Vocabulary: a 4096-piece SentencePiece BPE
model with byte fallback (vocab.py). Model: LLaMA architecture (model.py). The run is deterministic
for a given seed, step count and thread count (--threads, 6 by default: the count fixes the order of
the sums): it prints the validation loss, writes the model file, a short text beside it (NAME.md) and the torch
reference the library's tests compare against (NAME-reference.json, reference.py).
"""
import os
import sys


def _threads(argv, default=6):
    """--threads N, read before torch loads: its BLAS and OpenMP pools take their sizes from it."""
    for i, a in enumerate(argv[:-1]):
        if a == "--threads":
            return int(argv[i + 1])
    return default


THREADS = _threads(sys.argv)
os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)
# Idle workers sleep instead of spinning: the machine is shared, and spinning threads slow it all.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse  # noqa: E402
import hashlib  # noqa: E402
import math  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import corpus  # noqa: E402
import gguf_file  # noqa: E402
import model_file  # noqa: E402
import reference  # noqa: E402
import vocab  # noqa: E402
from model import Config, Model  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "models", "tiny-english-q8_0.gguf")
MODEL_NAME = "QLFN tiny English"


def stream(tokenizer, docs):
    """Documents -> one token stream, each document as BOS, its tokens, EOS."""
    out = []
    for d in docs:
        out += tokenizer.encode(d, add_bos=True) + [vocab.EOS_ID]
    return torch.tensor(out, dtype=torch.long)


@torch.no_grad()
def evaluate(model, tokens, window, limit=None):
    """Mean next-token loss (nats) over consecutive windows of the stream."""
    model.eval()
    total, count = 0.0, 0
    starts = range(0, len(tokens) - 1, window)
    for n, s in enumerate(starts):
        if limit is not None and n >= limit:
            break
        chunk = tokens[s:s + window + 1]
        logits = model(chunk[None, :-1])
        total += F.cross_entropy(logits[0], chunk[1:], reduction="sum").item()
        count += len(chunk) - 1
    model.train()
    return total / count


def lr_at(step, steps, peak, warmup):
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * progress)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--steps", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--type", choices=("q8_0", "f16"), default="q8_0")
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--threads", type=int, default=THREADS,
                    help="torch threads (6); results are reproducible for the same count")
    args = ap.parse_args()

    os.nice(10)
    torch.set_num_threads(THREADS)
    torch.use_deterministic_algorithms(True)
    torch.manual_seed(args.seed)
    started = time.time()
    cfg = Config()

    train_docs, valid_docs = corpus.documents()
    tokenizer = vocab.Tokenizer.from_sentencepiece(vocab.train_sentencepiece(train_docs, cfg.n_vocab))
    rng = np.random.default_rng(args.seed)
    order = rng.permutation(len(train_docs))
    train_tokens = stream(tokenizer, [train_docs[i] for i in order])
    valid_tokens = stream(tokenizer, valid_docs)
    print(f"data: {len(train_docs)} training documents ({len(train_tokens)} tokens), "
          f"{len(valid_docs)} validation documents ({len(valid_tokens)} tokens); "
          f"vocabulary {len(tokenizer)} pieces", flush=True)

    model = Model(cfg)
    model.init_weights(torch.Generator().manual_seed(args.seed))
    n_params = sum(p.numel() for p in model.parameters())
    print(f"model: {n_params} parameters, {cfg}", flush=True)
    opt = torch.optim.AdamW(model.weight_decay_groups(0.1), lr=args.lr, betas=(0.9, 0.95), eps=1e-8)
    window = cfg.n_ctx
    warmup = max(1, args.steps // 20)
    running, train_started = [], time.time()
    for step in range(args.steps):
        for group in opt.param_groups:
            group["lr"] = lr_at(step, args.steps, args.lr, warmup)
        starts = rng.integers(0, len(train_tokens) - window - 1, size=args.batch)
        batch = torch.stack([train_tokens[s:s + window + 1] for s in starts])
        logits = model(batch[:, :-1])
        loss = F.cross_entropy(logits.reshape(-1, cfg.n_vocab), batch[:, 1:].reshape(-1))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        running.append(loss.item())
        if (step + 1) % 25 == 0 or step + 1 == args.steps:
            spent = time.time() - train_started
            print(f"step {step + 1}/{args.steps}: train loss {np.mean(running):.4f}, "
                  f"lr {opt.param_groups[0]['lr']:.2e}, {spent:.0f} s, "
                  f"{(step + 1) * args.batch * window / spent:.0f} tokens/s", flush=True)
            running = []
        if (step + 1) % 100 == 0 and step + 1 != args.steps:
            print(f"step {step + 1}: validation loss {evaluate(model, valid_tokens, window, 16):.4f} "
                  f"(first 16 windows)", flush=True)
    train_seconds = time.time() - train_started

    valid_loss = evaluate(model, valid_tokens, window)
    print(f"validation loss (float32 weights): {valid_loss:.4f} nats/token, "
          f"perplexity {math.exp(valid_loss):.2f}", flush=True)
    matrix_type = gguf_file.TYPE_Q8_0 if args.type == "q8_0" else gguf_file.TYPE_F16
    model_file.write(args.out, model, tokenizer, matrix_type, MODEL_NAME)
    stored, _, _ = model_file.read(args.out)
    stored_loss = evaluate(stored, valid_tokens, window)
    print(f"validation loss ({args.type.upper()} weights as stored): {stored_loss:.4f} nats/token, "
          f"perplexity {math.exp(stored_loss):.2f}", flush=True)
    with open(args.out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes, sha256 {digest})", flush=True)

    base = os.path.splitext(args.out)[0]
    ref = reference.write(args.out, base + "-reference.json")
    sample = ref["continuations"][0]
    print(f"greedy sample: {sample['text']!r} ->\n{sample['continuation_text']!r}", flush=True)

    with open(base + ".md", "w") as f:
        f.write(f"""# {os.path.basename(args.out)}

{MODEL_NAME}: the project's default language model, trained from scratch by
`tools/train/train.py --steps {args.steps} --seed {args.seed} --type {args.type} --threads {THREADS}`
(deterministic for these settings) after `tools/train/install-deps`. Training is never part
of set-up: this file is committed.

- Data: English text of the Debian packages `fortunes` (every cookie but the ASCII-art files and
  cookies with terminal control codes) and `bible-kjv-text` (the King James Bible, one document per
  chapter, one verse per line); every 50th document is held out for validation.
  {len(train_docs)} training documents ({len(train_tokens)} tokens), {len(valid_docs)} validation
  documents ({len(valid_tokens)} tokens).
- Vocabulary: SentencePiece BPE, {len(tokenizer)} pieces (3 control, 256 byte tokens "<0xXX>"),
  identity normalisation, no space prefix ("tokenizer.ggml.add_space_prefix" false), digits split;
  BOS {vocab.BOS_ID}, EOS {vocab.EOS_ID}, UNK {vocab.UNK_ID}; a BOS starts every prompt.
- Model: architecture "llama", {n_params} parameters: {cfg.n_layer} blocks, embedding {cfg.n_embd},
  {cfg.n_head} query heads and {cfg.n_head_kv} key/value heads of {cfg.head_dim}, feed-forward
  {cfg.n_ff} (SwiGLU), RMS norm eps {cfg.rms_eps:g}, rotary positions on adjacent pairs with base
  {cfg.rope_base:g} over all {cfg.head_dim} head dimensions, context {cfg.n_ctx}; the output
  projection shares the token embedding (no "output.weight" tensor).
- Weights: norms F32, matrices {args.type.upper()}.
- Training: {args.steps} steps of {args.batch} windows of {window} tokens, AdamW (betas 0.9/0.95,
  weight decay 0.1 on matrices), peak learning rate {args.lr:g} after {warmup} warm-up steps, cosine
  decay to a tenth, gradient clipping 1.0; {train_seconds / 60:.1f} minutes of training,
  {(time.time() - started) / 60:.1f} minutes in all, on a shared machine.
- Validation loss: {valid_loss:.4f} nats/token (perplexity {math.exp(valid_loss):.2f}) with the
  float32 weights, {stored_loss:.4f} (perplexity {math.exp(stored_loss):.2f}) with the stored
  {args.type.upper()} weights.
- Torch reference for the library's tests: `{os.path.basename(base)}-reference.json`
  (see `tools/train/reference.py`).
""")
    print(f"done in {(time.time() - started) / 60:.1f} minutes", flush=True)


if __name__ == "__main__":
    sys.exit(main())
