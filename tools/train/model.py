"""The LLaMA-architecture model in torch, laid out as the library computes it.

Each block: RMS norm, attention with rotary positions (adjacent pairs (0,1), (2,3), ... of a head
rotated by pos * base^(-2i/d)), grouped-query heads (query head h reads key/value head
h // (n_head / n_head_kv)), residual; RMS norm, SwiGLU feed-forward down(silu(gate x) * up x),
residual. A final RMS norm and the output projection, which shares the token embedding matrix.
Parameter names are the model file's tensor names with "." replaced by "_" inside a block.
"""
import math
from dataclasses import dataclass

import torch
import torch.nn as nn
import torch.nn.functional as F


@dataclass
class Config:
    n_vocab: int = 4096
    n_ctx: int = 256
    n_embd: int = 192
    n_layer: int = 4
    n_head: int = 6
    n_head_kv: int = 2
    n_ff: int = 512
    rope_base: float = 10000.0
    rms_eps: float = 1e-5

    @property
    def head_dim(self):
        return self.n_embd // self.n_head


def rms_norm(x, weight, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def rope_tables(cfg, positions):
    """cos and sin of every (position, pair) angle: [len(positions), head_dim / 2]."""
    inv = cfg.rope_base ** (-torch.arange(0, cfg.head_dim, 2, dtype=torch.float64) / cfg.head_dim)
    angles = positions.to(torch.float64)[:, None] * inv[None, :]
    return torch.cos(angles).float(), torch.sin(angles).float()


def apply_rope(x, cos, sin):
    """x: [batch, heads, tokens, head_dim]; rotates adjacent pairs."""
    pairs = x.unflatten(-1, (-1, 2))
    x0, x1 = pairs[..., 0], pairs[..., 1]
    return torch.stack((x0 * cos - x1 * sin, x0 * sin + x1 * cos), dim=-1).flatten(-2)


class Block(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        kv = cfg.head_dim * cfg.n_head_kv
        self.cfg = cfg
        self.attn_norm = nn.Parameter(torch.ones(cfg.n_embd))
        self.attn_q = nn.Linear(cfg.n_embd, cfg.n_embd, bias=False)
        self.attn_k = nn.Linear(cfg.n_embd, kv, bias=False)
        self.attn_v = nn.Linear(cfg.n_embd, kv, bias=False)
        self.attn_output = nn.Linear(cfg.n_embd, cfg.n_embd, bias=False)
        self.ffn_norm = nn.Parameter(torch.ones(cfg.n_embd))
        self.ffn_gate = nn.Linear(cfg.n_embd, cfg.n_ff, bias=False)
        self.ffn_up = nn.Linear(cfg.n_embd, cfg.n_ff, bias=False)
        self.ffn_down = nn.Linear(cfg.n_ff, cfg.n_embd, bias=False)

    def forward(self, x, cos, sin, cache=None):
        """x: [batch, tokens, n_embd]. cache: None (causal over x) or a dict holding the keys and
        values of earlier positions, extended in place."""
        cfg = self.cfg
        b, t, _ = x.shape
        h = rms_norm(x, self.attn_norm, cfg.rms_eps)
        q = self.attn_q(h).view(b, t, cfg.n_head, cfg.head_dim).transpose(1, 2)
        k = self.attn_k(h).view(b, t, cfg.n_head_kv, cfg.head_dim).transpose(1, 2)
        v = self.attn_v(h).view(b, t, cfg.n_head_kv, cfg.head_dim).transpose(1, 2)
        q, k = apply_rope(q, cos, sin), apply_rope(k, cos, sin)
        past = 0
        if cache is not None:
            if "k" in cache:
                past = cache["k"].shape[2]
                k = torch.cat((cache["k"], k), dim=2)
                v = torch.cat((cache["v"], v), dim=2)
            cache["k"], cache["v"] = k, v
        group = cfg.n_head // cfg.n_head_kv
        k = k.repeat_interleave(group, dim=1)
        v = v.repeat_interleave(group, dim=1)
        scores = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(cfg.head_dim))
        if t > 1:
            mask = torch.ones(t, past + t, dtype=torch.bool).triu(past + 1)
            scores = scores.masked_fill(mask, float("-inf"))
        att = scores.softmax(-1) @ v
        x = x + self.attn_output(att.transpose(1, 2).reshape(b, t, cfg.n_embd))
        h = rms_norm(x, self.ffn_norm, cfg.rms_eps)
        return x + self.ffn_down(F.silu(self.ffn_gate(h)) * self.ffn_up(h))


class Model(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.token_embd = nn.Embedding(cfg.n_vocab, cfg.n_embd)
        self.blocks = nn.ModuleList(Block(cfg) for _ in range(cfg.n_layer))
        self.output_norm = nn.Parameter(torch.ones(cfg.n_embd))

    def init_weights(self, generator):
        std = 0.02
        for name, p in self.named_parameters():
            if p.dim() == 2:
                scale = std / math.sqrt(2 * self.cfg.n_layer) if name.endswith(("attn_output.weight", "ffn_down.weight")) else std
                with torch.no_grad():
                    p.normal_(0.0, scale, generator=generator)

    def forward(self, tokens, caches=None, start=0):
        """tokens: [batch, n] -> logits [batch, n, n_vocab]. With caches (one dict per block) the
        tokens continue the cached sequence at position start."""
        positions = torch.arange(start, start + tokens.shape[1])
        cos, sin = rope_tables(self.cfg, positions)
        x = self.token_embd(tokens)
        for i, block in enumerate(self.blocks):
            x = block(x, cos, sin, None if caches is None else caches[i])
        x = rms_norm(x, self.output_norm, self.cfg.rms_eps)
        return x @ self.token_embd.weight.t()

    def weight_decay_groups(self, weight_decay):
        decay = [p for p in self.parameters() if p.dim() == 2]
        plain = [p for p in self.parameters() if p.dim() < 2]
        return [{"params": decay, "weight_decay": weight_decay}, {"params": plain, "weight_decay": 0.0}]
