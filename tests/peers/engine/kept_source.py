"""Stored sources kept as bytes.

A source as parsed JSON costs a dict per object and a string per key in every
document; kept pickled it is a few hundred bytes, and it is read back only for
the hits a search returns, a GET or an update. Its packed vectors are not
copied into the bytes: they stay beside them, the same arrays the vector
fields search, and come back in their places when it is read.
"""

import io
import pickle

from vectors import PackedVector

_PROTOCOL = pickle.HIGHEST_PROTOCOL


class KeptSource:
    """One document's source (which may hold PackedVectors); `load` answers a fresh copy."""
    __slots__ = ("data", "vectors")

    def __init__(self, source, packed):
        if not packed:
            self.data = pickle.dumps(source, _PROTOCOL)
            self.vectors = None
            return
        vectors = []

        def keep_vector(obj):
            if type(obj) is PackedVector:
                vectors.append(obj)
                return len(vectors) - 1
            return None

        buf = io.BytesIO()
        pickler = pickle.Pickler(buf, _PROTOCOL)
        pickler.persistent_id = keep_vector
        pickler.dump(source)
        self.data = buf.getvalue()
        self.vectors = tuple(vectors)

    def load(self):
        if self.vectors is None:
            return pickle.loads(self.data)
        unpickler = pickle.Unpickler(io.BytesIO(self.data))
        unpickler.persistent_load = self.vectors.__getitem__
        return unpickler.load()
