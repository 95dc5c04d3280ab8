"""query_string and simple_query_string: the query syntax turned into DSL.

Supports terms, "phrases"~slop, field:value, field:(a OR b), AND/OR/NOT,
&& || !, +/-, grouping, wildcards, fuzzy~N, /regex/, ranges [a TO b] and
{a TO b}, >=x style ranges, ^boost and _exists_:field.
"""

from errors import parsing

_SPECIAL = set(' \t\n\r()":^~[]{}')


class _Parser:
    def __init__(self, text, simple):
        self.s = text
        self.i = 0
        self.simple = simple

    def peek(self, n=1):
        return self.s[self.i:self.i + n]

    def ws(self):
        while self.i < len(self.s) and self.s[self.i].isspace():
            self.i += 1

    def at_end(self):
        self.ws()
        return self.i >= len(self.s)

    def word(self, stop=None):
        """Reads a bare term, keeping escaped characters."""
        stop = stop or _SPECIAL
        start = self.i
        out = []
        escaped = False
        while self.i < len(self.s):
            ch = self.s[self.i]
            if ch == "\\" and self.i + 1 < len(self.s):
                out.append(self.s[self.i + 1])
                escaped = True
                self.i += 2
                continue
            if ch in stop or (self.simple and ch in "|+"):
                break
            if not self.simple and ch == "-" and self.i > start and False:
                break
            out.append(ch)
            self.i += 1
        return "".join(out), escaped

    def number_suffix(self):
        start = self.i
        while self.i < len(self.s) and (self.s[self.i].isdigit() or self.s[self.i] == "."):
            self.i += 1
        return self.s[start:self.i]


def _add_clause(clauses, conj, mod, node, default_and):
    # The classic query parser's rules for AND / OR / NOT / + / -.
    if clauses and conj == "AND":
        last = clauses[-1]
        if last[0] != "must_not":
            last[0] = "must"
    if clauses and default_and and conj == "OR":
        last = clauses[-1]
        if last[0] != "must_not":
            last[0] = "should"
    if not default_and:
        prohibited = mod == "NOT"
        required = mod == "REQ"
        if conj == "AND" and not prohibited:
            required = True
    else:
        prohibited = mod == "NOT"
        required = not prohibited and conj != "OR"
    occur = "must" if required else ("must_not" if prohibited else "should")
    clauses.append([occur, node])


def _build_bool(clauses):
    if len(clauses) == 1 and clauses[0][0] in ("should", "must"):
        return clauses[0][1]
    body = {}
    for occur, node in clauses:
        body.setdefault(occur, []).append(node)
    return {"bool": body}


class _Builder:
    def __init__(self, body, ctx, simple):
        self.body = body
        self.ctx = ctx
        self.simple = simple
        op = str(body.get("default_operator", "or")).lower()
        self.default_and = op == "and"
        fields = body.get("fields")
        if not fields:
            df = body.get("default_field")
            if df:
                fields = [df]
            else:
                from query import _default_fields
                fields = _default_fields(ctx)
        self.default_fields = fields
        self.analyzer = body.get("analyzer")
        self.fuzzy_max = body.get("fuzzy_max_expansions", 50)
        self.phrase_slop = int(body.get("phrase_slop", 0))
        self.tie = float(body.get("tie_breaker", 0.0))

    def fields_for(self, field):
        from query import expand_fields
        specs = [field] if field is not None else self.default_fields
        return expand_fields(self.ctx, specs)

    def per_field(self, field, make):
        out = []
        for name, boost, wild in self.fields_for(field):
            info = self.ctx.mapping.field(name)
            if info is None and not wild:
                if field is not None or len(self.default_fields) == 1:
                    out.append({"match_none": {}})
                continue
            q = make(name, info)
            if q is None:
                continue
            if boost != 1.0:
                q = {"bool": {"must": [q], "boost": boost}}
            out.append(q)
        if not out:
            return {"match_none": {}}
        if len(out) == 1:
            return out[0]
        return {"dis_max": {"queries": out, "tie_breaker": self.tie}}

    def term(self, field, text, escaped, fuzzy=None):
        if not escaped and ("*" in text or "?" in text):
            if text == "*":
                if field is None:
                    return {"match_all": {}}
                return self.per_field(field, lambda n, i: {"exists": {"field": n}})

            def wild(n, info):
                value = text.lower() if info is not None and info.kind == "text" else text
                if value.endswith("*") and "*" not in value[:-1] and "?" not in value:
                    return {"prefix": {n: {"value": value[:-1]}}}
                return {"wildcard": {n: {"value": value}}}
            return self.per_field(field, wild)
        if field == "_exists_":
            return {"exists": {"field": text}}
        if len(text) > 1 and text.startswith("/") and text.endswith("/") and not self.simple:
            return self.per_field(field, lambda n, i: {"regexp": {n: {"value": text[1:-1]}}})

        def make(n, info):
            if info is not None and not _compatible(info, text, self.ctx):
                return None
            opts = {"query": text, "operator": "and" if self.default_and else "or",
                    "lenient": True}
            if self.analyzer:
                opts["analyzer"] = self.analyzer
            if fuzzy is not None:
                opts["fuzziness"] = fuzzy
                opts["max_expansions"] = self.fuzzy_max
            return {"match": {n: opts}}
        return self.per_field(field, make)

    def phrase(self, field, text, slop):
        def make(n, info):
            opts = {"query": text, "slop": slop}
            if self.analyzer:
                opts["analyzer"] = self.analyzer
            return {"match_phrase": {n: opts}}
        return self.per_field(field, make)

    def range(self, field, lo, hi, lo_inc, hi_inc):
        def make(n, info):
            spec = {}
            if lo not in (None, "*"):
                spec["gte" if lo_inc else "gt"] = lo
            if hi not in (None, "*"):
                spec["lte" if hi_inc else "lt"] = hi
            return {"range": {n: spec}}
        return self.per_field(field, make)


def _compatible(info, text, ctx):
    from query import _convert
    if info.kind in ("text", "keyword"):
        return True
    try:
        return _convert(ctx, info, text) is not None
    except Exception:
        return False


def _parse_query(p, b, field, depth=0):
    clauses = []
    while True:
        p.ws()
        if p.i >= len(p.s) or p.peek() == ")":
            break
        conj = None
        if not p.simple:
            for word, c in (("AND ", "AND"), ("OR ", "OR"), ("&&", "AND"), ("||", "OR")):
                if p.s.startswith(word, p.i) and clauses:
                    conj = c
                    p.i += len(word)
                    p.ws()
                    break
        else:
            if p.peek() == "|":
                conj = "OR"
                while p.peek() == "|":
                    p.i += 1
                p.ws()
            elif p.peek() == "+" and clauses:
                conj = "AND"
                p.i += 1
                p.ws()
        mod = None
        if not p.simple and (p.s.startswith("NOT ", p.i) or p.peek() == "!"):
            mod = "NOT"
            p.i += 4 if p.peek(4) == "NOT " else 1
            p.ws()
        elif p.peek() == "-":
            mod = "NOT"
            p.i += 1
        elif p.peek() == "+":
            mod = "REQ"
            p.i += 1
        if p.i >= len(p.s):
            break
        node = _parse_clause(p, b, field, depth)
        if node is None:
            continue
        _add_clause(clauses, conj, mod, node, b.default_and)
    if not clauses:
        return {"match_none": {}} if depth else {"match_all": {}}
    return _build_bool(clauses)


def _suffixes(p, node_fn):
    """Applies ~N and ^boost after a clause; node_fn(fuzzy) builds the node."""
    fuzzy = None
    boost = None
    while p.i < len(p.s) and p.peek() in "~^":
        ch = p.peek()
        p.i += 1
        num = p.number_suffix()
        if ch == "~":
            fuzzy = num or "AUTO"
        else:
            try:
                boost = float(num)
            except ValueError:
                raise parsing("Cannot parse boost [%s]" % num)
    node = node_fn(fuzzy)
    if boost is not None and boost != 1.0:
        node = {"bool": {"must": [node], "boost": boost}}
    return node


def _parse_clause(p, b, field, depth):
    ch = p.peek()
    if ch == "(":
        p.i += 1
        inner = _parse_query(p, b, field, depth + 1)
        p.ws()
        if p.peek() == ")":
            p.i += 1
        elif not p.simple:
            raise parsing("Failed to parse query [%s]" % p.s, 1, p.i)
        return _suffixes(p, lambda fz: inner)
    if ch == ")":
        p.i += 1
        return None
    if ch == '"':
        p.i += 1
        end = p.s.find('"', p.i)
        while end > 0 and p.s[end - 1] == "\\":
            end = p.s.find('"', end + 1)
        if end < 0:
            if not p.simple:
                raise parsing("Failed to parse query [%s]" % p.s, 1, p.i)
            end = len(p.s)
        text = p.s[p.i:end].replace('\\"', '"')
        p.i = end + 1
        return _suffixes(p, lambda fz: b.phrase(field, text, int(float(fz)) if fz and fz !=
                                                "AUTO" else b.phrase_slop))
    if ch in "[{" and not p.simple:
        return _parse_range(p, b, field)
    if not p.simple and ch in "<>":
        op = ch
        p.i += 1
        if p.peek() == "=":
            op += "="
            p.i += 1
        value, _ = p.word()
        if op == ">":
            return b.range(field, value, None, False, True)
        if op == ">=":
            return b.range(field, value, None, True, True)
        if op == "<":
            return b.range(field, None, value, True, False)
        return b.range(field, None, value, True, True)
    if ch == "/" and not p.simple:
        end = p.s.find("/", p.i + 1)
        if end > 0:
            text = p.s[p.i:end + 1]
            p.i = end + 1
            return b.term(field, text, False)
    text, escaped = p.word()
    if not text:
        if p.i < len(p.s):
            if p.simple:
                p.i += 1
                return None
            raise parsing("Failed to parse query [%s]" % p.s, 1, p.i)
        return None
    if not p.simple and p.peek() == ":" and field is None and not escaped:
        p.i += 1
        p.ws()
        return _parse_field_value(p, b, text, depth)
    if not p.simple and p.peek() == ":" and not escaped:
        p.i += 1
        return _parse_field_value(p, b, text, depth)
    return _suffixes(p, lambda fz: b.term(field, text, escaped, fz))


def _parse_field_value(p, b, field, depth):
    return _parse_clause(p, b, field, depth)


def _parse_range(p, b, field):
    lo_inc = p.peek() == "["
    p.i += 1
    p.ws()
    lo, _ = p.word(set(' \t]}'))
    p.ws()
    if not p.s.startswith("TO", p.i):
        raise parsing("Failed to parse query [%s]" % p.s, 1, p.i)
    p.i += 2
    p.ws()
    hi, _ = p.word(set(' \t]}'))
    p.ws()
    if p.peek() not in ("]", "}"):
        raise parsing("Failed to parse query [%s]" % p.s, 1, p.i)
    hi_inc = p.peek() == "]"
    p.i += 1
    return _suffixes(p, lambda fz: b.range(field, lo.strip('"'), hi.strip('"'), lo_inc, hi_inc))


def to_dsl(body, ctx, simple):
    text = body.get("query")
    if text is None:
        raise parsing("[%s] must be provided with a [query]"
                      % ("simple_query_string" if simple else "query_string"))
    b = _Builder(body, ctx, simple)
    p = _Parser(str(text), simple)
    node = _parse_query(p, b, None)
    if not simple and p.i < len(p.s):
        raise parsing("Failed to parse query [%s]" % text)
    boost = float(body.get("boost", 1.0))
    msm = body.get("minimum_should_match")
    if msm is not None and "bool" in node:
        node["bool"]["minimum_should_match"] = msm
    if boost != 1.0:
        node = {"bool": {"must": [node], "boost": boost}}
    return node
