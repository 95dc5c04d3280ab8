"""Dense vectors kept compactly.

A vector field's values are searched as `array('f')` (4 bytes a member, as
the real engines keep them) instead of a list of Python floats (32 bytes a
member). The stored source holds the same array in a `PackedVector`, which
gives back the very floats that were sent: the array is 'f' when a rule
restores them exactly (they are float32 values, or every member has at most
the same few decimals, as embeddings usually do), 'd' otherwise.
"""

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
        digits = self.digits
        return [round(x, digits) for x in self.values]


def _decimals(x):
    text = repr(x)
    if "e" in text or "n" in text:
        return None
    point = text.find(".")
    return 0 if point < 0 else len(text) - point - 1


def pack(value):
    """A PackedVector of a list of floats, or None when its members are not all floats (ints
    would come back as floats)."""
    if not value or not all(type(x) is float for x in value):
        return None
    narrow = array("f", value)
    wide = narrow.tolist()
    if wide == value:
        return PackedVector(narrow, None)
    # Most members show the vector's decimals; when the first few do not, all of them are asked.
    for members in (value[:8], value):
        digits = _most_decimals(members)
        if digits is not None and [round(x, digits) for x in wide] == value:
            return PackedVector(narrow, digits)
        if len(members) == len(value):
            break
    return PackedVector(array("d", value), None)


def _most_decimals(members):
    most = -1
    for x in members:
        d = _decimals(x)
        if d is None:
            return None
        most = max(most, d)
    return most if 0 <= most <= 9 else None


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
