"""The stand-in's default embedding: a deterministic vector for a text.

vector(text, dims):
  1. tokens: the text lower-cased, split into runs of word characters
     (Unicode letters, digits and "_", Python's \\w+);
  2. each token's SHA-256 digest picks a bucket, the first four bytes read as
     a big-endian unsigned integer modulo dims, and a sign, + when the lowest
     bit of the fifth byte is 0, else -; the bucket gets 1.0 added with that
     sign;
  3. the vector is scaled to unit length and each member rounded to six
     decimals. A text without tokens (or whose signs cancel out) gives zeros.

Tests and other stand-ins import this module (or copy these three steps) to
compute the same vectors the stand-in answers.
"""

import hashlib
import math
import re

_WORD = re.compile(r"\w+")


def tokens(text):
    return _WORD.findall(text.lower())


def vector(text, dims=8):
    dims = int(dims)
    if dims <= 0:
        raise ValueError("dims must be positive")
    v = [0.0] * dims
    for tok in tokens(text):
        digest = hashlib.sha256(tok.encode("utf-8")).digest()
        bucket = int.from_bytes(digest[:4], "big") % dims
        v[bucket] += 1.0 if digest[4] & 1 == 0 else -1.0
    norm = math.sqrt(sum(x * x for x in v))
    if norm == 0:
        return [0.0] * dims
    return [round(x / norm, 6) for x in v]


def scripted(reply, texts, dims):
    """The reply's `vectors`, else the default vectors of the texts with the
    reply's `dims` (a length other than asked) and `count` (fewer or more
    vectors than texts; extra ones repeat the last text's)."""
    vectors = reply.get("vectors")
    if vectors is not None:
        return vectors
    dims = reply.get("dims", dims)
    vectors = [vector(t, dims) for t in texts]
    count = reply.get("count")
    if isinstance(count, int) and count >= 0:
        filler = vector(texts[-1] if texts else "", dims)
        vectors = (vectors + [filler] * count)[:count]
    return vectors
