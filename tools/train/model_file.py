"""The model as a GGUF file: architecture "llama", its hyper-parameters, the vocabulary as the
library's vocabulary loader reads it, and the weights (norms in F32, matrices in F16 or Q8_0; the
output projection is not stored, so the loader shares the token embedding).
"""
import numpy as np
import torch

import gguf_file as G
import quants
from model import Config, Model
from vocab import BOS_ID, EOS_ID, UNK_ID, Tokenizer

FILE_TYPE = {G.TYPE_F16: 1, G.TYPE_Q8_0: 7}   # "general.file_type": all matrices F16 / Q8_0


def _tensor_list(model):
    """(file name, torch tensor) in file order."""
    out = [("token_embd.weight", model.token_embd.weight), ("output_norm.weight", model.output_norm)]
    for i, b in enumerate(model.blocks):
        for name in ("attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "ffn_norm",
                     "ffn_gate", "ffn_down", "ffn_up"):
            p = getattr(b, name)
            out.append((f"blk.{i}.{name}.weight", p if isinstance(p, torch.nn.Parameter) else p.weight))
    return out


def write(path, model, tokenizer, matrix_type, name):
    cfg = model.cfg
    w = G.Writer()
    w.add("general.architecture", G.STRING, "llama")
    w.add("general.name", G.STRING, name)
    w.add("general.file_type", G.UINT32, FILE_TYPE[matrix_type])
    w.add("general.quantization_version", G.UINT32, 2)
    w.add("llama.vocab_size", G.UINT32, cfg.n_vocab)
    w.add("llama.context_length", G.UINT32, cfg.n_ctx)
    w.add("llama.embedding_length", G.UINT32, cfg.n_embd)
    w.add("llama.block_count", G.UINT32, cfg.n_layer)
    w.add("llama.feed_forward_length", G.UINT32, cfg.n_ff)
    w.add("llama.attention.head_count", G.UINT32, cfg.n_head)
    w.add("llama.attention.head_count_kv", G.UINT32, cfg.n_head_kv)
    w.add("llama.rope.dimension_count", G.UINT32, cfg.head_dim)
    w.add("llama.rope.freq_base", G.FLOAT32, cfg.rope_base)
    w.add("llama.attention.layer_norm_rms_epsilon", G.FLOAT32, cfg.rms_eps)
    w.add("tokenizer.ggml.model", G.STRING, "llama")
    w.add_array("tokenizer.ggml.tokens", G.STRING, tokenizer.pieces)
    w.add_array("tokenizer.ggml.scores", G.FLOAT32, tokenizer.scores)
    w.add_array("tokenizer.ggml.token_type", G.INT32, tokenizer.types)
    w.add("tokenizer.ggml.bos_token_id", G.UINT32, BOS_ID)
    w.add("tokenizer.ggml.eos_token_id", G.UINT32, EOS_ID)
    w.add("tokenizer.ggml.unknown_token_id", G.UINT32, UNK_ID)
    w.add("tokenizer.ggml.add_bos_token", G.BOOL, True)
    w.add("tokenizer.ggml.add_eos_token", G.BOOL, False)
    w.add("tokenizer.ggml.add_space_prefix", G.BOOL, False)
    for tname, t in _tensor_list(model):
        x = t.detach().float().numpy()
        ttype = G.TYPE_F32 if x.ndim == 1 else matrix_type
        w.add_tensor(tname, tuple(reversed(x.shape)), ttype, quants.encode(x, ttype))
    w.write(path)


def read(path):
    """GGUF file -> (Model holding the decoded weights, Tokenizer, metadata dict)."""
    r = G.Reader(path)
    kv = r.kv
    if kv.get("general.architecture") != "llama":
        raise ValueError(f"{path}: not a llama model")
    cfg = Config(n_vocab=len(kv["tokenizer.ggml.tokens"]), n_ctx=kv["llama.context_length"],
                 n_embd=kv["llama.embedding_length"], n_layer=kv["llama.block_count"],
                 n_head=kv["llama.attention.head_count"],
                 n_head_kv=kv.get("llama.attention.head_count_kv", kv["llama.attention.head_count"]),
                 n_ff=kv["llama.feed_forward_length"], rope_base=kv.get("llama.rope.freq_base", 10000.0),
                 rms_eps=kv["llama.attention.layer_norm_rms_epsilon"])
    model = Model(cfg)
    with torch.no_grad():
        for tname, t in _tensor_list(model):
            ggml_type, shape, data = r.tensors[tname]
            t.copy_(torch.from_numpy(quants.decode(data, ggml_type, shape)))
    model.eval()
    n = cfg.n_vocab
    tok = Tokenizer(kv["tokenizer.ggml.tokens"], kv.get("tokenizer.ggml.scores", np.zeros(n)),
                    kv.get("tokenizer.ggml.token_type", np.ones(n, dtype=np.int32)))
    return model, tok, kv
