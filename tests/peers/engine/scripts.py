"""Scripts: a small, safe subset of Painless and Mustache search templates.

Painless sources are translated into Python syntax and run by a tree walker
that knows only the names and operations listed here (no Python built-ins,
no attribute access beyond the script's own objects). Enough for update
scripts (ctx._source.x = params.y; ctx._source.n += 1; if/else; remove),
scoring scripts (cosineSimilarity(params.v, 'field') + 1.0, doc['f'].value,
_score, Math.*) and filters.
"""

import ast
import json
import math
import re
import urllib.parse

from errors import EngineError

_STRING = re.compile(r"'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\"")
_DECL = re.compile(r"\b(?:def|double|int|long|float|String|boolean|var|Map|List|Object)\s+"
                   r"(?=[A-Za-z_]\w*\s*=)")


def compile_error(source, msg):
    return EngineError(400, "script_exception", "compile error",
                       {"script_stack": [source[:80]], "script": source, "lang": "painless",
                        "position": {"offset": 0, "start": 0, "end": len(source)}},
                       caused_by=EngineError(400, "illegal_argument_exception", msg))


def _translate(src):
    """Painless statements -> Python source."""
    # Replace operators outside string literals.
    parts = []
    last = 0
    for m in _STRING.finditer(src):
        parts.append(("code", src[last:m.start()]))
        parts.append(("str", m.group()))
        last = m.end()
    parts.append(("code", src[last:]))
    out = []
    for kind, text in parts:
        if kind == "str":
            out.append(text)
            continue
        text = text.replace("&&", " and ").replace("||", " or ")
        text = re.sub(r"!(?!=)", " not ", text)
        text = re.sub(r"\bnull\b", "None", text)
        text = re.sub(r"\btrue\b", "True", text)
        text = re.sub(r"\bfalse\b", "False", text)
        text = re.sub(r"\belse\s+if\b", "elif", text)
        text = re.sub(r"\breturn\b", "__ret__ =", text)
        text = _DECL.sub("", text)
        text = re.sub(r"\b(\w+)\s*\+\+", r"\1 += 1", text)
        text = re.sub(r"\b(\w+)\s*--", r"\1 -= 1", text)
        out.append(text)
    code = "".join(out)
    # Braces and semicolons -> indentation.
    lines = []
    indent = 0
    buf = []
    i = 0
    in_str = None
    while i < len(code):
        ch = code[i]
        if in_str:
            buf.append(ch)
            if ch == "\\" and i + 1 < len(code):
                buf.append(code[i + 1])
                i += 2
                continue
            if ch == in_str:
                in_str = None
            i += 1
            continue
        if ch in "'\"":
            in_str = ch
            buf.append(ch)
        elif ch == ";":
            line = "".join(buf).strip()
            if line:
                lines.append("    " * indent + line)
            buf = []
        elif ch == "{":
            line = "".join(buf).strip()
            if re.match(r"^(if|elif|else|while|for)\b", line):
                lines.append("    " * indent + line + ":")
                indent += 1
                buf = []
            else:
                buf.append(ch)
        elif ch == "}":
            line = "".join(buf).strip()
            opening = line.count("{") - line.count("}")
            if opening > 0:
                buf.append(ch)
            else:
                if line:
                    lines.append("    " * indent + line)
                if indent and lines and lines[-1].rstrip().endswith(":"):
                    lines.append("    " * indent + "pass")
                indent = max(0, indent - 1)
                buf = []
        else:
            buf.append(ch)
        i += 1
    line = "".join(buf).strip()
    if line:
        lines.append("    " * indent + line)
    return "\n".join(lines)


_CACHE = {}


def script_source(script):
    if isinstance(script, str):
        return script
    if not isinstance(script, dict):
        raise EngineError(400, "parse_exception", "expected a script")
    src = script.get("source", script.get("inline"))
    if src is None and "id" in script:
        from engine_state import CURRENT
        stored = CURRENT.scripts.get(script["id"])
        if stored is None:
            raise EngineError(404, "resource_not_found_exception",
                              "unable to find script [%s] in cluster state" % script["id"])
        src = stored.get("source")
    if src is None:
        raise EngineError(400, "parse_exception", "must specify either [source] for an inline "
                          "script or [id] for a stored script")
    return src


def compile_expression(script):
    src = script_source(script)
    prog = _CACHE.get(src)
    if prog is not None:
        return prog
    try:
        tree = ast.parse(_translate(src))
    except SyntaxError as e:
        raise compile_error(src, "invalid sequence of tokens near [%s]" % (e.text or "").strip())
    _CACHE[src] = tree
    return tree


class _DocValues:
    def __init__(self, values, kind):
        self.values = values or []
        self.kind = kind


class _Return(Exception):
    pass


class _Interp:
    def __init__(self, env, functions):
        self.env = env
        self.functions = functions

    def run(self, tree):
        for stmt in tree.body:
            self.stmt(stmt)
        return self.env.get("__ret__")

    def stmt(self, node):
        if isinstance(node, ast.Expr):
            self.env["__last__"] = self.expr(node.value)
        elif isinstance(node, ast.Assign):
            value = self.expr(node.value)
            for target in node.targets:
                self.assign(target, value)
        elif isinstance(node, ast.AugAssign):
            cur = self.expr(node.target)
            self.assign(node.target, self.binop(node.op, cur, self.expr(node.value)))
        elif isinstance(node, ast.If):
            branch = node.body if self.truth(self.expr(node.test)) else node.orelse
            for s in branch:
                self.stmt(s)
        elif isinstance(node, ast.Pass):
            pass
        else:
            raise EngineError(400, "script_exception", "unsupported statement in script")

    def truth(self, v):
        return bool(v)

    def assign(self, target, value):
        if isinstance(target, ast.Name):
            if target.id in ("params", "doc", "ctx", "Math"):
                raise EngineError(400, "script_exception", "cannot assign to [%s]" % target.id)
            self.env[target.id] = value
        elif isinstance(target, ast.Attribute):
            obj = self.expr(target.value)
            if isinstance(obj, dict):
                obj[target.attr] = value
            else:
                raise EngineError(400, "script_exception", "cannot assign [%s]" % target.attr)
        elif isinstance(target, ast.Subscript):
            obj = self.expr(target.value)
            key = self.expr(target.slice)
            if isinstance(obj, (dict, list)):
                obj[key] = value
            else:
                raise EngineError(400, "script_exception", "cannot assign by index")
        else:
            raise EngineError(400, "script_exception", "invalid assignment")

    def binop(self, op, a, b):
        if isinstance(op, ast.Add):
            if isinstance(a, str) or isinstance(b, str):
                return _pstr(a) + _pstr(b)
            if isinstance(a, list) and isinstance(b, list):
                return a + b
            return a + b
        if isinstance(op, ast.Sub):
            return a - b
        if isinstance(op, ast.Mult):
            return a * b
        if isinstance(op, ast.Div):
            if isinstance(a, int) and isinstance(b, int) and not isinstance(a, bool):
                if b == 0:
                    raise EngineError(400, "script_exception", "/ by zero")
                q = abs(a) // abs(b)
                return q if (a >= 0) == (b >= 0) else -q
            return a / b
        if isinstance(op, ast.Mod):
            return math.fmod(a, b) if isinstance(a, float) or isinstance(b, float) else a % b
        if isinstance(op, ast.Pow):
            return a ** b
        if isinstance(op, ast.FloorDiv):
            return a // b
        raise EngineError(400, "script_exception", "unsupported operator")

    def expr(self, node):
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name):
            if node.id in self.env:
                return self.env[node.id]
            if node.id in self.functions:
                return self.functions[node.id]
            raise EngineError(400, "script_exception", "cannot resolve symbol [%s]" % node.id)
        if isinstance(node, ast.BinOp):
            return self.binop(node.op, self.expr(node.left), self.expr(node.right))
        if isinstance(node, ast.UnaryOp):
            v = self.expr(node.operand)
            if isinstance(node.op, ast.USub):
                return -v
            if isinstance(node.op, ast.UAdd):
                return v
            if isinstance(node.op, ast.Not):
                return not v
            raise EngineError(400, "script_exception", "unsupported operator")
        if isinstance(node, ast.BoolOp):
            if isinstance(node.op, ast.And):
                v = True
                for x in node.values:
                    v = self.expr(x)
                    if not v:
                        return False
                return True
            for x in node.values:
                if self.expr(x):
                    return True
            return False
        if isinstance(node, ast.Compare):
            left = self.expr(node.left)
            for op, comp in zip(node.ops, node.comparators):
                right = self.expr(comp)
                ok = {ast.Eq: lambda: left == right, ast.NotEq: lambda: left != right,
                      ast.Lt: lambda: left < right, ast.LtE: lambda: left <= right,
                      ast.Gt: lambda: left > right, ast.GtE: lambda: left >= right,
                      ast.Is: lambda: left is right, ast.IsNot: lambda: left is not right,
                      ast.In: lambda: left in right}.get(type(op))
                if ok is None or not ok():
                    return False
                left = right
            return True
        if isinstance(node, ast.IfExp):
            return self.expr(node.body) if self.expr(node.test) else self.expr(node.orelse)
        if isinstance(node, ast.List):
            return [self.expr(x) for x in node.elts]
        if isinstance(node, ast.Dict):
            return {self.expr(k): self.expr(v) for k, v in zip(node.keys, node.values)}
        if isinstance(node, ast.Subscript):
            obj = self.expr(node.value)
            key = self.expr(node.slice)
            if isinstance(obj, _DocProxy):
                return obj.get(key)
            if isinstance(obj, _DocValues):
                return obj.values[key]
            if isinstance(obj, dict):
                return obj.get(key)
            if isinstance(obj, (list, str)):
                return obj[key]
            raise EngineError(400, "script_exception", "cannot index value")
        if isinstance(node, ast.Attribute):
            obj = self.expr(node.value)
            return _attr(obj, node.attr)
        if isinstance(node, ast.Call):
            return self.call(node)
        raise EngineError(400, "script_exception", "unsupported expression in script")

    def call(self, node):
        args = [self.expr(a) for a in node.args]
        if isinstance(node.func, ast.Name):
            fn = self.functions.get(node.func.id)
            if fn is None:
                raise EngineError(400, "script_exception",
                                  "Unknown call [%s] with [%d] arguments." % (node.func.id,
                                                                              len(args)))
            return fn(*args)
        if isinstance(node.func, ast.Attribute):
            if isinstance(node.func.value, ast.Name) and node.func.value.id == "Math":
                fn = _MATH.get(node.func.attr)
                if fn is None:
                    raise EngineError(400, "script_exception", "unknown Math method")
                return fn(*args)
            obj = self.expr(node.func.value)
            return _method(obj, node.func.attr, args)
        raise EngineError(400, "script_exception", "unsupported call")


def _pstr(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


_MATH = {"log": math.log, "log10": math.log10, "sqrt": math.sqrt, "abs": abs, "max": max,
         "min": min, "pow": math.pow, "exp": math.exp, "floor": math.floor, "ceil": math.ceil,
         "round": lambda x: int(math.floor(x + 0.5)), "log1p": math.log1p, "signum":
         lambda x: (x > 0) - (x < 0), "random": lambda: 0.5}


def _attr(obj, name):
    if isinstance(obj, _DocValues):
        if name == "value":
            if not obj.values:
                raise EngineError(400, "script_exception", "A document doesn't have a value for "
                                  "a field! Use doc[<field>].size()==0 to check if a document "
                                  "is missing a field!")
            return obj.values[0]
        if name in ("empty",):
            return not obj.values
        if name in ("length",):
            return len(obj.values)
        if name == "values":
            return list(obj.values)
    if isinstance(obj, dict):
        return obj.get(name)
    if isinstance(obj, list) and name == "length":
        return len(obj)
    raise EngineError(400, "script_exception", "cannot access [%s]" % name)


def _method(obj, name, args):
    if isinstance(obj, _DocValues):
        if name == "size":
            return len(obj.values)
        if name == "isEmpty":
            return not obj.values
        if name == "getValue":
            return _attr(obj, "value")
        if name == "get":
            return obj.values[args[0]]
        if name == "contains":
            return args[0] in obj.values
    if isinstance(obj, dict):
        if name == "remove":
            return obj.pop(args[0], None)
        if name == "put":
            old = obj.get(args[0])
            obj[args[0]] = args[1]
            return old
        if name == "get":
            return obj.get(args[0])
        if name == "getOrDefault":
            return obj.get(args[0], args[1])
        if name == "containsKey":
            return args[0] in obj
        if name in ("size",):
            return len(obj)
        if name == "isEmpty":
            return not obj
        if name == "keySet":
            return list(obj.keys())
        if name == "values":
            return list(obj.values())
    if isinstance(obj, list):
        if name == "add":
            if len(args) == 2:
                obj.insert(args[0], args[1])
            else:
                obj.append(args[0])
            return True
        if name == "addAll":
            obj.extend(args[0])
            return True
        if name == "remove":
            a = args[0]
            if isinstance(a, int) and not isinstance(a, bool) and 0 <= a < len(obj):
                return obj.pop(a)
            if a in obj:
                obj.remove(a)
                return True
            return False
        if name == "removeIf":
            raise EngineError(400, "script_exception", "lambdas are not supported")
        if name == "contains":
            return args[0] in obj
        if name == "indexOf":
            return obj.index(args[0]) if args[0] in obj else -1
        if name == "size":
            return len(obj)
        if name == "isEmpty":
            return not obj
        if name == "get":
            return obj[args[0]]
        if name == "clear":
            obj.clear()
            return None
    if isinstance(obj, str):
        s = {"toLowerCase": lambda: obj.lower(), "toUpperCase": lambda: obj.upper(),
             "trim": lambda: obj.strip(), "length": lambda: len(obj),
             "isEmpty": lambda: not obj,
             "contains": lambda: args[0] in obj, "startsWith": lambda: obj.startswith(args[0]),
             "endsWith": lambda: obj.endswith(args[0]), "equals": lambda: obj == args[0],
             "substring": lambda: obj[args[0]:args[1]] if len(args) > 1 else obj[args[0]:],
             "indexOf": lambda: obj.find(args[0]),
             "replace": lambda: obj.replace(args[0], args[1]),
             "split": lambda: re.split(args[0], obj)}.get(name)
        if s is not None:
            return s()
    if name == "equals":
        return obj == args[0]
    raise EngineError(400, "script_exception", "dynamic method [%s] not found" % name)


class _DocProxy:
    def __init__(self, ctx, sdoc):
        self.ctx = ctx
        self.sdoc = sdoc

    def get(self, field):
        from query import _real_path
        path = _real_path(self.ctx, field)
        info = self.ctx.mapping.field(path)
        if info is None:
            raise EngineError(400, "illegal_argument_exception",
                              "No field found for [%s] in mapping" % field)
        if info.kind == "text" and not info.fielddata:
            raise EngineError(400, "illegal_argument_exception",
                              "Text fields are not optimised for operations that require "
                              "per-document field data like aggregations and sorting, so these "
                              "operations are disabled by default. Please use a keyword field "
                              "instead. Alternatively, set fielddata=true on [%s] in order to "
                              "load field data by uninverting the inverted index. Note that "
                              "this can use significant memory." % field)
        values = self.sdoc.fields.get(path) if self.sdoc is not None else None
        if info.kind == "vector":
            return _DocValues(values[0] if values else [], "vector")
        return _DocValues(sorted(values) if values else [], info.kind)


def _vector_fns(ctx, sdoc):
    def vec(field):
        values = sdoc.fields.get(field) if sdoc is not None else None
        if isinstance(field, _DocValues):
            return field.values
        if not values:
            raise EngineError(400, "illegal_argument_exception",
                              "A document doesn't have a value for a vector field!")
        return values[0]

    def cos(q, field):
        v = vec(field)
        dot = sum(a * b for a, b in zip(q, v))
        na = math.sqrt(sum(a * a for a in q))
        nb = math.sqrt(sum(b * b for b in v))
        return dot / (na * nb) if na and nb else 0.0

    def dot(q, field):
        return sum(a * b for a, b in zip(q, vec(field)))

    def l1(q, field):
        return sum(abs(a - b) for a, b in zip(q, vec(field)))

    def l2(q, field):
        return math.sqrt(sum((a - b) ** 2 for a, b in zip(q, vec(field))))

    return {"cosineSimilarity": cos, "dotProduct": dot, "l1norm": l1, "l2norm": l2,
            "saturation": lambda v, k: v / (k + v), "sigmoid": lambda v, k, a: v ** a / (
                k ** a + v ** a)}


def run_score(tree, params, ctx, sdoc, score):
    """Runs a scoring or filtering script for one document."""
    env = {"params": dict(params or {}), "doc": _DocProxy(ctx, sdoc), "_score": score,
           "Math": None}
    interp = _Interp(env, _vector_fns(ctx, sdoc))
    try:
        ret = interp.run(tree)
    except EngineError:
        raise
    except Exception as e:
        raise EngineError(400, "script_exception", "runtime error",
                          caused_by=EngineError(400, "illegal_argument_exception", str(e)))
    if ret is None:
        ret = env.get("__last__")
    if isinstance(ret, bool):
        return ret
    try:
        return float(ret)
    except (TypeError, ValueError):
        return 0.0


def run_update(script, ctx_obj):
    """Runs an update script; ctx_obj holds "_source", "op" and the metadata."""
    tree = compile_expression(script)
    params = script.get("params", {}) if isinstance(script, dict) else {}
    env = {"params": params, "ctx": ctx_obj, "Math": None}
    interp = _Interp(env, {})
    try:
        interp.run(tree)
    except EngineError:
        raise
    except Exception as e:
        raise EngineError(400, "illegal_argument_exception", "failed to execute script",
                          caused_by=EngineError(400, "script_exception", "runtime error: %s" % e))
    return ctx_obj


# -- mustache -----------------------------------------------------------------

_TAG = re.compile(r"\{\{(\{)\s*()([^}]*?)\s*\}\}\}|\{\{()([#^/!&]?)\s*([^}]*?)\s*\}\}")


def _lookup(stack, name):
    if name == ".":
        return stack[-1]
    parts = name.split(".")
    for frame in reversed(stack):
        if isinstance(frame, dict) and parts[0] in frame:
            value = frame[parts[0]]
            for p in parts[1:]:
                if isinstance(value, dict):
                    value = value.get(p)
                elif isinstance(value, list) and p.isdigit() and int(p) < len(value):
                    value = value[int(p)]
                else:
                    return None
            return value
    return None


def _json_escape(text):
    return json.dumps(text, ensure_ascii=False)[1:-1]


def _text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return str(value)


def _parse_mustache(template):
    """Parses into a tree: str | ("var", name, raw) | ("section", name, inverted, children)."""
    root = []
    stack = [("", root)]
    pos = 0
    for m in _TAG.finditer(template):
        if m.start() > pos:
            stack[-1][1].append(template[pos:m.start()])
        pos = m.end()
        if m.group(1):
            triple, sigil, name = "{", "", m.group(3)
        else:
            triple, sigil, name = "", m.group(5), m.group(6)
        if sigil == "!":
            continue
        if sigil in ("#", "^"):
            node = ("section", name, sigil == "^", [])
            stack[-1][1].append(node)
            stack.append((name, node[3]))
        elif sigil == "/":
            if len(stack) == 1:
                raise EngineError(400, "general_script_exception", "Failed to compile inline "
                                  "script [%s] using lang [mustache]" % template)
            stack.pop()
        else:
            stack[-1][1].append(("var", name, bool(triple) or sigil == "&"))
    if pos < len(template):
        stack[-1][1].append(template[pos:])
    if len(stack) != 1:
        raise EngineError(400, "general_script_exception", "Failed to compile inline script "
                          "[%s] using lang [mustache]" % template)
    return root


def _render_nodes(nodes, stack, out):
    for node in nodes:
        if isinstance(node, str):
            out.append(node)
            continue
        if node[0] == "var":
            value = _lookup(stack, node[1])
            text = _text(value)
            out.append(text if node[2] else _json_escape(text))
            continue
        _, name, inverted, children = node
        if name == "toJson" or name.startswith("toJson"):
            inner = "".join(c for c in children if isinstance(c, str)).strip()
            out.append(json.dumps(_lookup(stack, inner), ensure_ascii=False,
                                  separators=(",", ":")))
            continue
        if name.startswith("join"):
            m = re.match(r"join(?:\s+delimiter='([^']*)')?", name)
            delim = m.group(1) if m and m.group(1) is not None else ","
            inner = "".join(c for c in children if isinstance(c, str)).strip()
            value = _lookup(stack, inner)
            out.append(delim.join(_text(v) for v in value) if isinstance(value, list)
                       else _text(value))
            continue
        if name == "url":
            buf = []
            _render_nodes(children, stack, buf)
            out.append(urllib.parse.quote("".join(buf), safe=""))
            continue
        value = _lookup(stack, name)
        truthy = bool(value) and value not in ("false",)
        if inverted:
            if not truthy:
                _render_nodes(children, stack, out)
            continue
        if not truthy:
            continue
        if isinstance(value, list):
            for item in value:
                stack.append(item)
                _render_nodes(children, stack, out)
                stack.pop()
        elif isinstance(value, dict):
            stack.append(value)
            _render_nodes(children, stack, out)
            stack.pop()
        else:
            _render_nodes(children, stack, out)


def render_mustache(source, params):
    """Renders a template source (text or object) with params into an object."""
    template = source if isinstance(source, str) else json.dumps(source, ensure_ascii=False)
    out = []
    _render_nodes(_parse_mustache(template), [params or {}], out)
    text = "".join(out)
    try:
        return json.loads(text)
    except ValueError as e:
        raise EngineError(400, "x_content_parse_exception",
                          "Failed to parse rendered template: %s" % e)
