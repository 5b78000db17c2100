"""The vocabulary: a SentencePiece BPE model trained on the corpus, and the tokeniser the library
applies to it.

The library's SentencePiece-style tokeniser does not run the SentencePiece model: it takes the
pieces and their scores from the file and, starting from single UTF-8 characters, repeatedly joins
the neighbour pair whose joined text is the piece of highest score (ties: leftmost pair first);
what stays unknown becomes byte tokens "<0xXX>". Spaces are written as U+2581 first. The generator
tokenises its training data with exactly that procedure (`Tokenizer.encode`), so the model learns
the token sequences the library will feed it.

SentencePiece is trained with identity normalisation, no dummy space prefix and no whitespace
folding, so that text reaches the pieces as written; the file says "add_space_prefix" false.
"""
import heapq
import io

import sentencepiece as spm

SPACE = "\u2581".encode("utf-8")
# Token types of the file's "tokenizer.ggml.token_type".
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6
UNK_ID, BOS_ID, EOS_ID = 0, 1, 2


def train_sentencepiece(documents, vocab_size, seed_sentences_limit=0):
    """Trains a BPE model on the documents' lines; returns the serialised model."""
    lines = [line for doc in documents for line in doc.split("\n") if line.strip()]
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(lines), model_writer=model, model_type="bpe",
        vocab_size=vocab_size, byte_fallback=True, character_coverage=0.9999,
        normalization_rule_name="identity", add_dummy_prefix=False, remove_extra_whitespaces=False,
        split_digits=True, max_sentence_length=16384, input_sentence_size=seed_sentences_limit,
        unk_id=UNK_ID, bos_id=BOS_ID, eos_id=EOS_ID, pad_id=-1, num_threads=1,
        minloglevel=2)
    return model.getvalue()


class Tokenizer:
    """Pieces, scores and types of a SentencePiece model, and the library's tokenisation of them."""

    def __init__(self, pieces, scores, types):
        self.pieces, self.scores, self.types = list(pieces), [float(s) for s in scores], [int(t) for t in types]
        self.token_to_id = {p.encode("utf-8"): i for i, p in enumerate(self.pieces)}
        self.byte_ids = [self.token_to_id.get(f"<0x{b:02X}>".encode(), self.token_to_id.get(bytes([b])))
                         for b in range(256)]
        # Joins never cross a space or a newline when no piece holds one past its first byte: then
        # every run that starts at a space (or is a newline) is tokenised alone and can be cached.
        self.chunked = not any(SPACE in p[1:] or b"\n" in p for p in self.token_to_id)
        self._cache = {}

    @classmethod
    def from_sentencepiece(cls, model_bytes):
        sp = spm.SentencePieceProcessor(model_proto=model_bytes)
        n = sp.get_piece_size()

        def kind(i):
            if sp.is_unknown(i):
                return UNKNOWN
            if sp.is_control(i):
                return CONTROL
            if sp.is_byte(i):
                return BYTE
            return UNUSED if sp.is_unused(i) else NORMAL

        return cls([sp.id_to_piece(i) for i in range(n)], [sp.get_score(i) for i in range(n)],
                   [kind(i) for i in range(n)])

    def __len__(self):
        return len(self.pieces)

    def _tokenize_run(self, text):
        # symbols: [start, length]; prev/next links as in a doubly linked list
        starts, lengths = [], []
        i = 0
        while i < len(text):
            lead = text[i] >> 4
            n = 1 if lead < 0xC else 2 if lead < 0xE else 3 if lead == 0xE else 4
            n = min(n, len(text) - i)
            starts.append(i)
            lengths.append(n)
            i += n
        count = len(starts)
        prev = list(range(-1, count - 1))
        nxt = list(range(1, count + 1))
        nxt[-1] = -1
        queue = []

        def try_add(left, right):
            if left == -1 or right == -1:
                return
            joined = text[starts[left]:starts[left] + lengths[left] + lengths[right]]
            tid = self.token_to_id.get(joined)
            if tid is not None:
                heapq.heappush(queue, (-self.scores[tid], left, right, len(joined)))

        for k in range(1, count):
            try_add(k - 1, k)
        while queue:
            _, left, right, size = heapq.heappop(queue)
            if lengths[left] == 0 or lengths[right] == 0 or lengths[left] + lengths[right] != size:
                continue
            lengths[left] += lengths[right]
            lengths[right] = 0
            nxt[left] = nxt[right]
            if nxt[left] != -1:
                prev[nxt[left]] = left
            try_add(prev[left], left)
            try_add(left, nxt[left])
        out = []
        k = 0
        while k != -1:
            piece = text[starts[k]:starts[k] + lengths[k]]
            tid = self.token_to_id.get(piece)
            if tid is not None:
                out.append(tid)
            else:
                out.extend(self.byte_ids[b] for b in piece)
            k = nxt[k]
        return out

    def _runs(self, text):
        if not self.chunked:
            yield text
            return
        start = 0
        for i in range(1, len(text)):
            if text[i] == 0x0A or text[i - 1] == 0x0A or text.startswith(SPACE, i):
                yield text[start:i]
                start = i
        yield text[start:]

    def encode(self, text, add_bos=False):
        """Text -> token ids, as the library tokenises plain text (no special-token parsing)."""
        ids = [BOS_ID] if add_bos else []
        if not text:
            return ids
        escaped = text.encode("utf-8").replace(b" ", SPACE)
        for run in self._runs(escaped):
            cached = self._cache.get(run)
            if cached is None:
                cached = self._cache[run] = self._tokenize_run(run)
            ids.extend(cached)
        return ids

    def decode(self, ids):
        """Token ids -> text: pieces with U+2581 as spaces, byte tokens as their bytes."""
        out = bytearray()
        for i in ids:
            if self.types[i] == BYTE:
                out.append(int(self.pieces[i][3:5], 16))
            elif self.types[i] == NORMAL:
                out += self.pieces[i].encode("utf-8").replace(SPACE, b" ")
        return out.decode("utf-8", errors="replace")
