"""Index mappings: explicit and dynamic field mappings, and the parsing of a
document's source into typed field values."""

import copy
import fnmatch
import math

import dates
from errors import EngineError, bad_request

TEXT_TYPES = {"text", "match_only_text", "search_as_you_type", "annotated_text"}
KEYWORD_TYPES = {"keyword", "constant_keyword", "wildcard", "version", "ip", "completion"}
LONG_TYPES = {"long": (-2 ** 63, 2 ** 63 - 1), "integer": (-2 ** 31, 2 ** 31 - 1),
              "short": (-2 ** 15, 2 ** 15 - 1), "byte": (-128, 127),
              "unsigned_long": (0, 2 ** 64 - 1), "token_count": (-2 ** 31, 2 ** 31 - 1)}
DOUBLE_TYPES = {"double", "float", "half_float", "scaled_float"}
VECTOR_TYPES = {"dense_vector", "knn_vector", "knn_dense_float_vector"}
SKIP_TYPES = {"geo_point", "geo_shape", "binary", "integer_range", "long_range", "float_range",
              "double_range", "date_range", "ip_range", "rank_feature", "rank_features",
              "percolator", "join", "shape", "point", "sparse_vector", "semantic_text"}


class FieldInfo:
    __slots__ = ("path", "type", "kind", "analyzer", "search_analyzer", "search_quote_analyzer",
                 "normalizer", "ignore_above", "fmt", "index", "copy_to", "null_value",
                 "dims", "similarity", "subfields", "nested_path", "scaling_factor",
                 "doc_values", "fielddata", "alias_path", "coerce", "definition", "ignore_malformed",
                 "phrases")

    def __init__(self, path, definition, nested_path, string_mode=False):
        self.path = path
        self.definition = definition
        t = definition.get("type", "object" if "properties" in definition else "object")
        self.type = t
        self.nested_path = nested_path
        self.analyzer = definition.get("analyzer", "default")
        self.search_analyzer = definition.get("search_analyzer", self.analyzer)
        self.search_quote_analyzer = definition.get("search_quote_analyzer", self.search_analyzer)
        self.normalizer = definition.get("normalizer")
        self.ignore_above = definition.get("ignore_above")
        self.fmt = definition.get("format")
        idx = definition.get("index", True)
        self.index = idx not in (False, "false", "no")
        ct = definition.get("copy_to") or []
        self.copy_to = [ct] if isinstance(ct, str) else list(ct)
        self.null_value = definition.get("null_value")
        self.dims = definition.get("dims", definition.get("dimension"))
        sim = definition.get("similarity")
        method = definition.get("method") or {}
        if t == "knn_dense_float_vector":
            # The vector plugin's type keeps its parameters under "knn".
            knn = definition.get("knn") or {}
            self.dims = knn.get("dims")
            sim = knn.get("similarity", "cosine")
        if t == "knn_vector":
            sim = {"cosinesimil": "cosine", "l2": "l2_norm", "innerproduct": "dot_product"}.get(
                method.get("space_type", definition.get("space_type", "l2")), "l2_norm")
        self.similarity = sim or "cosine"
        self.scaling_factor = definition.get("scaling_factor")
        self.doc_values = definition.get("doc_values", True) not in (False, "false")
        self.fielddata = definition.get("fielddata", False) in (True, "true")
        self.phrases = definition.get("index_phrases") in (True, "true")
        self.alias_path = definition.get("path") if t == "alias" else None
        self.coerce = definition.get("coerce", True) not in (False, "false")
        self.ignore_malformed = definition.get("ignore_malformed", False) in (True, "true")
        self.subfields = []
        if t in TEXT_TYPES:
            self.kind = "text"
        elif t == "string":
            self.kind = "keyword" if idx == "not_analyzed" else "text"
            if string_mode and idx == "not_analyzed":
                self.fielddata = True
        elif t in KEYWORD_TYPES:
            self.kind = "keyword"
        elif t in LONG_TYPES:
            self.kind = "long"
        elif t in DOUBLE_TYPES:
            self.kind = "double"
        elif t in ("date", "date_nanos"):
            self.kind = "date"
        elif t == "boolean":
            self.kind = "boolean"
        elif t in VECTOR_TYPES:
            self.kind = "vector"
        elif t in ("object", "nested"):
            self.kind = t
        elif t == "alias":
            self.kind = "alias"
        elif t in ("flattened", "flat_object"):
            self.kind = "flattened"
        else:
            self.kind = "none"
        if string_mode and self.kind == "text" and t == "string":
            self.fielddata = True

    @property
    def aggregatable(self):
        if self.kind == "text":
            return self.fielddata
        return self.kind in ("keyword", "long", "double", "date", "boolean", "flattened")

    @property
    def searchable(self):
        return self.index and self.kind not in ("object", "none")


def _parse_error(path, ftype, doc_id, value, cause_type, cause_reason, flavour):
    preview = value if not isinstance(value, str) else value
    if flavour.es_major >= 7:
        reason = "failed to parse field [%s] of type [%s] in document with id '%s'. " \
                 "Preview of field's value: '%s'" % (path, ftype, doc_id, preview)
    else:
        reason = "failed to parse field [%s] of type [%s]" % (path, ftype)
    return EngineError(400, "mapper_parsing_exception", reason,
                       caused_by=EngineError(400, cause_type, cause_reason))


def _preview(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


class Mapping:
    """The mapping of one index: a property tree plus a flat lookup table."""

    def __init__(self, flavour, body=None):
        self.flavour = flavour
        self.properties = {}
        self.extras = {}          # dynamic, _source, _routing, _meta, dynamic_templates...
        self.flat = {}
        if body:
            self.merge(body)

    # -- definition ---------------------------------------------------------
    def as_json(self):
        out = {}
        for key in ("dynamic", "_meta", "_routing", "_source", "date_detection",
                    "numeric_detection", "dynamic_templates"):
            if key in self.extras:
                out[key] = self.extras[key]
        if self.properties:
            out["properties"] = self.properties
        return out

    @property
    def dynamic(self):
        d = self.extras.get("dynamic", True)
        if d in ("false", False):
            return False
        if d == "strict":
            return "strict"
        if d == "runtime":
            return False
        return True

    def merge(self, body):
        body = copy.deepcopy(body)
        props = body.pop("properties", None)
        for key, value in body.items():
            if key in ("dynamic", "_meta", "_routing", "_source", "date_detection",
                       "numeric_detection", "dynamic_templates", "_all", "_field_names",
                       "enabled", "runtime", "_size", "_data_stream_timestamp"):
                if key == "dynamic_templates":
                    self.extras[key] = self.extras.get(key, []) + [
                        t for t in value if t not in self.extras.get(key, [])]
                else:
                    self.extras[key] = value
            else:
                raise EngineError(400, "mapper_parsing_exception",
                                  "Root mapping definition has unsupported parameters:  [%s : %s]"
                                  % (key, _java_map(value)))
        if props:
            if not isinstance(props, dict):
                raise EngineError(400, "mapper_parsing_exception",
                                  "Expected map for property [fields] on field [properties]")
            self._check(props, "")
            _merge_props(self.properties, props, "")
        self.rebuild()

    def known_types(self):
        fl = self.flavour
        known = (TEXT_TYPES | KEYWORD_TYPES | set(LONG_TYPES) | DOUBLE_TYPES | VECTOR_TYPES
                 | SKIP_TYPES | {"date", "date_nanos", "boolean", "object", "nested", "alias",
                                 "flattened", "flat_object"})
        if fl.es_major <= 5:
            known.add("string")
        if fl.es_major <= 2:
            known -= TEXT_TYPES | {"keyword", "wildcard", "constant_keyword", "version"}
        if fl.family == "opensearch" or fl.es_major < 7:
            known.discard("dense_vector")
        if fl.family != "opensearch":
            known.discard("knn_vector")
        return known

    def _check(self, props, prefix):
        for name, d in props.items():
            if not isinstance(d, dict):
                raise EngineError(400, "mapper_parsing_exception",
                                  "Expected map for property [fields] on field [%s] but got a "
                                  "class java.lang.String" % name)
            path = prefix + name
            # A property without a type is an object, whether or not it
            # lists properties of its own.
            t = d.get("type")
            if t is None:
                t = "object"
            known = self.known_types()
            if t not in known:
                raise EngineError(400, "mapper_parsing_exception",
                                  "No handler for type [%s] declared on field [%s]" % (t, name))
            old = self.flat.get(path)
            if old is not None and d.get("type") and old.type != t and not (
                    old.type == "object" and t == "object"):
                raise bad_request("mapper [%s] cannot be changed from type [%s] to [%s]"
                                  % (path, old.type, t))
            if "properties" in d:
                self._check(d["properties"], path + ".")

    def rebuild(self):
        flat = {}
        string_mode = self.flavour.string_type

        def walk(props, prefix, nested):
            for name, d in props.items():
                path = prefix + name
                info = FieldInfo(path, d, nested, string_mode)
                flat[path] = info
                inner_nested = path if info.type == "nested" else nested
                if "properties" in d:
                    walk(d["properties"], path + ".", inner_nested)
                for sub, sd in (d.get("fields") or {}).items():
                    sinfo = FieldInfo(path + "." + sub, sd, nested, string_mode)
                    flat[sinfo.path] = sinfo
                    info.subfields.append(sinfo)
        walk(self.properties, "", None)
        self.flat = flat

    def field(self, path):
        info = self.flat.get(path)
        if info is not None and info.kind == "alias":
            return self.flat.get(info.alias_path)
        return info

    def fields_matching(self, pattern):
        if pattern == "*":
            return [p for p, f in self.flat.items() if f.kind not in ("object", "nested")]
        if "*" in pattern:
            return [p for p, f in self.flat.items() if fnmatch.fnmatchcase(p, pattern)
                    and f.kind not in ("object", "nested")]
        return [pattern] if pattern in self.flat else []

    # -- dynamic mapping ----------------------------------------------------
    def _dynamic_definition(self, path, name, value):
        """The mapping that dynamic mapping gives a new field, or None."""
        if value is None:
            return None
        if isinstance(value, bool):
            mtype, default = "boolean", {"type": "boolean"}
        elif isinstance(value, int):
            mtype, default = "long", {"type": "long"}
        elif isinstance(value, float):
            mtype, default = "double", {"type": "float"}
        elif isinstance(value, dict):
            mtype, default = "object", {"properties": {}}
        elif isinstance(value, str):
            detect = self.extras.get("date_detection", True) not in (False, "false")
            if detect and dates.looks_like_date(value):
                mtype, default = "date", {"type": "date"}
            elif self.extras.get("numeric_detection") in (True, "true") and _is_number(value):
                mtype, default = ("long", {"type": "long"}) if _is_int(value) \
                    else ("double", {"type": "float"})
            else:
                mtype = "string"
                if self.flavour.string_type:
                    default = {"type": "string"}
                else:
                    default = {"type": "text", "fields": {
                        "keyword": {"type": "keyword", "ignore_above": 256}}}
        else:
            return None
        for entry in self.extras.get("dynamic_templates", []):
            for tname, t in entry.items():
                if not _template_matches(t, path, name, mtype):
                    continue
                mapping = copy.deepcopy(t.get("mapping", {}))
                dyn_type = {"string": "string" if self.flavour.string_type else "text",
                            "double": "float"}.get(mtype, mtype)
                mapping = _substitute(mapping, name, dyn_type)
                if mtype == "object" and "type" not in mapping:
                    mapping.setdefault("properties", {})
                if "type" not in mapping and mtype != "object":
                    mapping["type"] = default.get("type", dyn_type)
                return mapping
        return default

    # -- parsing ------------------------------------------------------------
    def parse(self, source, doc_id):
        """Parses a source object into typed values.

        Answers (fields, nested, updates): fields maps each path to its list
        of values; nested maps a nested path to a list of such maps; updates
        holds the dynamic mapping additions, applied with `apply_updates`.
        """
        if not isinstance(source, dict):
            raise EngineError(400, "mapper_parsing_exception", "failed to parse",
                              caused_by=EngineError(400, "not_x_content_exception",
                                                    "Compressor detection can only be called "
                                                    "on some xcontent bytes or compressed "
                                                    "xcontent bytes"))
        fields = {}
        nested = {}
        updates = {}
        copies = []
        self._parse_object(source, "", self.properties, fields, nested, updates, doc_id,
                           self.dynamic, copies, None)
        for target, value in copies:
            info = self.flat.get(target) or updates.get(target)
            if info is None:
                d = self._dynamic_definition(target, target.rsplit(".", 1)[-1], value)
                if d is None:
                    continue
                info = FieldInfo(target, d, None, self.flavour.string_type)
                updates[target] = info
            self._add_value(info, value, fields, doc_id)
        return fields, nested, updates

    def _parse_object(self, obj, prefix, props, fields, nested, updates, doc_id, dynamic,
                      copies, nested_path):
        for name, value in obj.items():
            if prefix == "" and name in ("_id", "_index", "_type", "_routing", "_version",
                                         "_seq_no", "_primary_term", "_source"):
                raise EngineError(400, "mapper_parsing_exception",
                                  "Field [%s] is a metadata field and cannot be added inside a "
                                  "document. Use the index API request parameters." % name)
            if "." in name and name.strip("."):
                # Dotted names expand into objects.
                head, rest = name.split(".", 1)
                self._parse_object({head: {rest: value}}, prefix, props, fields, nested,
                                   updates, doc_id, dynamic, copies, nested_path)
                continue
            path = prefix + name
            info = self.flat.get(path) or updates.get(path)
            if info is None:
                sample = value
                if isinstance(value, list):
                    sample = next((v for v in value if v is not None), None)
                if sample is None:
                    continue
                if dynamic == "strict":
                    raise EngineError(400, "strict_dynamic_mapping_exception",
                                      "mapping set to strict, dynamic introduction of [%s] within "
                                      "[%s] is not allowed" % (name, prefix[:-1] or "_doc"))
                if not dynamic:
                    continue
                d = self._dynamic_definition(path, name, sample)
                if d is None:
                    continue
                dt = d.get("type", "object")
                if dt not in self.known_types():
                    raise EngineError(400, "mapper_parsing_exception",
                                      "No handler for type [%s] declared on field [%s]"
                                      % (dt, name))
                info = FieldInfo(path, d, nested_path, self.flavour.string_type)
                updates[path] = info
                for sub, sd in (d.get("fields") or {}).items():
                    s = FieldInfo(path + "." + sub, sd, nested_path, self.flavour.string_type)
                    info.subfields.append(s)
            self._parse_value(info, value, fields, nested, updates, doc_id, dynamic, copies)

    def _parse_value(self, info, value, fields, nested, updates, doc_id, dynamic, copies):
        kind = info.kind
        if type(value) is str and (kind == "keyword" or kind == "text"):
            # The most common value, one string, as the loop at the end takes it.
            self._add_value(info, value, fields, doc_id)
            for sub in info.subfields:
                self._add_value(sub, value, fields, doc_id)
            for target in info.copy_to:
                copies.append((target, value))
            return
        if kind in ("object", "nested"):
            sub_dynamic = info.definition.get("dynamic", dynamic)
            if sub_dynamic in ("false",):
                sub_dynamic = False
            if info.definition.get("enabled", True) in (False, "false"):
                return
            items = value if isinstance(value, list) else [value]
            for item in items:
                if item is None:
                    continue
                if not isinstance(item, dict):
                    raise EngineError(400, "mapper_parsing_exception",
                                      "object mapping for [%s] tried to parse field [%s] as "
                                      "object, but found a concrete value"
                                      % (info.path, info.path.rsplit(".", 1)[-1]))
                if kind == "nested":
                    sub_fields = {}
                    self._parse_object(item, info.path + ".", None, sub_fields, nested,
                                       updates, doc_id, sub_dynamic, copies, info.path)
                    nested.setdefault(info.path, []).append(sub_fields)
                else:
                    self._parse_object(item, info.path + ".", None, fields, nested, updates,
                                       doc_id, sub_dynamic, copies, info.nested_path)
            return
        if kind == "vector":
            if value is None:
                return
            if not isinstance(value, list) or not all(
                    isinstance(x, (int, float)) and not isinstance(x, bool) for x in value):
                raise _parse_error(info.path, info.type, doc_id, _preview(value),
                                   "illegal_argument_exception", "vector must be an array of numbers",
                                   self.flavour)
            if info.dims and len(value) != int(info.dims):
                raise EngineError(400, "mapper_parsing_exception",
                                  "The [%s] field [%s] in doc [document with id '%s'] has a "
                                  "different number of dimensions [%d] than defined in the "
                                  "mapping [%s]" % (info.type, info.path, doc_id, len(value),
                                                   info.dims))
            fields.setdefault(info.path, []).append([float(x) for x in value])
            return
        if kind == "flattened":
            def leaves(v, key):
                if isinstance(v, dict):
                    for k, x in v.items():
                        leaves(x, key + "." + k if key else k)
                elif isinstance(v, list):
                    for x in v:
                        leaves(x, key)
                elif v is not None:
                    text = _as_text(v)
                    fields.setdefault(info.path, []).append(text)
                    if key:
                        fields.setdefault(info.path + "." + key, []).append(text)
            leaves(value, "")
            return
        items = value if isinstance(value, list) else [value]
        for item in items:
            if isinstance(item, list):
                self._parse_value(info, item, fields, nested, updates, doc_id, dynamic, copies)
                continue
            if item is None:
                if info.null_value is None:
                    continue
                item = info.null_value
            if isinstance(item, dict) and kind != "none":
                raise _parse_error(info.path, info.type, doc_id, "{...}",
                                   "illegal_state_exception",
                                   "Can't get text on a START_OBJECT at 1:1", self.flavour)
            self._add_value(info, item, fields, doc_id)
            for sub in info.subfields:
                self._add_value(sub, item, fields, doc_id)
            for target in info.copy_to:
                copies.append((target, item))

    def _add_value(self, info, item, fields, doc_id):
        kind = info.kind
        if type(item) is str and (kind == "text" or kind == "keyword" and info.index and
                                  info.ignore_above is None):
            v = item  # as _CONVERTERS would answer
        else:
            conv = _CONVERTERS.get(kind)
            if conv is None or not (info.index or info.doc_values):
                return
            try:
                v = conv(item, info)
            except ValueError as e:
                if info.ignore_malformed:
                    return
                reason = str(e)
                if kind == "date":
                    reason = "failed to parse date field [%s] with format [%s]" % (
                        item, info.fmt or "strict_date_optional_time||epoch_millis")
                raise _parse_error(info.path, info.type, doc_id, _preview(item),
                                   "illegal_argument_exception", reason, self.flavour)
            if v is _SKIP:
                return
        values = fields.get(info.path)
        if values is None:
            fields[info.path] = [v]
        else:
            values.append(v)

    def apply_updates(self, updates):
        """Adds the dynamic mapping additions of a parsed document."""
        if not updates:
            return False
        for path in sorted(updates, key=lambda p: p.count(".")):
            info = updates[path]
            parts = path.split(".")
            props = self.properties
            ok = True
            for i, part in enumerate(parts[:-1]):
                node = props.get(part)
                if node is None:
                    node = props[part] = {"properties": {}}
                if "properties" not in node:
                    if "fields" in node and parts[i + 1] in node["fields"]:
                        ok = False
                        break
                    node["properties"] = {}
                props = node["properties"]
            if ok and parts[-1] not in props:
                props[parts[-1]] = info.definition
        self.rebuild()
        return True


def _java_map(value):
    if isinstance(value, dict):
        return "{" + ", ".join("%s=%s" % (k, _java_map(v)) for k, v in value.items()) + "}"
    return str(value)


def _merge_props(into, props, prefix):
    for name, d in props.items():
        old = into.get(name)
        if old is None:
            into[name] = d
            continue
        for key, value in d.items():
            if key == "properties":
                old.setdefault("properties", {})
                _merge_props(old["properties"], value, prefix + name + ".")
            elif key == "fields":
                old.setdefault("fields", {}).update(value)
            else:
                old[key] = value


def _template_matches(t, path, name, mtype):
    mm = t.get("match_mapping_type")
    if mm is not None:
        kinds = mm if isinstance(mm, list) else [mm]
        if "*" not in kinds and mtype not in kinds and not (
                mtype == "double" and "float" in kinds):
            return False
    def pats(key):
        v = t.get(key)
        return None if v is None else (v if isinstance(v, list) else [v])
    if pats("match") and not any(fnmatch.fnmatchcase(name, p) for p in pats("match")):
        return False
    if pats("unmatch") and any(fnmatch.fnmatchcase(name, p) for p in pats("unmatch")):
        return False
    if pats("path_match") and not any(fnmatch.fnmatchcase(path, p) for p in pats("path_match")):
        return False
    if pats("path_unmatch") and any(fnmatch.fnmatchcase(path, p) for p in pats("path_unmatch")):
        return False
    if mm is None and not any(t.get(k) for k in ("match", "path_match", "unmatch", "path_unmatch")):
        return False
    return True


def _substitute(obj, name, dyn_type):
    if isinstance(obj, dict):
        return {k: _substitute(v, name, dyn_type) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_substitute(v, name, dyn_type) for v in obj]
    if isinstance(obj, str):
        return obj.replace("{name}", name).replace("{dynamic_type}", dyn_type)
    return obj


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def _is_int(text):
    try:
        int(text)
        return True
    except ValueError:
        return False


def _as_text(item):
    if isinstance(item, bool):
        return "true" if item else "false"
    if isinstance(item, str):
        return item
    if isinstance(item, (int, float)):
        return repr(item) if isinstance(item, float) else str(item)
    raise ValueError("unsupported value")


def _as_long(item, info):
    if isinstance(item, bool):
        raise ValueError("Current token (VALUE_%s) not numeric, can not use numeric value "
                         "accessors" % ("TRUE" if item else "FALSE"))
    if isinstance(item, int):
        v = item
    elif isinstance(item, float):
        if not info.coerce and item != int(item):
            raise ValueError("Value [%s] has a decimal part" % item)
        if math.isnan(item) or math.isinf(item):
            raise ValueError("[%s] is not a valid number" % item)
        v = int(item)
    elif isinstance(item, str):
        if not info.coerce:
            raise ValueError("Value [%s] is not a number" % item)
        try:
            v = int(item.strip())
        except ValueError:
            try:
                f = float(item.strip())
            except ValueError:
                raise ValueError('For input string: "%s"' % item)
            v = int(f)
    else:
        raise ValueError("unsupported value")
    lo, hi = LONG_TYPES.get(info.type, LONG_TYPES["long"])
    if v < lo or v > hi:
        raise ValueError("Value [%s] is out of range for %s" % (item, info.type))
    return v


def _as_double(item, info):
    if isinstance(item, bool):
        raise ValueError("Current token (VALUE_TRUE) not numeric")
    if isinstance(item, (int, float)):
        v = float(item)
    elif isinstance(item, str):
        try:
            v = float(item.strip())
        except ValueError:
            raise ValueError('For input string: "%s"' % item)
    else:
        raise ValueError("unsupported value")
    if info.type == "float" or info.type == "half_float":
        v = float("%.7g" % v)
    if info.type == "scaled_float" and info.scaling_factor:
        v = round(v * float(info.scaling_factor)) / float(info.scaling_factor)
    return v


def _as_keyword(item, info):
    v = _as_text(item)
    if info.ignore_above is not None and len(v) > int(info.ignore_above):
        return _SKIP
    return v


_SKIP = object()


def _as_bool(item, info=None):
    if isinstance(item, bool):
        return item
    if item in ("true",):
        return True
    if item in ("false", ""):
        return False
    raise ValueError("Failed to parse value [%s] as only [true] or [false] are allowed." % item)


_CONVERTERS = {
    "text": lambda item, info: _as_text(item),
    "keyword": _as_keyword,
    "long": _as_long,
    "double": _as_double,
    "date": lambda item, info: dates.parse_date(item, info.fmt or dates.DEFAULT_FORMAT),
    "boolean": _as_bool,
}
