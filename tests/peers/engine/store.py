"""One index: settings, mapping, the real-time document store and the
searchable view that a refresh builds from it.

Writes land in `live` (what GET reads) and are queued in `pending`; a refresh
moves them into the searchable `Segment`, which holds the inverted index
used by searches and aggregations.
"""

import base64
import bisect
import os
import time
import uuid
import zlib
from array import array
from itertools import islice, repeat
from operator import add, lshift
try:
    from collections import _count_elements
except ImportError:  # pragma: no cover - the C helper is always there on CPython
    def _count_elements(counts, items):
        for x in items:
            counts[x] = counts.get(x, 0) + 1

import analysis
import free_memory
import vectors
from errors import EngineError, index_closed, version_conflict
from kept_source import KeptSource
from mapping import Mapping


def new_uuid():
    return base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("=")[:22]


def auto_id():
    return base64.urlsafe_b64encode(os.urandom(15)).decode()


class LiveDoc:
    """A document as GET reads it. Its source is kept as bytes, its vectors packed (`stored`);
    `source` answers a copy of the source as it was sent."""
    __slots__ = ("id", "type", "stored", "packed", "version", "seq_no", "primary_term", "routing",
                 "fields", "nested", "shard")

    def __init__(self, doc_id, dtype, source, version, seq_no, routing, fields, nested, shard,
                 packed=False, text=None):
        self.id = doc_id
        self.type = dtype
        self.stored = KeptSource(source, packed, text)
        self.packed = packed
        self.version = version
        self.seq_no = seq_no
        self.primary_term = 1
        self.routing = routing
        self.fields = fields
        self.nested = nested
        self.shard = shard

    @property
    def source(self):
        source = self.stored.load()
        return vectors.unpack(source) if self.packed else source

    @property
    def packed_source(self):
        """The source with its vectors still packed (what the data directory writes)."""
        return self.stored.load()


class SDoc:
    """A searchable document (or one nested object of one)."""
    __slots__ = ("num", "key", "live", "fields", "nested_nums", "parent")

    def __init__(self, num, key, live, fields):
        self.num = num
        self.key = key
        self.live = live
        self.fields = fields
        self.nested_nums = None
        self.parent = None

    @property
    def source(self):
        """The source of the version that was refreshed (a nested object has none)."""
        return self.live.source if self.live is not None else None


class OnePosting:
    """The postings of a term that one document holds, answering as {num: tf} would, in a
    quarter of a dict's bytes: most distinct terms of a corpus (ids, numbers, names, the pairs
    of words around them) are in one document."""
    __slots__ = ("num", "tf")

    def __init__(self, num, tf):
        self.num = num
        self.tf = tf

    def __len__(self):
        return 1

    def __contains__(self, num):
        return num == self.num

    def __iter__(self):
        return iter((self.num,))

    def __getitem__(self, num):
        if num == self.num:
            return self.tf
        raise KeyError(num)

    def get(self, num, default=None):
        return self.tf if num == self.num else default

    def keys(self):
        return (self.num,)

    def values(self):
        return (self.tf,)

    def items(self):
        return ((self.num, self.tf),)


class TermPostings(dict):
    """A field's terms and their postings, {term: {num: tf}}: the posting of a term that one
    document holds once is kept as the document's number itself (the int its SDoc holds, so it
    costs only its slot here), and read as a OnePosting. Most distinct terms of a corpus are of
    that kind. The store's own writes go through the dict methods; readers get postings."""
    __slots__ = ()

    def get(self, term, default=None):
        p = dict.get(self, term)
        if p is None:
            return default
        return OnePosting(p, 1) if type(p) is int else p

    def __getitem__(self, term):
        p = dict.__getitem__(self, term)
        return OnePosting(p, 1) if type(p) is int else p

    def values(self):
        return (OnePosting(p, 1) if type(p) is int else p for p in dict.values(self))

    def items(self):
        return ((t, OnePosting(p, 1) if type(p) is int else p) for t, p in dict.items(self))


class DocNums:
    """A set of document numbers as one sorted array (4 bytes a member, where a set of ints
    takes 30 or more): documents are numbered in the order they are added, so adding is an
    append, and a membership test a bisection."""
    __slots__ = ("nums",)

    def __init__(self, nums=()):
        self.nums = array("I", nums)

    def __len__(self):
        return len(self.nums)

    def __iter__(self):
        return iter(self.nums)

    def __contains__(self, num):
        nums = self.nums
        i = bisect.bisect_left(nums, num)
        return i < len(nums) and nums[i] == num

    def trim(self):
        """Gives back the room an array keeps to grow (a copy takes just what it holds)."""
        self.nums = self.nums[:]

    def add(self, num):
        nums = self.nums
        if not nums or nums[-1] < num:
            nums.append(num)
        elif num not in self:
            nums.insert(bisect.bisect_left(nums, num), num)

    def discard(self, num):
        nums = self.nums
        i = bisect.bisect_left(nums, num)
        if i < len(nums) and nums[i] == num:
            del nums[i]


class ArrayPosting:
    """The postings of a term several documents hold, answering as {num: tf} would (in the
    order of the document numbers, the order they were added in), as two arrays."""
    __slots__ = ("nums", "tfs")

    def __init__(self, nums, tfs):
        self.nums = array("I", nums)
        self.tfs = array("I", tfs)

    def __len__(self):
        return len(self.nums)

    def __iter__(self):
        return iter(self.nums)

    def trim(self):
        """As DocNums.trim."""
        self.nums = self.nums[:]
        self.tfs = self.tfs[:]

    def _at(self, num):
        nums = self.nums
        i = bisect.bisect_left(nums, num)
        return i if i < len(nums) and nums[i] == num else -1

    def __contains__(self, num):
        return self._at(num) >= 0

    def __getitem__(self, num):
        i = self._at(num)
        if i < 0:
            raise KeyError(num)
        return self.tfs[i]

    def get(self, num, default=None):
        i = self._at(num)
        return self.tfs[i] if i >= 0 else default

    def __setitem__(self, num, tf):
        nums = self.nums
        if not nums or nums[-1] < num:
            nums.append(num)
            self.tfs.append(tf)
            return
        i = bisect.bisect_left(nums, num)
        if i < len(nums) and nums[i] == num:
            self.tfs[i] = tf
        else:
            nums.insert(i, num)
            self.tfs.insert(i, tf)

    def pop(self, num, default=None):
        i = self._at(num)
        if i < 0:
            return default
        tf = self.tfs[i]
        del self.nums[i]
        del self.tfs[i]
        return tf

    def keys(self):
        return self.nums

    def values(self):
        return self.tfs

    def items(self):
        return zip(self.nums, self.tfs)


class FieldLengths:
    """The token counts of a text field, {num: count} in one array by document number (4 bytes
    a document, where a dict entry takes 30 or more); `len` is the number of documents that
    have one."""
    __slots__ = ("sizes", "count")
    NONE = 0xFFFFFFFF  # no count: a document without the field, or removed

    def __init__(self):
        self.sizes = array("I")
        self.count = 0

    def __len__(self):
        return self.count

    def get(self, num, default=None):
        sizes = self.sizes
        size = sizes[num] if num < len(sizes) else self.NONE
        return default if size == self.NONE else size

    def __contains__(self, num):
        return self.get(num) is not None

    def lengths_of(self, nums):
        """The counts of documents that have one (as get(num, 1) for each, faster)."""
        none = self.NONE
        return [1 if size == none else size for size in map(self.sizes.__getitem__, nums)]

    def __setitem__(self, num, size):
        sizes = self.sizes
        if num >= len(sizes):
            sizes.extend(repeat(self.NONE, num + 1 - len(sizes)))
        if sizes[num] == self.NONE:
            self.count += 1
        sizes[num] = size

    def pop(self, num):
        size = self.get(num)
        if size is None:
            raise KeyError(num)
        self.sizes[num] = self.NONE
        self.count -= 1
        return size

    def trim(self):
        """As DocNums.trim."""
        self.sizes = self.sizes[:]


def _post(plist, term, num, tf, grown):
    """Records that document num holds term tf times (num the document's own int, see
    TermPostings); answers whether the term is new. The postings whose arrays grew are added to
    `grown`."""
    p = dict.get(plist, term)
    if p is None:
        plist[term] = num if tf == 1 else OnePosting(num, tf)
        return True
    if type(p) is int:
        p = OnePosting(p, 1)
    if type(p) is OnePosting:
        if p.num == num:
            p.tf = tf
            plist[term] = p
        else:
            plist[term] = ArrayPosting((p.num, num), (p.tf, tf)) if p.num < num else \
                ArrayPosting((num, p.num), (tf, p.tf))
    elif p.nums[-1] < num:
        p.nums.append(num)
        p.tfs.append(tf)
        grown.add(p)
    else:
        p[num] = tf
        grown.add(p)
    return False


def _unpost(plist, term, num):
    """Forgets that document num holds term; answers whether no document holds it now."""
    p = dict.get(plist, term)
    if p is None:
        return False
    if type(p) is int:
        if p != num:
            return False
    elif type(p) is OnePosting:
        if p.num != num:
            return False
    else:
        p.pop(num, None)
        if p:
            return False
    del plist[term]
    return True


class KeptScores(dict):
    """Scores a segment keeps for the searches to come (see Segment.kept_scores): read, never
    changed; `copy` answers a plain dict that is the caller's own."""
    __slots__ = ()


NORMS_LIMIT = 1000000     # scores kept at most, over all the terms searched
PAIR_SHIFT = 40           # (term frequency, field length) as one int: tf << PAIR_SHIFT | length


class Segment:
    """An inverted index over searchable documents."""

    def __init__(self):
        self.docs = {}          # num -> SDoc
        self.postings = {}      # field -> term -> {num: tf}
        self.lengths = {}       # field -> FieldLengths, {num: token count}
        self.total_len = {}     # field -> sum of token counts
        self.pairs = {}         # text field -> (term, next term) -> {num: occurrences}, for
                                # the phrases of the fields with "index_phrases"
        self.present = {}       # field -> DocNums of the documents that have it (exists)
        self.sorted_terms = {}  # field -> its string terms in order, built when asked for (see
                                # terms_with_prefix), and the count of its terms gone since
        self.new_terms = {}     # field -> the terms it gained since they were put in order
        self.kept_tokens = {}   # text field -> [token tuple or None, by document number], for
                                # the fields whose tokens are kept (see _keeps_tokens)
        self.filter_cache = {}  # clause (JSON) -> its answer, until the segment changes
        self.reanalysed = {}    # text field -> (analyzer, first num): from that document on,
                                # its tokens are not kept but analysed again when wanted
        self.norms = {}         # (field, term, ...) -> its scores, see kept_scores
        self.norms_size = 0
        self.grown = set()      # postings and document sets whose arrays grew, see trim
        self.next_num = 0
        self.deleted = 0

    def doc_count(self):
        return len(self.docs)

    def frequencies(self, field, term, pairs=False):
        """A text term's postings (or a pair's, from `pairs`) as (nums, codes, distinct codes),
        each code tf << PAIR_SHIFT | the document's field length: what BM25 needs, as a real
        engine keeps norms beside its postings."""
        p = (self.pairs if pairs else self.postings)[field][term]
        lens = self.lengths[field]
        nums = list(p)
        codes = list(map(add, map(lshift, p.values(), repeat(PAIR_SHIFT)), lens.lengths_of(nums)))
        return nums, codes, set(codes)

    def kept_scores(self, key, build):
        """The scores {num: score} that build() answers for key (a term's in a field with a
        boost), kept for the terms searched until the segment changes: a KeptScores, which its
        readers must not change (query.evaluate hands out copies)."""
        got = self.norms.get(key)
        if got is None:
            got = KeptScores(build())
            if self.norms_size + len(got) > NORMS_LIMIT:
                self.norms.clear()
                self.norms_size = 0
            self.norms[key] = got
            self.norms_size += len(got)
        return got

    def terms_with_prefix(self, field, prefix):
        """The field's string terms that begin with prefix, in order. The terms in order are
        kept as the segment changes: a term gained is added to them when they are next asked
        for (a sorted list and a short run at its end: the sort merges them), a term gone stays
        until they are half gone, and is skipped."""
        plist = self.postings.get(field) or {}
        kept = self.sorted_terms.get(field)
        if kept is None or kept[1] > len(kept[0]) // 2:
            kept = self.sorted_terms[field] = [_string_terms_in_order(plist), 0]
            self.new_terms.pop(field, None)
        terms = kept[0]
        gained = self.new_terms.pop(field, None)
        if gained:
            terms.extend(t for t in gained if isinstance(t, str))
            terms.sort()
        out = []
        for i in range(bisect.bisect_left(terms, prefix), len(terms)):
            t = terms[i]
            if not t.startswith(prefix):
                break
            if t in plist and (not out or out[-1] != t):  # gone, or gone and gained again
                out.append(t)
        return out

    def _term_gained(self, field, term):
        kept = self.sorted_terms.get(field)
        if kept is not None:
            gained = self.new_terms.get(field)
            if gained is None:
                gained = self.new_terms[field] = []
            gained.append(term)
            if len(gained) > len(kept[0]):  # put in order again from the dictionary
                del self.sorted_terms[field], self.new_terms[field]

    def _term_gone(self, field):
        kept = self.sorted_terms.get(field)
        if kept is not None:
            kept[1] += 1

    def _analysed(self, values, an):
        """A text field's tokens (interned): its values' terms, a gap (None) between two
        values."""
        if len(values) == 1:
            return an.indexed_terms(values[0])
        toks = []
        for v in values:
            if toks:
                toks.append(None)
            toks.extend(an.indexed_terms(v))
        return tuple(toks)

    def tokens_of(self, doc, path):
        """A document's tokens in a text field (None if it has none there): kept, or analysed
        again from its values with the analyzer that indexed them."""
        kept = self.kept_tokens.get(path)
        if kept is not None and doc.num < len(kept) and kept[doc.num] is not None:
            return kept[doc.num]
        again = self.reanalysed.get(path)
        values = doc.fields.get(path)
        if again is None or doc.num < again[1] or values is None:
            return None
        return tuple(self._analysed(values, again[0]))

    def _keeps_tokens(self, path, num, info, an):
        """Whether a document's tokens in a text field are kept: a field with the postings of
        its pairs of words needs them only for phrases of three words or more and to remove the
        document, rare enough to analyse its values again then (with the same analyzer, so the
        same tokens), unless its values are replaced by their terms (field data)."""
        if info.fielddata or not keeps_pairs(info):
            return True
        again = self.reanalysed.get(path)
        if again is None:
            self.reanalysed[path] = (an, num)
            return False
        return again[0] is not an

    def _keep_tokens(self, path, num, toks):
        kept = self.kept_tokens.get(path)
        if kept is None:
            kept = self.kept_tokens[path] = []
        if len(kept) <= num:
            kept.extend(repeat(None, num + 1 - len(kept)))
        kept[num] = toks

    def _add_pairs(self, path, num, toks, gaps):
        plist = self.pairs.get(path)
        if plist is None:
            plist = self.pairs[path] = TermPostings()
        grown = self.grown
        for pair, count in _pairs(toks, gaps).items():
            p = dict.get(plist, pair)
            if p is None:  # as _post does, on its two most common paths
                plist[pair] = num if count == 1 else OnePosting(num, count)
            elif type(p) is ArrayPosting and p.nums and p.nums[-1] < num:
                p.nums.append(num)
                p.tfs.append(count)
                grown.add(p)
            else:
                _post(plist, pair, num, count, grown)

    def trim(self):
        """Gives back the room to grow of the arrays that grew since the last trim: a refresh
        appends to many small arrays, each of which then keeps room for several more."""
        for grown in self.grown:
            grown.trim()
        self.grown = set()

    def _changed(self):
        self.filter_cache.clear()
        if self.norms:
            self.norms.clear()
            self.norms_size = 0

    def add(self, key, live, fields, index):
        """Indexes one document's parsed fields; they are shared with the caller until a value
        must be changed here (a normalizer, field data), and only then copied."""
        self._changed()
        num = self.next_num
        self.next_num += 1
        doc = SDoc(num, key, live, fields)
        shared = True
        seen_tokens = None
        mapping = index.mapping
        postings = self.postings
        present = self.present
        flat = mapping.flat
        grown = self.grown
        for path, values in fields.items():
            has = present.get(path)
            if has is None:
                present[path] = DocNums((num,))
            elif has.nums and has.nums[-1] < num:  # numbered in the order they come
                has.nums.append(num)
                grown.add(has)
            else:
                has.add(num)
                grown.add(has)
            info = flat.get(path)
            kind = info.kind if info is not None else "keyword"
            if info is not None and not info.index and kind != "vector":
                continue
            if kind == "text":
                an = index.analyzers.get(info.analyzer) or analysis.STANDARD
                # One string per distinct term, not one per document and field,
                # kept in a tuple: a list keeps room to grow.
                toks = self._analysed(values, an)
                if self._keeps_tokens(path, num, info, an):
                    # Two fields analysed alike (a field and its subfield) share one tuple.
                    if seen_tokens is None:
                        seen_tokens = {}
                    toks = seen_tokens.setdefault(toks, toks)
                    self._keep_tokens(path, num, toks)
                plist = postings.get(path)
                if plist is None:
                    plist = postings[path] = TermPostings()
                counts = {}
                _count_elements(counts, toks)
                n = len(toks) - counts.pop(None, 0)
                ordered = self.sorted_terms.get(path) is not None
                for t, tf in counts.items():
                    p = dict.get(plist, t)
                    if p is None:  # as _post does, on its two most common paths
                        plist[t] = num if tf == 1 else OnePosting(num, tf)
                        if ordered:
                            self._term_gained(path, t)
                    elif type(p) is ArrayPosting and p.nums and p.nums[-1] < num:
                        p.nums.append(num)
                        p.tfs.append(tf)
                        grown.add(p)
                    elif _post(plist, t, num, tf, grown) and ordered:
                        self._term_gained(path, t)
                if n > 1 and keeps_pairs(info):
                    self._add_pairs(path, num, toks, n < len(toks))
                lens = self.lengths.get(path)
                if lens is None:
                    lens = self.lengths[path] = FieldLengths()
                    self.total_len[path] = 0
                sizes = lens.sizes
                if len(sizes) == num:  # as lens[num] = n, for the newest document
                    sizes.append(n)
                    lens.count += 1
                else:
                    lens[num] = n
                grown.add(lens)
                self.total_len[path] += n
                if info.fielddata:
                    if shared:
                        fields = doc.fields = dict(fields)
                        shared = False
                    fields[path] = [t for t in toks if t is not None]
            elif kind == "vector":
                continue
            else:
                if kind == "keyword" and info is not None and info.normalizer:
                    norm = index.normalizer(info.normalizer)
                    if shared:
                        fields = doc.fields = dict(fields)
                        shared = False
                    values = fields[path] = [norm.terms(v)[0] if v else v for v in values]
                plist = postings.get(path)
                if plist is None:
                    plist = postings[path] = TermPostings()
                for v in values:
                    p = dict.get(plist, v)
                    # The most common case first: another document holds the value too.
                    if type(p) is ArrayPosting and p.nums and p.nums[-1] < num:
                        p.nums.append(num)
                        p.tfs.append(1)
                        grown.add(p)
                    elif p is None or type(p) is int and p != num:
                        if _post(plist, v, num, 1, self.grown):
                            self._term_gained(path, v)
                    elif type(p) is int:
                        plist[v] = OnePosting(num, 2)  # the same value twice in one document
                    elif type(p) is OnePosting and p.num == num:
                        p.tf += 1
                    elif num in p:
                        p[num] += 1
                    elif _post(plist, v, num, 1, self.grown):
                        self._term_gained(path, v)
        self.docs[num] = doc
        return doc

    def remove(self, num):
        doc = self.docs.pop(num, None)
        if doc is None:
            return None
        self._changed()
        self.deleted += 1
        for path, values in doc.fields.items():
            has = self.present.get(path)
            if has is not None:
                has.discard(num)
            plist = self.postings.get(path)
            if plist is None:
                continue
            toks = self.tokens_of(doc, path)
            if toks is not None and len(toks) > 1 and path in self.pairs:
                pairs = self.pairs[path]
                for pair in _pairs(toks, None in toks):
                    _unpost(pairs, pair, num)
            for t in (toks if toks is not None else values):
                if t is None or isinstance(t, list):
                    continue
                if _unpost(plist, t, num):
                    self._term_gone(path)
            lens = self.lengths.get(path)
            if lens is not None and num in lens:
                self.total_len[path] -= lens.pop(num)
            kept = self.kept_tokens.get(path)
            if kept is not None and num < len(kept):
                kept[num] = None
        return doc


def _string_terms_in_order(plist):
    """The string terms of a term dictionary, sorted (most dictionaries hold strings only, which
    sort without a look at each term first)."""
    try:
        terms = sorted(plist)
        if not terms or isinstance(terms[0], str):
            return terms
    except TypeError:
        pass
    return sorted(t for t in plist if isinstance(t, str))


def keeps_pairs(info):
    """Whether a text field keeps the postings of its pairs of adjacent words: when its mapping
    asks for "index_phrases", as the real engines index two-word shingles then."""
    return info.phrases


def _pairs(toks, gaps):
    """{(term, next term): occurrences} of a token list; a gap (None) between values breaks it."""
    pairs = {}
    _count_elements(pairs, zip(toks, islice(toks, 1, None)))
    if gaps:
        for pair in [p for p in pairs if None in p]:
            del pairs[pair]
    return pairs


_STATIC_SETTINGS = {"index.number_of_shards", "index.number_of_routing_shards", "index.codec",
                    "index.routing_partition_size", "index.sort.field", "index.sort.order",
                    "index.uuid", "index.creation_date", "index.provided_name",
                    "index.version.created"}


def flatten_settings(obj, prefix=""):
    out = {}
    for key, value in obj.items():
        path = prefix + key
        if isinstance(value, dict) and not (path.endswith(".analysis") and False):
            out.update(flatten_settings(value, path + "."))
        elif isinstance(value, list):
            out[path] = [_setting_str(v) for v in value]
        else:
            out[path] = None if value is None else _setting_str(value)
    return out


def _setting_str(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def normalize_settings(body):
    """{"number_of_shards":1} / {"index":{...}} / {"index.x":..} -> flat "index.*" map."""
    flat = flatten_settings(body or {})
    out = {}
    for key, value in flat.items():
        if not key.startswith("index."):
            key = "index." + key
        out[key] = value
    return out


def nest_settings(flat):
    out = {}
    for key in sorted(flat):
        node = out
        parts = key.split(".")
        for part in parts[:-1]:
            nxt = node.get(part)
            if not isinstance(nxt, dict):
                nxt = node[part] = {}
            node = nxt
        node[parts[-1]] = flat[key]
    return out


def analysis_from_flat(flat):
    sub = {k[len("index.analysis."):]: v for k, v in flat.items()
           if k.startswith("index.analysis.")}
    return nest_settings(sub)


class Index:
    def __init__(self, engine, name, settings, mappings_body, type_name=None):
        self.engine = engine
        fl = engine.flavour
        self.flavour = fl
        self.name = name
        self.uuid = new_uuid()
        self.created = int(time.time() * 1000)
        flat = {"index.number_of_shards": str(fl.default_shards),
                "index.number_of_replicas": "1"}
        flat.update(settings)
        flat["index.creation_date"] = str(self.created)
        flat["index.uuid"] = self.uuid
        flat["index.provided_name"] = name
        flat["index.version.created"] = _version_id(fl)
        self.settings = flat
        self.check_settings(flat)
        self.analyzers, self.normalizers = analysis.build_registry(analysis_from_flat(flat))
        self.types = [type_name] if type_name else []
        self.mapping = Mapping(fl)
        if mappings_body:
            self.mapping.merge(mappings_body)
        self.aliases = {}
        self.state = "open"
        self.live = {}
        self.tombstones = {}
        self.pending = {}
        self.seg = Segment()
        self.nested = {}        # nested path -> Segment
        shards = self.num_shards
        self.seq_nos = [-1] * shards
        self.stats = {"index_total": 0, "delete_total": 0, "get_total": 0, "query_total": 0,
                      "fetch_total": 0, "scroll_total": 0, "refresh_total": 0, "flush_total": 0,
                      "merge_total": 0, "noop_update_total": 0, "index_failed": 0,
                      "get_exists": 0, "get_missing": 0, "store_bytes": 0}
        self.last_refresh = time.time()
        self.mapping_version = 1
        self.settings_version = 1
        self.aliases_version = 1

    # -- settings -----------------------------------------------------------
    @property
    def num_shards(self):
        return max(1, int(self.settings.get("index.number_of_shards", "1")))

    @property
    def num_replicas(self):
        try:
            return int(self.settings.get("index.number_of_replicas", "1"))
        except ValueError:
            return 1

    @property
    def hidden(self):
        return self.settings.get("index.hidden") == "true"

    def check_settings(self, flat):
        try:
            n = int(flat.get("index.number_of_shards", "1"))
        except ValueError:
            raise EngineError(400, "illegal_argument_exception",
                              "Failed to parse value [%s] for setting [index.number_of_shards]"
                              % flat.get("index.number_of_shards"))
        if n < 1 or n > 1024:
            raise EngineError(400, "illegal_argument_exception",
                              "Failed to parse value [%d] for setting [index.number_of_shards] "
                              "must be >= 1" % n)
        r = flat.get("index.number_of_replicas", "1")
        try:
            if int(r) < 0:
                raise ValueError()
        except ValueError:
            raise EngineError(400, "illegal_argument_exception",
                              "Failed to parse value [%s] for setting [index.number_of_replicas] "
                              "must be >= 0" % r)

    def update_settings(self, flat):
        if self.state == "open":
            static = sorted(k for k in flat if k in _STATIC_SETTINGS or k.startswith(
                "index.analysis."))
            if static:
                raise EngineError(400, "illegal_argument_exception",
                                  "Can't update non dynamic settings [[%s]] for open indices "
                                  "[[%s/%s]]" % (", ".join(static), self.name, self.uuid))
        merged = dict(self.settings)
        for k, v in flat.items():
            if v is None:
                merged.pop(k, None)
            else:
                merged[k] = v
        self.check_settings(merged)
        self.settings = merged
        self.settings_version += 1
        if any(k.startswith("index.analysis.") for k in flat):
            self.analyzers, self.normalizers = analysis.build_registry(analysis_from_flat(merged))

    def merge_mapping(self, body):
        """Merges a mapping body after checking the analyzers it names."""
        self._check_analyzers(body)
        self.mapping.merge(body)

    def _check_analyzers(self, node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key in ("analyzer", "search_analyzer", "search_quote_analyzer") and \
                        isinstance(value, str) and value not in self.analyzers:
                    raise EngineError(400, "mapper_parsing_exception",
                                      "analyzer [%s] has not been configured in mappings" % value)
                if key == "normalizer" and isinstance(value, str) and \
                        value not in self.normalizers:
                    raise EngineError(400, "mapper_parsing_exception",
                                      "normalizer [%s] not found for field [%s]" % (value, key))
                self._check_analyzers(value)
        elif isinstance(node, list):
            for x in node:
                self._check_analyzers(x)

    def analyzer(self, name):
        an = self.analyzers.get(name)
        if an is None:
            default = self.analyzers.get("default")
            if name == "default" and default is not None:
                return default
            raise EngineError(400, "illegal_argument_exception",
                              "analyzer [%s] has not been configured in mappings" % name)
        return an

    def normalizer(self, name):
        n = self.normalizers.get(name)
        if n is None:
            return analysis.KEYWORD
        return n

    @property
    def refresh_interval_ms(self):
        text = self.settings.get("index.refresh_interval", "1s")
        if text in ("-1", -1):
            return -1
        try:
            import dates
            return dates.parse_time_value(text)
        except ValueError:
            return 1000

    def ensure_open(self):
        if self.state != "open":
            raise index_closed(self.name, self.uuid)

    # -- documents ----------------------------------------------------------
    def key(self, doc_id, dtype):
        if self.flavour.multi_types:
            return (dtype or "", doc_id)
        return doc_id

    def shard_of(self, doc_id, routing):
        return zlib.crc32((routing or doc_id).encode("utf-8")) % self.num_shards

    def check_type(self, dtype):
        """Accepts the document type a request names, or raises as the engine does."""
        fl = self.flavour
        if dtype is None:
            if fl.multi_types:
                return self.types[0] if self.types else fl.default_type()
            return self.types[0] if self.types else fl.default_type()
        if fl.multi_types:
            if dtype.startswith("_") and dtype != "_doc":
                raise EngineError(400, "invalid_type_name_exception",
                                  "Document mapping type name can't start with '_', found: [%s]"
                                  % dtype)
            if dtype not in self.types:
                self.types.append(dtype)
            return dtype
        if fl.es_major == 7 and dtype == "_doc":
            # 7.x: "_doc" always works; another name becomes the one type.
            return self.types[0] if self.types else "_doc"
        if dtype.startswith("_") and not (fl.es_major == 6 and dtype == "_doc"):
            raise EngineError(400, "invalid_type_name_exception",
                              "Document mapping type name can't start with '_', found: [%s]"
                              % dtype)
        if not self.types:
            self.types.append(dtype)
        elif self.types[0] != dtype:
            raise EngineError(400, "illegal_argument_exception",
                              "Rejecting mapping update to [%s] as the final mapping would have "
                              "more than 1 type: [%s, %s]" % (self.name, self.types[0], dtype))
        return dtype

    def type_label(self, dtype=None):
        if dtype:
            return dtype
        return self.types[0] if self.types else self.flavour.default_type()

    def conflict_id(self, doc_id, dtype):
        if self.flavour.es_major <= 6:
            return "[%s][%s]" % (dtype or self.type_label(), doc_id)
        return "[%s]" % doc_id

    def write(self, doc_id, dtype, source, op_type="index", routing=None, if_seq_no=None,
              if_primary_term=None, version=None, version_type=None, text=None):
        """Indexes one document; answers (LiveDoc, result). `text` is the JSON text the source
        was parsed from, if the caller has it."""
        self.ensure_open()
        key = self.key(doc_id, dtype)
        existing = self.live.get(key)
        self._check_conditions(doc_id, dtype, existing, op_type, if_seq_no, if_primary_term,
                               version, version_type)
        fields, nested, updates = self.mapping.parse(source, doc_id)
        if updates:
            self.mapping.apply_updates(updates)
            self.mapping_version += 1
            self.engine.bump_state()
        if version_type in ("external", "external_gte") and version is not None:
            new_version = int(version)
        elif existing is not None:
            new_version = existing.version + 1
        else:
            new_version = self.tombstones.get(key, 0) + 1
        shard = self.shard_of(doc_id, routing)
        self.seq_nos[shard] += 1
        stored, packed = self._pack_vectors(source, fields)
        fields = {path: (_shared_values.get(values[0]) or _kept_values(values))
                  if len(values) == 1 and type(values[0]) is str else tuple(values)
                  for path, values in fields.items()}
        doc = LiveDoc(doc_id, dtype, stored, new_version, self.seq_nos[shard], routing,
                      fields, nested, shard, packed, text)
        self.live[key] = doc
        self.pending[key] = True
        self.stats["index_total"] += 1
        return doc, ("created" if existing is None else "updated")

    def _pack_vectors(self, source, fields):
        """The source to keep, its vectors packed, and whether it holds any; the vector fields'
        values become the same compact arrays."""
        flat = self.mapping.flat
        paths = [p for p in fields if p in flat and flat[p].kind == "vector"]
        if not paths:
            return source, False
        stored, found = vectors.pack_source(source, paths)
        for path in paths:
            arrays = found.get(path)
            if arrays is not None and len(arrays) == len(fields[path]):
                fields[path] = arrays
            else:
                fields[path] = [array("f", v) for v in fields[path]]
        return stored, bool(found)

    def _check_conditions(self, doc_id, dtype, existing, op_type, if_seq_no, if_primary_term,
                          version, version_type):
        cid = self.conflict_id(doc_id, dtype)
        if op_type == "create" and existing is not None:
            raise version_conflict("%s: version conflict, document already exists (current "
                                   "version [%d])" % (cid, existing.version), self.name,
                                   self.uuid, str(existing.shard))
        if if_seq_no is not None:
            term = 1 if if_primary_term is None else int(if_primary_term)
            if existing is None:
                raise version_conflict("%s: version conflict, required seqNo [%s], primary term "
                                       "[%d]. but no document was found" % (cid, if_seq_no, term),
                                       self.name, self.uuid)
            if existing.seq_no != int(if_seq_no) or existing.primary_term != term:
                raise version_conflict("%s: version conflict, required seqNo [%s], primary term "
                                       "[%d]. current document has seqNo [%d] and primary term "
                                       "[%d]" % (cid, if_seq_no, term, existing.seq_no,
                                                 existing.primary_term),
                                       self.name, self.uuid, str(existing.shard))
        if version is not None:
            v = int(version)
            cur = existing.version if existing is not None else None
            if version_type in ("external", "external_gt"):
                if cur is not None and cur >= v:
                    raise version_conflict("%s: version conflict, current version [%d] is higher "
                                           "or equal to the one provided [%d]" % (cid, cur, v),
                                           self.name, self.uuid)
            elif version_type == "external_gte":
                if cur is not None and cur > v:
                    raise version_conflict("%s: version conflict, current version [%d] is higher "
                                           "than the one provided [%d]" % (cid, cur, v),
                                           self.name, self.uuid)
            else:
                if cur != v:
                    raise version_conflict("%s: version conflict, current version [%s] is "
                                           "different than the one provided [%d]"
                                           % (cid, cur if cur is not None else -1, v),
                                           self.name, self.uuid)

    def delete(self, doc_id, dtype, routing=None, if_seq_no=None, if_primary_term=None,
               version=None, version_type=None):
        """Deletes one document; answers (version, seq_no, shard, found)."""
        self.ensure_open()
        key = self.key(doc_id, dtype)
        existing = self.live.get(key)
        if if_seq_no is not None or version is not None:
            self._check_conditions(doc_id, dtype, existing, "index", if_seq_no, if_primary_term,
                                   version, version_type)
        shard = existing.shard if existing is not None else self.shard_of(doc_id, routing)
        self.seq_nos[shard] += 1
        if existing is None:
            v = self.tombstones.get(key, 0) + 1
            return v, self.seq_nos[shard], shard, False
        del self.live[key]
        self.tombstones[key] = existing.version + 1
        self.pending[key] = True
        self.stats["delete_total"] += 1
        return existing.version + 1, self.seq_nos[shard], shard, True

    def get(self, doc_id, dtype=None):
        self.ensure_open()
        self.stats["get_total"] += 1
        if self.flavour.multi_types and dtype in (None, "_all"):
            for t in self.types:
                d = self.live.get((t, doc_id))
                if d is not None:
                    return d
            return None
        return self.live.get(self.key(doc_id, dtype))

    # -- refresh ------------------------------------------------------------
    def refresh(self):
        if not self.pending:
            self.stats["refresh_total"] += 1
            self.last_refresh = time.time()
            return
        pending, self.pending = self.pending, {}
        seg = self.seg
        by_key = getattr(seg, "num_by_key", None)
        if by_key is None:
            by_key = seg.num_by_key = {}
        for key in pending:
            old = by_key.pop(key, None)
            if old is not None:
                doc = seg.remove(old)
                if doc is not None and doc.nested_nums:
                    for path, nums in doc.nested_nums.items():
                        nseg = self.nested.get(path)
                        if nseg is not None:
                            for n in nums:
                                nseg.remove(n)
                                nseg.deleted -= 1
            live = self.live.get(key)
            if live is None:
                continue
            sdoc = seg.add(key, live, live.fields, self)
            by_key[key] = sdoc.num
            if live.nested:
                sdoc.nested_nums = {}
                for path, objs in live.nested.items():
                    nseg = self.nested.get(path)
                    if nseg is None:
                        nseg = self.nested[path] = Segment()
                    nums = []
                    for obj in objs:
                        nd = nseg.add(None, None, dict(obj), self)
                        nd.parent = sdoc.num
                        nums.append(nd.num)
                    sdoc.nested_nums[path] = nums
        seg.trim()
        for nseg in self.nested.values():
            nseg.trim()
        # The bodies the documents came in are gone now: their pages go back to the system.
        free_memory.release()
        self.stats["refresh_total"] += 1
        self.last_refresh = time.time()

    def num_by_key(self):
        return getattr(self.seg, "num_by_key", {})

    def doc_count(self):
        return self.seg.doc_count()

    def store_size(self):
        # An estimate: the bytes of the sources, as JSON, plus a fixed overhead.
        n = len(self.seg.docs)
        return 230 + n * 180

    def forcemerge(self):
        self.seg.deleted = 0
        for nseg in self.nested.values():
            nseg.deleted = 0
        self.stats["merge_total"] += 1


SHARED_VALUES_LIMIT = 10000  # distinct short strings whose one-value tuples are shared
SHARED_VALUE_LENGTH = 64
_shared_values = {}


def _kept_values(values):
    """A field's parsed values as kept until the document is replaced: a tuple, as a list keeps
    room to grow; the one value of a field that many documents share (a source, an owner, a
    category) is the same tuple and string in each, the first distinct ones seen kept."""
    if len(values) != 1 or type(values[0]) is not str or len(values[0]) > SHARED_VALUE_LENGTH:
        return tuple(values)
    value = values[0]
    kept = _shared_values.get(value)
    if kept is None:
        kept = (value,)
        if len(_shared_values) < SHARED_VALUES_LIMIT:
            _shared_values[value] = kept
    return kept


def _version_id(fl):
    major, minor, patch = fl.version
    return str(major * 1000000 + minor * 10000 + patch * 100 + 99)
