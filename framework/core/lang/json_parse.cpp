// JSON text -> Value. The fast path iterates simdjson's On-Demand parser and
// builds each Value as it goes: no tape is built, number digits come straight
// from the text, and strings and keys are copied out of the parser's buffer.
// Whenever simdjson rejects a text (invalid UTF-8, a lone surrogate escape,
// nesting beyond 1024 levels, a number it cannot read, or a real syntax error)
// Go's scanner decides: a syntax error gets Go's exact text, a valid text is
// built by the Go-compatible parser below (invalid UTF-8 and bad surrogates
// become U+FFFD).
//
// A parser keeps buffers sized for the largest text it has read (about seven
// bytes per byte of text, the padded copy included). Each thread keeps one for small texts; larger
// ones take a parser from a small shared pool, and the largest get a parser
// of their own that is freed after the call.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/core/lang/json.h"
#include "framework/core/lang/json_internal.h"
#include "framework/core/lang/json_parser_internal.h"
#include "framework/core/lang/json_valid.h"
#include "framework/core/lang/node_region.h"
#include "framework/core/lang/utf8.h"

namespace framework::core::lang::json {

namespace internal {

void ParserSlot::TrimScratch() {
  if (scratch.vals.capacity() > kParserScratchValues) scratch.vals = std::vector<Value>();
  if (scratch.keys.capacity() > kParserScratchValues) scratch.keys = std::vector<BuildScratch::KeyRef>();
  if (scratch.unescaped.capacity() > kThreadParserBytes) scratch.unescaped = std::vector<uint8_t>();
}

bool ParserSlot::Start(std::string_view text, ondemand::document& doc) {
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (buf_cap < need) {
    buf.reset(new char[need]);
    buf_cap = need;
  }
  std::memcpy(buf.get(), text.data(), text.size());
  std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return !parser.iterate(buf.get(), text.size(), buf_cap).get(doc);
}

namespace {

// Idle parsers for texts above the per-thread size; at most kParserPoolSize.
class SlotPool {
 public:
  std::unique_ptr<ParserSlot> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<ParserSlot>();
  }
  void Give(std::unique_ptr<ParserSlot> s) {
    s->TrimScratch();
    std::lock_guard lock(mu_);
    if (idle_.size() < kParserPoolSize) idle_.push_back(std::move(s));
  }
  ParserCacheUse Use() {
    std::lock_guard lock(mu_);
    ParserCacheUse u;
    u.pooled_parsers = idle_.size();
    for (const auto& s : idle_) u.pooled_bytes = std::max(u.pooled_bytes, std::max(s->parser.capacity(), s->buf_cap));
    return u;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ParserSlot>> idle_;
};

// Never destroyed: threads still parsing during exit may use it.
SlotPool& Pool() {
  static SlotPool* pool = new SlotPool;
  return *pool;
}

ParserSlot& ThreadSlot() {
  thread_local ParserSlot slot;
  return slot;
}

}  // namespace

ParserLease::ParserLease(size_t bytes) {
  const size_t need = bytes + simdjson::SIMDJSON_PADDING;
  if (need <= kThreadParserBytes && !ThreadSlot().busy) {
    slot_ = &ThreadSlot();
    slot_->busy = true;
    return;
  }
  if (need <= kPooledParserBytes) {
    owned_ = Pool().Take();
    pooled_ = true;
  } else {
    owned_ = std::make_unique<ParserSlot>();
  }
  slot_ = owned_.get();
}

ParserLease::~ParserLease() {
  slot_->scratch.keys.clear();
  slot_->scratch.vals.clear();
  if (!owned_) {
    slot_->TrimScratch();
    slot_->busy = false;
  } else if (pooled_) {
    Pool().Give(std::move(owned_));
  }
}


bool HasBom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

bool Builder::BuildNumber(ondemand::value v, Value& out) {
  std::string_view digits = v.raw_json_token();  // with the white space after it
  while (!digits.empty() && IsJSONSpace(digits.back())) digits.remove_suffix(1);
  double f = 0;
  if (v.get_double().get(f)) return false;  // also checks the number's form
  if (digits.size() <= kExactDigits) {
    out = Value::Number(digits, f);
    return true;
  }
  // On-Demand's value is wrong for some numbers of 20 digits or more
  // (0.714006105091004014094001 reads as 6.4e-06): convert the digits.
  out = Value::Number(digits);
  return std::isfinite(out.AsFloat());
}

bool Builder::BuildMembers(ondemand::object obj, lang::Map& m, int depth) {
  // Members are gathered, sorted by key (stable, so the last of duplicate
  // keys comes last) and appended to the map in order, which costs one key
  // comparison per insertion.
  const size_t base = keys_.size();
  const size_t val_base = vals_.size();
  for (auto member : obj) {
    ondemand::field f;
    std::string_view key;
    if (std::move(member).get(f)) return false;
    // A key with escapes is unescaped into the parser's own buffer: the
    // keys wait there until the object ends.
    if (!PlainText(f.key(), key) && f.unescaped_key().get(key)) return false;
    Value x;
    if (!Build(f.value(), x, depth + 1)) return false;
    keys_.push_back(KeyRef{key, Prefix(key), static_cast<uint32_t>(vals_.size())});
    vals_.push_back(std::move(x));
  }
  KeyRef* first = keys_.data() + base;
  KeyRef* last = keys_.data() + keys_.size();
  SortKeys(first, last);
  for (KeyRef* k = first; k != last; ++k) {
    if (k + 1 != last && k[1].prefix == k->prefix && k[1].key == k->key) continue;  // a later duplicate wins
    m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(k->key),
                   std::forward_as_tuple(std::move(vals_[k->val])));
  }
  keys_.resize(base);
  vals_.resize(val_base);
  return true;
}

bool Builder::Build(ondemand::value v, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  ondemand::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object obj;
      if (v.get_object().get(obj)) return false;
      auto map = MakeSharedNode<lang::Map>();
      if (!BuildMembers(obj, *map, depth)) return false;
      out = Value::MapOf(std::move(map));
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array arr;
      if (v.get_array().get(arr)) return false;
      // Near the root a list may be huge: it is counted, and a large one is
      // filled in place, so it never holds twice its size while growing.
      // (Deeper, counting would walk nested lists again at every level.)
      size_t n = 0;
      if (depth < kCountDepth && arr.count_elements().get(n)) return false;
      auto list = MakeSharedNode<lang::List>();
      if (n >= kInPlaceElements) {
        list->reserve(n);
        for (auto element : arr) {
          ondemand::value x;
          if (std::move(element).get(x)) return false;
          if (!Build(x, list->emplace_back(), depth + 1)) return false;
        }
      } else {
        // Elements wait on the builder's stack and the list is allocated
        // after them: a large allocation before them makes malloc merge the
        // small blocks that the elements would have reused.
        const size_t base = vals_.size();
        for (auto element : arr) {
          ondemand::value x;
          Value item;
          if (std::move(element).get(x) || !Build(x, item, depth + 1)) return false;
          vals_.push_back(std::move(item));
        }
        list->reserve(vals_.size() - base);
        for (size_t i = base; i < vals_.size(); ++i) list->push_back(std::move(vals_[i]));
        vals_.resize(base);
      }
      out = Value::ListOf(std::move(list));
      return true;
    }
    case ondemand::json_type::string: {
      ondemand::raw_json_string raw;
      std::string_view s;
      if (v.get_raw_json_string().get(raw) || !Text(raw, s)) return false;
      out = Value(s);
      return true;
    }
    case ondemand::json_type::number: return BuildNumber(v, out);
    case ondemand::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out = Value(b);
      return true;
    }
    case ondemand::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return false;
      out = Value();
      return true;
    }
  }
  return false;
}

bool Builder::Skip(ondemand::value v, int depth) {
  if (depth > kMaxDepth) return false;
  ondemand::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object obj;
      if (v.get_object().get(obj)) return false;
      for (auto member : obj) {
        ondemand::field f;
        std::string_view key;
        if (std::move(member).get(f) || f.unescaped_key().get(key) || !Skip(f.value(), depth + 1)) return false;
      }
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array arr;
      if (v.get_array().get(arr)) return false;
      for (auto element : arr) {
        ondemand::value x;
        if (std::move(element).get(x) || !Skip(x, depth + 1)) return false;
      }
      return true;
    }
    case ondemand::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case ondemand::json_type::number: {
      Value x;
      return BuildNumber(v, x);
    }
    case ondemand::json_type::boolean: {
      bool b = false;
      return !v.get_bool().get(b);
    }
    case ondemand::json_type::null: {
      bool is_null = false;
      return !v.is_null().get(is_null) && is_null;
    }
  }
  return false;
}

namespace {

// The length of the raw string at `s` up to its closing quote; `escaped`
// tells whether it holds an escape. Reads in steps of 16 bytes: a string
// ends before the text does, and the parser's copy of the text is padded.
size_t RawStringLength(const char* s, bool& escaped) {
  escaped = false;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;;) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (mask == 0) {
      i += 16;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (s[i] == '"') return i;
    escaped = true;
    i += 2;  // the backslash and the character it escapes
  }
#else
  while (s[i] != '"') {
    if (s[i] == '\\') {
      escaped = true;
      ++i;
    }
    ++i;
  }
  return i;
#endif
}

}  // namespace

bool Builder::PlainText(ondemand::raw_json_string raw, std::string_view& out) {
  bool escaped;
  const size_t n = RawStringLength(raw.raw(), escaped);
  if (escaped) return false;
  out = std::string_view(raw.raw(), n);
  return true;
}

bool Builder::Text(ondemand::raw_json_string raw, std::string_view& out) {
  bool escaped;
  const size_t n = RawStringLength(raw.raw(), escaped);
  if (!escaped) {
    out = std::string_view(raw.raw(), n);
    return true;
  }
  const size_t need = n + simdjson::SIMDJSON_PADDING;
  if (unescaped_.size() < need) unescaped_.resize(need);
  uint8_t* dst = unescaped_.data();
  return !parser_.unescape(raw, dst).get(out);
}

uint64_t Builder::Prefix(std::string_view key) {
  uint64_t v;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    return __builtin_bswap64(v);
  }
  v = 0;  // built in a register: a short copy into memory and a wide load would stall
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return v;
}

// Byte order of the keys (zero padding cannot reorder them: equal prefixes
// fall back to the full comparison), then order of appearance.
bool Builder::KeyLess(const KeyRef& a, const KeyRef& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  int c = a.key.compare(b.key);
  return c < 0 || (c == 0 && a.val < b.val);
}

void Builder::SortKeys(KeyRef* first, KeyRef* last) {
  if (last - first <= 16) {
    for (KeyRef* i = first + 1; i < last; ++i) {
      KeyRef x = *i;
      KeyRef* j = i;
      while (j > first && KeyLess(x, j[-1])) {
        *j = j[-1];
        --j;
      }
      *j = x;
    }
  } else {
    std::sort(first, last, KeyLess);
  }
}

}  // namespace internal

namespace {

using internal::Builder;
using internal::ParserLease;
using internal::ParserSlot;

error NumberRangeError(std::string_view digits) {
  return NewError("json: cannot unmarshal number " + std::string(digits) + " into Go value of type float64");
}

// The fast path: false when simdjson rejects the text or it is not an
// object or array (Go's scanner then decides).
bool FastParse(std::string_view text, ParserSlot& slot, Value& out) {
  internal::ondemand::document doc;
  if (!slot.Start(text, doc)) return false;
  internal::ondemand::json_type type;
  if (doc.type().get(type) ||
      (type != internal::ondemand::json_type::object && type != internal::ondemand::json_type::array)) {
    return false;
  }
  internal::ondemand::value root;
  if (doc.get_value().get(root)) return false;
  Builder b(slot.scratch, slot.parser);
  return b.Build(root, out, 0) && internal::AtEnd(doc);
}

// The Go-compatible parser for texts that passed Go's scanner.
class SlowParser {
 public:
  explicit SlowParser(std::string_view text) : s_(text.data()), n_(text.size()) {}

  Value Parse() {
    SkipSpace();
    Value v = ParseValue();
    return v;
  }

  const error& err() const { return err_; }

 private:
  void SkipSpace() {
    while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Value ParseValue() {
    char c = s_[pos_];
    switch (c) {
      case '{': {
        ++pos_;
        auto map = MakeSharedNode<lang::Map>();
        SkipSpace();
        if (s_[pos_] == '}') {
          ++pos_;
          return Value::MapOf(std::move(map));
        }
        for (;;) {
          SkipSpace();
          std::string key = ParseString();
          SkipSpace();
          ++pos_;  // ':'
          SkipSpace();
          Value v = ParseValue();
          (*map)[std::move(key)] = std::move(v);
          SkipSpace();
          if (s_[pos_++] == '}') break;  // else ','
        }
        return Value::MapOf(std::move(map));
      }
      case '[': {
        ++pos_;
        auto list = MakeSharedNode<lang::List>();
        SkipSpace();
        if (s_[pos_] == ']') {
          ++pos_;
          return Value::ListOf(std::move(list));
        }
        for (;;) {
          SkipSpace();
          list->push_back(ParseValue());
          SkipSpace();
          if (s_[pos_++] == ']') break;
        }
        return Value::ListOf(std::move(list));
      }
      case '"': return Value(ParseString());
      case 't': pos_ += 4; return Value(true);
      case 'f': pos_ += 5; return Value(false);
      case 'n': pos_ += 4; return Value();
      default: {
        size_t start = pos_;
        while (pos_ < n_) {
          char d = s_[pos_];
          if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') ++pos_;
          else break;
        }
        std::string_view digits(s_ + start, pos_ - start);
        Value v = Value::Number(digits);
        if (std::isinf(v.AsFloat())) {
          if (!err_) err_ = NumberRangeError(digits);
          return Value();
        }
        return v;
      }
    }
  }

  int Hex4(size_t at) const {
    if (at + 6 > n_ || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      char c = s_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  std::string ParseString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'b': out.push_back('\b'); pos_ += 2; continue;
          case 'f': out.push_back('\f'); pos_ += 2; continue;
          case 'n': out.push_back('\n'); pos_ += 2; continue;
          case 'r': out.push_back('\r'); pos_ += 2; continue;
          case 't': out.push_back('\t'); pos_ += 2; continue;
          case 'u': {
            uint32_t r = static_cast<uint32_t>(Hex4(pos_));
            pos_ += 6;
            if (r >= 0xD800 && r < 0xE000) {
              int r2 = Hex4(pos_);
              if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                pos_ += 6;
                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
              } else {
                r = 0xFFFD;
              }
            }
            lang::AppendRune(out, r);
            continue;
          }
          default: out.push_back(e); pos_ += 2; continue;  // \" \\ \/
        }
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t len = lang::ValidRuneWidth(std::string_view(s_ + pos_, n_ - pos_));
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++pos_;
      } else {
        out.append(s_ + pos_, len);
        pos_ += len;
      }
    }
  }

  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  error err_;
};

Result<Value> SlowParse(std::string_view text) {
  if (error e = internal::SyntaxCheck(text)) return Fail(e);
  SlowParser p(text);
  Value v = p.Parse();
  if (p.err()) return Fail(p.err());
  return v;
}

}  // namespace

Result<Value> internal::ParseGoCompatible(std::string_view text) { return SlowParse(text); }

bool internal::ValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

internal::ParserCacheUse internal::ParserCacheInUse() {
  ParserCacheUse u = internal::Pool().Use();
  const ParserSlot& slot = internal::ThreadSlot();
  u.thread_bytes = std::max(slot.parser.capacity(), slot.buf_cap);
  u.thread_scratch_values = std::max(slot.scratch.vals.capacity(), slot.scratch.keys.capacity());
  return u;
}

error Validate(std::string_view text) {
  if (text.empty() || internal::HasBom(text)) return internal::SyntaxCheck(text);
  bool ok = false;
  {
    ParserLease lease(text.size());
    internal::ParserSlot& slot = lease.slot();
    internal::ondemand::document doc;
    internal::ondemand::json_type type;
    internal::ondemand::value root;
    ok = slot.Start(text, doc) && !doc.type().get(type) &&
         (type == internal::ondemand::json_type::object || type == internal::ondemand::json_type::array) &&
         !doc.get_value().get(root) && internal::Builder(slot.scratch, slot.parser).Skip(root, 0) &&
         internal::AtEnd(doc);
  }
  // What the fast walk does not accept, Go's scanner decides, as for Parse.
  return ok ? nullptr : internal::SyntaxCheck(text);
}

Result<Value> Parse(std::string_view text) {
  if (text.empty() || internal::HasBom(text)) return SlowParse(text);
  NodeRegion region(text.size());
  Value v;
  bool ok;
  {
    ParserLease lease(text.size());
    ok = FastParse(text, lease.slot(), v);
  }
  if (!ok) return SlowParse(text);
  return v;
}

}  // namespace framework::core::lang::json
