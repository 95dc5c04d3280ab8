"""Stored sources kept as bytes.

A source as parsed JSON costs a dict per object and a string per key in every
document; kept as bytes it is a few hundred, and it is read back only for the
hits a search returns, a GET or an update. A source that came as a JSON text
(a bulk line) without vectors keeps that text: pickling it again would cost
the bulk more than parsing it back costs the few reads. Otherwise it is kept
pickled, its packed vectors not copied into the bytes: they stay beside them,
the same arrays the vector fields search, and come back in their places when
it is read.
"""

import io
import json
import pickle

from vectors import PackedVector

_PROTOCOL = pickle.HIGHEST_PROTOCOL
_JSON = ()  # the vectors of a source kept as its JSON text: none


class KeptSource:
    """One document's source (which may hold PackedVectors); `load` answers a fresh copy.
    `text`, when given, is the JSON text the source was parsed from."""
    __slots__ = ("data", "vectors")

    def __init__(self, source, packed, text=None):
        if text is not None and not packed:
            self.data = text
            self.vectors = _JSON
            return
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
        if self.vectors is _JSON:
            return json.loads(self.data)
        if self.vectors is None:
            return pickle.loads(self.data)
        unpickler = pickle.Unpickler(io.BytesIO(self.data))
        unpickler.persistent_load = self.vectors.__getitem__
        return unpickler.load()
