"""Dense vectors kept compactly.

A vector field's values are searched as `array('f')` (4 bytes a member, as
the real engines keep them) instead of a list of Python floats (32 bytes a
member). The stored source holds the same array in a `PackedVector`, which
gives back the very floats that were sent: the array is 'f' when a rule
restores them exactly (they are float32 values, or rounding to six decimals
gives each back, as for the usual embeddings), 'd' otherwise.
"""

import math
from array import array


class PackedVector:
    """A vector member of a stored source; `as_list` answers the floats as they were sent."""
    __slots__ = ("values", "digits")

    def __init__(self, values, digits):
        self.values = values
        self.digits = digits     # round each member to this many decimals, or None: as it is

    def as_list(self):
        if self.digits is None:
            return self.values.tolist()
        return _restored(self.values, self.digits)


def _restored(values, digits):
    scale = 10.0 ** digits
    return [round(x * scale) / scale for x in values]


def pack(value):
    """A PackedVector of a list of floats, or None when its members are not all floats (ints
    would come back as floats)."""
    if not value or set(map(type, value)) != {float}:
        return None
    narrow = array("f", value)
    wide = narrow.tolist()
    if wide == value:
        return PackedVector(narrow, None)
    # A negative zero compares equal to zero but reads back as "0.0": kept exactly.
    if 0.0 not in value or all(math.copysign(1.0, x) > 0 for x in value if x == 0.0):
        if _restored(wide, 6) == value:
            return PackedVector(narrow, 6)
    return PackedVector(array("d", value), None)


def pack_source(source, paths):
    """The source with the float lists at the dotted paths replaced by PackedVectors (the dicts
    on the way copied, the caller's untouched); answers (source, {path: [arrays]}), the arrays in
    the order the lists were met."""
    found = {}
    out = _pack_node(source, "", set(paths), found)
    return out, found


def _pack_node(node, prefix, paths, found):
    out = None
    for key, value in node.items():
        path = prefix + key
        if path in paths and isinstance(value, list):
            packed = pack(value)
            if packed is None:
                continue
            if out is None:
                out = dict(node)
            out[key] = packed
            found.setdefault(path, []).append(packed.values)
        elif isinstance(value, dict) and any(p.startswith(path + ".") for p in paths):
            sub = _pack_node(value, path + ".", paths, found)
            if sub is not value:
                if out is None:
                    out = dict(node)
                out[key] = sub
    return node if out is None else out


def unpack(node):
    """A source holding PackedVectors as plain JSON values (the dicts on the way copied)."""
    out = None
    for key, value in node.items():
        if isinstance(value, PackedVector):
            plain = value.as_list()
        elif isinstance(value, dict):
            plain = unpack(value)
        else:
            continue
        if plain is not value:
            if out is None:
                out = dict(node)
            out[key] = plain
    return node if out is None else out


def json_default(obj):
    """For json.dumps: arrays (vector field values) as lists."""
    if isinstance(obj, PackedVector):
        return obj.as_list()
    if isinstance(obj, array):
        return obj.tolist()
    raise TypeError("Object of type %s is not JSON serializable" % type(obj).__name__)
