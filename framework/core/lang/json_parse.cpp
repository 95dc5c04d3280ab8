// JSON text -> Value. The fast path parses with simdjson's DOM; its tape
// keeps no number texts, so the digits of fractional numbers (and of zeros,
// which may be "-0") are read back from the text by a cursor that walks the
// number tokens in document order. Whenever simdjson rejects a text (invalid
// UTF-8, a lone surrogate escape, an integer beyond 64 bits, nesting beyond
// its limit, or a real syntax error) Go's scanner decides: a syntax error
// gets Go's exact text, a valid text is built by the Go-compatible parser
// below (invalid UTF-8 and bad surrogates become U+FFFD).
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/core/lang/json.h"
#include "framework/core/lang/json_internal.h"
#include "framework/core/lang/utf8.h"

namespace framework::core::lang::json {

namespace {

// Documents up to this size reuse a per-thread parser and buffer.
constexpr size_t kKeepCapacity = 4 << 20;

struct ParserCache {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
};

ParserCache& ThreadCache() {
  thread_local ParserCache cache;
  return cache;
}

error NumberRangeError(std::string_view digits) {
  return NewError("json: cannot unmarshal number " + std::string(digits) + " into Go value of type float64");
}

// Finds number tokens in the text in document order.
class NumberCursor {
 public:
  explicit NumberCursor(std::string_view text) : s_(text.data()), n_(text.size()) {}

  // Skips one number token without needing its text.
  void Skip() { ++pending_; }

  std::string_view Next() {
    while (pending_ > 0) {
      Token();
      --pending_;
    }
    return Token();
  }

 private:
  std::string_view Token() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c == '"') {
        SkipString();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t start = pos_;
        while (pos_ < n_) {
          char d = s_[pos_];
          if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
            ++pos_;
          } else {
            break;
          }
        }
        return std::string_view(s_ + start, pos_ - start);
      } else {
        ++pos_;
      }
    }
    return {};
  }

  void SkipString() {
    ++pos_;
    for (;;) {
      const void* q = std::memchr(s_ + pos_, '"', n_ - pos_);
      if (!q) {
        pos_ = n_;
        return;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_);
      size_t bs = 0;
      while (at - bs > pos_ && s_[at - bs - 1] == '\\') ++bs;
      pos_ = at + 1;
      if (bs % 2 == 0) return;
    }
  }

  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  size_t pending_ = 0;
};

// Scratch stacks of the builder, kept per thread between parses.
struct BuildScratch {
  struct KeyRef {
    std::string_view key;
    uint32_t val;  // index into vals; also the order of appearance
  };
  std::vector<KeyRef> keys;
  std::vector<Value> vals;
};

class DomBuilder {
 public:
  DomBuilder(std::string_view text, BuildScratch& scratch)
      : cursor_(text), keys_(scratch.keys), vals_(scratch.vals) {}

  Value Build(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::OBJECT: {
        simdjson::dom::object obj = e.get_object().value_unsafe();
        // Members are gathered, sorted by key (stable, so the last of
        // duplicate keys comes last) and appended to the map in order, which
        // costs one key comparison per insertion.
        const size_t base = keys_.size();
        const size_t val_base = vals_.size();
        for (simdjson::dom::key_value_pair kv : obj) {
          keys_.push_back(KeyRef{kv.key, static_cast<uint32_t>(vals_.size())});
          vals_.push_back(Build(kv.value));
        }
        auto map = std::make_shared<lang::Map>();
        lang::Map& m = *map;
        KeyRef* first = keys_.data() + base;
        KeyRef* last = keys_.data() + keys_.size();
        SortKeys(first, last);
        for (KeyRef* k = first; k != last; ++k) {
          if (k + 1 != last && k[1].key == k->key) continue;  // a later duplicate wins
          m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(k->key),
                         std::forward_as_tuple(std::move(vals_[k->val])));
        }
        keys_.resize(base);
        vals_.resize(val_base);
        return Value::MapOf(std::move(map));
      }
      case element_type::ARRAY: {
        simdjson::dom::array arr = e.get_array().value_unsafe();
        auto list = std::make_shared<lang::List>();
        list->reserve(arr.size());
        for (simdjson::dom::element x : arr) list->push_back(Build(x));
        return Value::ListOf(std::move(list));
      }
      case element_type::STRING: return Value(e.get_string().value_unsafe());
      case element_type::INT64: {
        int64_t i = e.get_int64().value_unsafe();
        if (i == 0) return ZeroOrText(0.0);
        cursor_.Skip();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), i);
        return Value::Number(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), static_cast<double>(i));
      }
      case element_type::UINT64: {
        uint64_t u = e.get_uint64().value_unsafe();
        cursor_.Skip();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), u);
        return Value::Number(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), static_cast<double>(u));
      }
      case element_type::DOUBLE: return Value::Number(cursor_.Next(), e.get_double().value_unsafe());
      case element_type::BOOL: return Value(e.get_bool().value_unsafe());
      case element_type::NULL_VALUE: return Value();
    }
    return Value();
  }

 private:
  Value ZeroOrText(double f) {
    std::string_view text = cursor_.Next();
    return Value::Number(text, text.size() > 0 && text[0] == '-' ? -f : f);
  }

  using KeyRef = BuildScratch::KeyRef;

  static bool KeyLess(const KeyRef& a, const KeyRef& b) {
    int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.val < b.val);
  }

  static void SortKeys(KeyRef* first, KeyRef* last) {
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

  NumberCursor cursor_;
  // Members and elements of the containers being built, innermost last.
  std::vector<KeyRef>& keys_;
  std::vector<Value>& vals_;
};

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
        auto map = std::make_shared<lang::Map>();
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
        auto list = std::make_shared<lang::List>();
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

bool HasBom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

Result<Value> internal::ParseGoCompatible(std::string_view text) { return SlowParse(text); }

Result<Value> Parse(std::string_view text) {
  if (text.empty() || HasBom(text)) return SlowParse(text);
  ParserCache& cache = ThreadCache();
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  bool big = text.size() > kKeepCapacity;
  std::unique_ptr<char[]> local_buf;
  char* buf;
  if (big) {
    local_buf.reset(new char[need]);
    buf = local_buf.get();
  } else {
    if (cache.buf_cap < need) {
      size_t cap = std::max(need, cache.buf_cap * 2);
      cache.buf.reset(new char[cap]);
      cache.buf_cap = cap;
    }
    buf = cache.buf.get();
  }
  std::memcpy(buf, text.data(), text.size());
  std::memset(buf + text.size(), 0, simdjson::SIMDJSON_PADDING);
  std::unique_ptr<simdjson::dom::parser> local_parser;
  simdjson::dom::parser* parser = &cache.parser;
  if (big) {
    local_parser = std::make_unique<simdjson::dom::parser>();
    parser = local_parser.get();
  }
  simdjson::dom::element root;
  if (parser->parse(buf, text.size(), false).get(root) != simdjson::SUCCESS) return SlowParse(text);
  thread_local BuildScratch scratch;
  DomBuilder b(text, scratch);
  Value v = b.Build(root);
  if (scratch.vals.capacity() > (1u << 16)) {
    scratch.vals = std::vector<Value>();
    scratch.keys = std::vector<BuildScratch::KeyRef>();
  }
  return v;
}

}  // namespace framework::core::lang::json
