"""Text analysis close to the engines' built-in analyzers.

An analyzer turns text into a list of tokens (term, start offset, end
offset); positions are the list indexes. The standard analyzer splits on
Unicode word boundaries (letters, digits and "_" with inner ".", "'" kept),
emits each Han or Hiragana character as its own token and lower-cases.
"""

import re
import unicodedata
from sys import intern

from errors import bad_request

_WORD = re.compile(r"\w+(?:['\u2019.]\w+)*")
_LETTERS = re.compile(r"[^\W\d_]+")
_SPACE = re.compile(r"\S+")
_CJK = re.compile(r"[\u3040-\u309f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0002a6df]")

RECENT_TEXTS = 4096        # short texts whose terms an analyzer keeps, see indexed_terms
RECENT_TEXT_LENGTH = 256

ENGLISH_STOP = frozenset(
    "a an and are as at be but by for if in into is it no not of on or such that the "
    "their then there these they this to was will with".split())


def _fold(text):
    out = unicodedata.normalize("NFKD", text)
    return "".join(ch for ch in out if not unicodedata.combining(ch))


def _split_cjk(tokens):
    out = []
    for term, start, end in tokens:
        if not _CJK.search(term):
            out.append((term, start, end))
            continue
        buf, buf_start = "", start
        for i, ch in enumerate(term):
            if _CJK.match(ch):
                if buf:
                    out.append((buf, buf_start, start + i))
                    buf = ""
                out.append((ch, start + i, start + i + 1))
                buf_start = start + i + 1
            else:
                if not buf:
                    buf_start = start + i
                buf += ch
        if buf:
            out.append((buf, buf_start, end))
    return out


def _tok_standard(text, max_len=255):
    toks = [(m.group(), m.start(), m.end()) for m in _WORD.finditer(text)]
    if _CJK.search(text):
        toks = _split_cjk(toks)
    if max_len:
        out = []
        for term, start, end in toks:
            while len(term) > max_len:
                out.append((term[:max_len], start, start + max_len))
                term, start = term[max_len:], start + max_len
            out.append((term, start, end))
        toks = out
    return toks


def _tok_regex(rx):
    return lambda text: [(m.group(), m.start(), m.end()) for m in rx.finditer(text)]


def _tok_keyword(text):
    return [(text, 0, len(text))] if text != "" else []


def _ngrams(text, lo, hi, edge):
    out = []
    for start in range(len(text)):
        if edge and start > 0:
            break
        for n in range(lo, hi + 1):
            if start + n > len(text):
                break
            out.append((text[start:start + n], start, start + n))
    return out


def _word_delimiter(tokens):
    out = []
    part = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+|[^\W\d_]+")
    for term, start, end in tokens:
        pieces = [(m.group(), start + m.start(), start + m.end())
                  for chunk in [term] for m in part.finditer(chunk)]
        out.extend(pieces if pieces else [])
    return out


def _stem(term):
    """A light English stemmer: enough for plurals and common suffixes."""
    for suffix, repl in (("ies", "i"), ("sses", "ss"), ("ing", ""), ("edly", ""),
                         ("ed", ""), ("ly", ""), ("s", "")):
        if term.endswith(suffix) and len(term) - len(suffix) >= 3 and not term.endswith("ss"):
            return term[:-len(suffix)] + repl
    return term


class Analyzer:
    def __init__(self, tokenizer, filters=(), char_filters=()):
        self.tokenizer = tokenizer
        self.filters = list(filters)
        self.char_filters = list(char_filters)
        self.simple_lower = (tokenizer is _tok_standard and self.filters == [_f_lower]
                             and not self.char_filters)
        self.recent = {}  # short text -> its terms, see indexed_terms

    def tokens(self, text):
        for cf in self.char_filters:
            text = cf(text)
        toks = self.tokenizer(text)
        for f in self.filters:
            toks = f(toks)
        return toks

    def indexed_terms(self, text):
        """terms(text) as a tuple of interned strings, short texts answered from the ones seen
        lately: documents share many values (a type, a folder, an owner), and indexing analyses
        the same value again for a field's copies and a nested object's own."""
        if len(text) > RECENT_TEXT_LENGTH:
            return tuple(map(intern, self.terms(text)))
        recent = self.recent
        got = recent.get(text)
        if got is None:
            got = tuple(map(intern, self.terms(text)))
            if len(recent) >= RECENT_TEXTS:
                recent.clear()
            recent[text] = got
        return got

    def terms(self, text):
        if self.simple_lower:
            if _CJK.search(text):
                return [t.lower() for t, _, _ in _tok_standard(text)]
            return _WORD.findall(text.lower())
        return [t for t, _, _ in self.tokens(text)]


def _f_lower(toks):
    return [(t.lower(), s, e) for t, s, e in toks]


def _f_upper(toks):
    return [(t.upper(), s, e) for t, s, e in toks]


def _f_fold(toks):
    return [(_fold(t), s, e) for t, s, e in toks]


def _f_stop(words):
    return lambda toks: [x for x in toks if x[0] not in words]


def _f_stem(toks):
    return [(_stem(t), s, e) for t, s, e in toks]


def _f_trim(toks):
    return [(t.strip(), s, e) for t, s, e in toks]


def _f_unique(toks):
    seen, out = set(), []
    for x in toks:
        if x[0] not in seen:
            seen.add(x[0])
            out.append(x)
    return out


def _f_ngram(lo, hi, edge):
    def run(toks):
        out = []
        for t, s, e in toks:
            for g, gs, ge in _ngrams(t, lo, hi, edge):
                out.append((g, s + gs, s + ge))
        return out
    return run


def _f_synonym(rules):
    mapping = {}
    for rule in rules:
        if "=>" in rule:
            left, right = rule.split("=>", 1)
            targets = [w.strip().lower() for w in right.split(",") if w.strip()]
            for w in left.split(","):
                mapping[w.strip().lower()] = targets
        else:
            words = [w.strip().lower() for w in rule.split(",") if w.strip()]
            for w in words:
                mapping[w] = words

    def run(toks):
        out = []
        for t, s, e in toks:
            for alt in mapping.get(t, [t]):
                out.append((alt, s, e))
        return out
    return run


_BUILTIN_TOKENIZERS = {
    "standard": _tok_standard, "classic": _tok_standard, "uax_url_email": _tok_standard,
    "icu_tokenizer": _tok_standard, "whitespace": _tok_regex(_SPACE),
    "letter": _tok_regex(_LETTERS), "keyword": _tok_keyword,
}

_BUILTIN_FILTERS = {
    "lowercase": _f_lower, "uppercase": _f_upper, "asciifolding": _f_fold,
    "stop": _f_stop(ENGLISH_STOP), "word_delimiter": _word_delimiter,
    "word_delimiter_graph": _word_delimiter, "porter_stem": _f_stem, "stemmer": _f_stem,
    "kstem": _f_stem, "trim": _f_trim, "unique": _f_unique,
    "edge_ngram": _f_ngram(1, 2, True), "ngram": _f_ngram(1, 2, False),
    "icu_folding": lambda t: _f_lower(_f_fold(t)),
}


def _builtin_analyzers():
    std = Analyzer(_tok_standard, [_f_lower])
    return {
        "standard": std, "default": std,
        "simple": Analyzer(_tok_regex(_LETTERS), [_f_lower]),
        "whitespace": Analyzer(_tok_regex(_SPACE)),
        "keyword": Analyzer(_tok_keyword),
        "stop": Analyzer(_tok_regex(_LETTERS), [_f_lower, _f_stop(ENGLISH_STOP)]),
        "english": Analyzer(_tok_standard, [_f_lower, _f_stop(ENGLISH_STOP), _f_stem]),
    }


BUILTIN = _builtin_analyzers()
STANDARD = BUILTIN["standard"]
KEYWORD = BUILTIN["keyword"]


def _lookup(section, name):
    return (section or {}).get(name)


def build_registry(analysis):
    """Analyzers and normalizers of one index from its "analysis" settings."""
    analysis = analysis or {}
    analyzers = dict(BUILTIN)
    tok_defs = analysis.get("tokenizer") or {}
    filter_defs = analysis.get("filter") or {}

    def tokenizer(name):
        if name in _BUILTIN_TOKENIZERS:
            return _BUILTIN_TOKENIZERS[name]
        d = _lookup(tok_defs, name)
        if d is None:
            raise bad_request("failed to find tokenizer under name [%s]" % name)
        kind = d.get("type")
        if kind in ("ngram", "nGram", "edge_ngram", "edgeNGram"):
            lo, hi = int(d.get("min_gram", 1)), int(d.get("max_gram", 2))
            edge = kind.startswith("edge")
            return lambda text: _ngrams(text, lo, hi, edge)
        if kind == "pattern":
            rx = re.compile(d.get("pattern", r"\W+"))
            return lambda text: [(m.group(), m.start(), m.end())
                                 for m in re.finditer(r"(?:(?!%s).)+" % rx.pattern, text)]
        if kind in _BUILTIN_TOKENIZERS:
            return _BUILTIN_TOKENIZERS[kind]
        return _tok_standard

    def token_filter(name):
        if isinstance(name, dict):
            d = name
        elif name in _BUILTIN_FILTERS:
            return _BUILTIN_FILTERS[name]
        else:
            d = _lookup(filter_defs, name)
            if d is None:
                raise bad_request("failed to find filter under name [%s]" % name)
        kind = d.get("type")
        if kind == "stop":
            words = d.get("stopwords", "_english_")
            return _f_stop(ENGLISH_STOP if words == "_english_" else frozenset(words))
        if kind in ("edge_ngram", "edgeNGram", "ngram", "nGram"):
            return _f_ngram(int(d.get("min_gram", 1)), int(d.get("max_gram", 2)),
                            kind.startswith("edge"))
        if kind in ("synonym", "synonym_graph"):
            return _f_synonym(d.get("synonyms", []))
        if kind in _BUILTIN_FILTERS:
            return _BUILTIN_FILTERS[kind]
        return lambda toks: toks

    for name, d in (analysis.get("analyzer") or {}).items():
        kind = d.get("type", "custom")
        if kind != "custom" and kind in BUILTIN:
            analyzers[name] = BUILTIN[kind]
            continue
        filters = d.get("filter", [])
        if isinstance(filters, str):
            filters = [filters]
        analyzers[name] = Analyzer(tokenizer(d.get("tokenizer", "standard")),
                                   [token_filter(f) for f in filters])
    normalizers = {"lowercase": Analyzer(_tok_keyword, [_f_lower])}
    for name, d in (analysis.get("normalizer") or {}).items():
        filters = d.get("filter", [])
        normalizers[name] = Analyzer(_tok_keyword, [token_filter(f) for f in filters])
    return analyzers, normalizers
