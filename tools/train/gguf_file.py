"""A small GGUF writer and reader for the model generator.

The writer produces version 3 files: header, typed key/value pairs, tensor infos, zero padding to
the alignment, then every tensor's bytes at an aligned offset of the data section. The reader reads
what the writer writes (and any version 2/3 file with the same value types) so the torch side can
load a committed model back. Tensor shapes are given fastest dimension first, as the file stores
them; a numpy array of shape (rows, cols) therefore has the file shape (cols, rows).
"""
import struct

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# Value types.
UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)
_SCALAR_FORMAT = {
    UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i",
    FLOAT32: "<f", BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d",
}
_NUMPY_OF = {
    UINT8: np.uint8, INT8: np.int8, UINT16: np.uint16, INT16: np.int16, UINT32: np.uint32,
    INT32: np.int32, FLOAT32: np.float32, BOOL: np.bool_, UINT64: np.uint64, INT64: np.int64,
    FLOAT64: np.float64,
}

# Element types of tensors, with (values per block, bytes per block).
TYPE_F32, TYPE_F16, TYPE_Q8_0 = 0, 1, 8
TYPE_BLOCK = {TYPE_F32: (1, 4), TYPE_F16: (1, 2), TYPE_Q8_0: (32, 34)}


def _str_bytes(s):
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return struct.pack("<Q", len(b)) + b


def _pad(n, align=ALIGNMENT):
    return (align - n % align) % align


def tensor_nbytes(ggml_type, shape):
    per_block, block_bytes = TYPE_BLOCK[ggml_type]
    count = int(np.prod(shape))
    if shape[0] % per_block:
        raise ValueError(f"first dimension {shape[0]} is not a multiple of the block size {per_block}")
    return count // per_block * block_bytes


class Writer:
    """Collects pairs and tensors, then writes the whole file with write()."""

    def __init__(self):
        self.kv = []        # (key, type, value, element type for arrays)
        self.tensors = []   # (name, shape fastest first, ggml type, bytes)

    def add(self, key, vtype, value):
        self.kv.append((key, vtype, value, None))

    def add_array(self, key, elem_type, values):
        self.kv.append((key, ARRAY, list(values), elem_type))

    def add_tensor(self, name, shape, ggml_type, data):
        data = bytes(data)
        if len(data) != tensor_nbytes(ggml_type, shape):
            raise ValueError(f"{name}: {len(data)} bytes for shape {shape}")
        if any(t[0] == name for t in self.tensors):
            raise ValueError(f"duplicated tensor name {name}")
        self.tensors.append((name, tuple(int(d) for d in shape), ggml_type, data))

    @staticmethod
    def _value(vtype, value):
        if vtype == STRING:
            return _str_bytes(value)
        return struct.pack(_SCALAR_FORMAT[vtype], value)

    def meta_bytes(self):
        out = bytearray(GGUF_MAGIC + struct.pack("<IQQ", GGUF_VERSION, len(self.tensors), len(self.kv)))
        for key, vtype, value, elem in self.kv:
            out += _str_bytes(key) + struct.pack("<I", vtype)
            if vtype == ARRAY:
                out += struct.pack("<IQ", elem, len(value))
                if elem == STRING:
                    for s in value:
                        out += _str_bytes(s)
                else:
                    out += np.asarray(value, dtype=_NUMPY_OF[elem]).astype(
                        np.dtype(_NUMPY_OF[elem]).newbyteorder("<")).tobytes()
            else:
                out += self._value(vtype, value)
        offset = 0
        for name, shape, ggml_type, data in self.tensors:
            out += _str_bytes(name) + struct.pack("<I", len(shape))
            out += struct.pack(f"<{len(shape)}Q", *shape)
            out += struct.pack("<IQ", ggml_type, offset)
            offset += len(data) + _pad(len(data))
        out += bytes(_pad(len(out)))
        return bytes(out)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.meta_bytes())
            for _, _, _, data in self.tensors:
                f.write(data)
                f.write(bytes(_pad(len(data))))


class Reader:
    """Reads a whole GGUF file: .kv maps keys to values, .tensors maps names to (type, shape, bytes)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            buf = f.read()
        self._buf, self._pos = buf, 0
        if self._take(4) != GGUF_MAGIC:
            raise ValueError(f"{path}: not a GGUF file")
        self.version, n_tensors, n_kv = struct.unpack("<IQQ", self._take(20))
        if self.version < 2:
            raise ValueError(f"{path}: GGUF version {self.version} is not read here")
        self.kv = {}
        for _ in range(n_kv):
            key = self._str()
            self.kv[key] = self._val(self._u32())
        infos = []
        for _ in range(n_tensors):
            name = self._str()
            n_dims = self._u32()
            shape = struct.unpack(f"<{n_dims}Q", self._take(8 * n_dims))
            ggml_type = self._u32()
            (offset,) = struct.unpack("<Q", self._take(8))
            infos.append((name, shape, ggml_type, offset))
        align = self.kv.get("general.alignment", ALIGNMENT)
        data_start = self._pos + _pad(self._pos, align)
        self.tensors = {}
        for name, shape, ggml_type, offset in infos:
            start = data_start + offset
            self.tensors[name] = (ggml_type, shape, buf[start:start + tensor_nbytes(ggml_type, shape)])

    def _take(self, n):
        b = self._buf[self._pos:self._pos + n]
        if len(b) != n:
            raise ValueError("truncated GGUF file")
        self._pos += n
        return b

    def _u32(self):
        return struct.unpack("<I", self._take(4))[0]

    def _str(self):
        (n,) = struct.unpack("<Q", self._take(8))
        return self._take(n).decode("utf-8")

    def _val(self, vtype):
        if vtype == STRING:
            return self._str()
        if vtype == ARRAY:
            elem = self._u32()
            (n,) = struct.unpack("<Q", self._take(8))
            if elem == STRING:
                return [self._str() for _ in range(n)]
            dt = np.dtype(_NUMPY_OF[elem]).newbyteorder("<")
            return np.frombuffer(self._take(n * dt.itemsize), dtype=dt).copy()
        fmt = _SCALAR_FORMAT[vtype]
        return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]
