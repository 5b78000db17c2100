#!/usr/bin/python3
"""Times torch's own greedy generation of a model file, for the library's benchmark to print beside
its figures.

    tools/train/torch_bench.py [--model PATH] [--threads 1,all] [--prompt TEXT] [--n-predict N]

For each thread count a fresh interpreter (BLAS and OpenMP pools are sized when torch loads) evaluates
the prompt in one batch, then generates n-predict tokens greedily, one at a time with a key/value
cache, in torch eager mode. One line per thread count:

    torch threads=T prompt_tokens=P prompt_tokens_per_s=X gen_tokens=N gen_tokens_per_s=Y

Exit status 0 when every measurement ran; the figures are the best of --repeat runs.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MODEL = os.path.join(HERE, "..", "models", "tiny-english-q8_0.gguf")
DEFAULT_PROMPT = "And it came to pass, when"


def measure(args):
    import time

    import torch

    import model_file

    torch.set_num_threads(args.single)
    model, tok, _ = model_file.read(args.model)
    prompt = tok.encode(args.prompt, add_bos=True)
    best_prompt, best_gen = 0.0, 0.0
    with torch.no_grad():
        for _ in range(args.repeat):
            caches = [{} for _ in model.blocks]
            t0 = time.perf_counter()
            logits = model(torch.tensor([prompt]), caches, 0)
            t1 = time.perf_counter()
            token = int(torch.argmax(logits[0, -1]))
            for i in range(args.n_predict):
                logits = model(torch.tensor([[token]]), caches, len(prompt) + i)
                token = int(torch.argmax(logits[0, -1]))
            t2 = time.perf_counter()
            best_prompt = max(best_prompt, len(prompt) / (t1 - t0))
            best_gen = max(best_gen, args.n_predict / (t2 - t1))
    print(f"torch threads={args.single} prompt_tokens={len(prompt)} prompt_tokens_per_s={best_prompt:.1f} "
          f"gen_tokens={args.n_predict} gen_tokens_per_s={best_gen:.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description="Times torch's greedy generation of a model file.")
    ap.add_argument("--model", default=DEFAULT_MODEL)
    ap.add_argument("--threads", default="1,all", help="comma-separated counts; 'all' = every core")
    ap.add_argument("--prompt", default=DEFAULT_PROMPT)
    ap.add_argument("--n-predict", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--single", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.single:
        return measure(args)
    ok = True
    for t in args.threads.split(","):
        n = os.cpu_count() if t == "all" else int(t)
        env = dict(os.environ, OMP_NUM_THREADS=str(n), OPENBLAS_NUM_THREADS=str(n))
        cmd = [sys.executable, os.path.abspath(__file__), "--single", str(n), "--model", args.model,
               "--prompt", args.prompt, "--n-predict", str(args.n_predict), "--repeat", str(args.repeat)]
        ok &= subprocess.run(cmd, env=env).returncode == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
