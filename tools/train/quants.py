"""Weight encodings of the model file: F32, F16 and the 8-bit block format Q8_0.

Q8_0 stores blocks of 32 values as one fp16 scale d and 32 signed bytes; value = q * d. The encoder
is the library's reference one, step for step in single precision, so the library decodes exactly
the weights the torch reference uses: amax = max |x|, d = amax / 127, id = 1 / d (0 when d is 0),
q = round(x * id) with halves away from zero; d is stored as fp16 rounded to nearest even.
"""
import numpy as np

from gguf_file import TYPE_F16, TYPE_F32, TYPE_Q8_0

QK8_0 = 32
BLOCK_Q8_0 = np.dtype([("d", "<f2"), ("qs", "i1", (QK8_0,))])


def _round_half_away(v):
    t = np.trunc(v)
    return t + np.where(np.abs(v - t) >= np.float32(0.5), np.sign(v), np.float32(0)).astype(np.float32)


def quantize_q8_0(x):
    """Rows of float32 values (last dimension a multiple of 32) -> Q8_0 block bytes."""
    blocks = np.ascontiguousarray(x, dtype=np.float32).reshape(-1, QK8_0)
    amax = np.abs(blocks).max(axis=1)
    d = (amax / np.float32(127)).astype(np.float32)
    inv = np.zeros_like(d)
    np.divide(np.float32(1), d, out=inv, where=d != 0)
    q = _round_half_away((blocks * inv[:, None]).astype(np.float32))
    out = np.empty(len(blocks), dtype=BLOCK_Q8_0)
    out["d"] = d.astype(np.float16)
    out["qs"] = q.astype(np.int8)
    return out.tobytes()


def dequantize_q8_0(data, count):
    blocks = np.frombuffer(data, dtype=BLOCK_Q8_0, count=count // QK8_0)
    return (blocks["qs"].astype(np.float32) * blocks["d"].astype(np.float32)[:, None]).reshape(-1)


def encode(x, ggml_type):
    x = np.ascontiguousarray(x, dtype=np.float32)
    if ggml_type == TYPE_F32:
        return x.astype("<f4").tobytes()
    if ggml_type == TYPE_F16:
        return x.astype("<f2").tobytes()
    if ggml_type == TYPE_Q8_0:
        return quantize_q8_0(x)
    raise ValueError(f"unsupported tensor type {ggml_type}")


def decode(data, ggml_type, shape):
    """File bytes -> float32 numpy array in torch order (slowest dimension first)."""
    count = int(np.prod(shape))
    if ggml_type == TYPE_F32:
        flat = np.frombuffer(data, dtype="<f4", count=count).astype(np.float32)
    elif ggml_type == TYPE_F16:
        flat = np.frombuffer(data, dtype="<f2", count=count).astype(np.float32)
    elif ggml_type == TYPE_Q8_0:
        flat = dequantize_q8_0(data, count)
    else:
        raise ValueError(f"unsupported tensor type {ggml_type}")
    return flat.reshape(tuple(reversed(shape)))
