// The JSON writer: Values and typed objects (records, containers, scalars).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/core/lang/base64.h"
#include "framework/core/lang/calendar_internal.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/json_internal.h"

namespace framework::core::lang::json {

namespace internal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; 1: ASCII that needs an escape; 2: first byte of a
// multi-byte sequence (checked); 3: never valid in UTF-8.
struct ByteClasses {
  uint8_t c[256];
  constexpr ByteClasses() : c() {
    for (int i = 0; i < 256; ++i) {
      if (i < 0x20 || i == '"' || i == '\\' || i == '<' || i == '>' || i == '&') c[i] = 1;
      else if (i < 0x80) c[i] = 0;
      else if (i >= 0xC2 && i <= 0xF4) c[i] = 2;
      else c[i] = 3;
    }
  }
};
constexpr ByteClasses kClass;

// Length of the valid UTF-8 sequence at s[0] (lead byte >= 0xC2), 0 if invalid.
inline size_t ValidSequence(const unsigned char* s, size_t n) {
  unsigned char b0 = s[0];
  if (b0 < 0xE0) return n >= 2 && (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
  if (b0 == 0xF0 && s[1] < 0x90) return 0;   // overlong
  if (b0 == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
  return 4;
}

// One bit (the top one) per byte of the word `x` that SafeRun stops at;
// exact for the lowest such byte (a borrow can flag bytes above it).
template <bool kValid, class Word>
inline Word StopBytes(Word x) {
  constexpr Word k01 = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word k80 = static_cast<Word>(0x8080808080808080ULL);
  auto zero = [](Word v) -> Word { return (v - k01) & ~v & k80; };
  Word m = ((x - k01 * 0x20) & ~x & k80)  // below 0x20
               | zero(x ^ (k01 * '"')) | zero(x ^ (k01 * '\\')) | zero(x ^ (k01 * '<')) | zero(x ^ (k01 * '>')) |
               zero(x ^ (k01 * '&'));
  if constexpr (kValid) {
    m |= zero(x ^ (k01 * 0xE2));
  } else {
    m |= x & k80;
  }
  return m;
}

// SafeRun of the bytes [from, n) of s, n >= sizeof(Word), a word at a time;
// the last word may overlap bytes already checked, which hold no stop byte.
template <bool kValid, class Word>
inline size_t SafeWords(const unsigned char* s, size_t from, size_t n) {
  for (size_t i = from; i < n; i += sizeof(Word)) {
    const size_t at = std::min(i, n - sizeof(Word));
    Word x;
    std::memcpy(&x, s + at, sizeof(Word));
    if (Word m = StopBytes<kValid>(x)) return at + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  return n;
}

// Number of leading bytes of s (at most n) that are copied as they are:
// plain ASCII needing no escape. When the whole text is known to be valid
// UTF-8 (kValid), bytes of multi-byte sequences pass too, except 0xE2, which
// may start U+2028 or U+2029.
template <bool kValid>
inline size_t SafeRun(const unsigned char* s, size_t n) {
  size_t i = 0;
  if (n < 16) {
    if (n >= 8) return SafeWords<kValid, uint64_t>(s, 0, n);
    while (i < n && (kClass.c[s[i]] == 0 || (kValid && s[i] >= 0x80 && s[i] != 0xE2))) ++i;
    return i;
  }
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i m;
    if constexpr (kValid) {
      m = _mm_cmpeq_epi8(_mm_max_epu8(x, control), control);  // x <= 0x1F, unsigned
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, e2));
    } else {
      m = _mm_cmplt_epi8(x, space);  // signed: bytes >= 0x80 are negative, so caught too
    }
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  return SafeWords<kValid, uint64_t>(s, i, n);  // the rest, fewer than 16 bytes
}

// The n bytes at s to d, sizeof(Word) <= n <= 2 * sizeof(Word): two words
// that may overlap.
template <class Word>
inline void CopyTwoWords(char* d, const unsigned char* s, size_t n) {
  Word a, b;
  std::memcpy(&a, s, sizeof(Word));
  std::memcpy(&b, s + n - sizeof(Word), sizeof(Word));
  std::memcpy(d, &a, sizeof(Word));
  std::memcpy(d + n - sizeof(Word), &b, sizeof(Word));
}

// memcpy, with the short copies of keys and small values done inline
// instead of a call.
inline void CopyBytes(char* d, const unsigned char* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    CopyTwoWords<uint64_t>(d, s, n);
  } else if (n >= 4) {
    CopyTwoWords<uint32_t>(d, s, n);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(s[i]);
  }
}

// Strings at least this long are checked for valid UTF-8 in one pass first,
// so that their multi-byte sequences need no check of their own.
constexpr size_t kValidateFirst = 32;

}  // namespace

// A growable output over a std::string: the string is kept resized to its
// capacity while writing and cut to the written length by Finish().
class Buf {
 public:
  explicit Buf(std::string& s) : s_(s), len_(s.size()) {
    if (s_.size() < s_.capacity()) Extend(s_.capacity());
    d_ = s_.data();
    cap_ = s_.size();
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { Finish(); }

  void Finish() {
    if (s_.size() != len_) s_.resize(len_);
    cap_ = len_;
  }
  size_t size() const { return len_; }
  void Truncate(size_t n) { len_ = n; }

  // At least n writable bytes at the end; returns where they start.
  [[gnu::always_inline]] char* Reserve(size_t n) {
    if (len_ + n > cap_) [[unlikely]] Grow(n);
    return d_ + len_;
  }
  char* end() const { return d_ + cap_; }
  void SetEnd(char* p) { len_ = static_cast<size_t>(p - d_); }
  [[gnu::always_inline]] void Put(char c) {
    Reserve(1)[0] = c;
    ++len_;
  }
  [[gnu::always_inline]] void Put(const char* p, size_t n) {
    std::memcpy(Reserve(n), p, n);
    len_ += n;
  }
  void Put(std::string_view v) { Put(v.data(), v.size()); }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    size_t want = std::max(cap_ * 2, len_ + n + 256);
    Extend(want);
    Extend(s_.capacity());
    d_ = s_.data();
    cap_ = s_.size();
  }

  // Lengthens the string to n without filling the new bytes: a kept buffer
  // of several MiB would otherwise be zeroed for every small document.
  void Extend(size_t n) {
    s_.resize_and_overwrite(n, [](char*, size_t m) { return m; });
  }

  std::string& s_;
  char* d_;
  size_t len_;
  size_t cap_;
};

// Writes s as a JSON string with the system's escapes.
void EscapeString(Buf& b, std::string_view str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  char* d = b.Reserve(n + 2 + 32);
  char* end = b.end();
  *d++ = '"';
  size_t i = 0;
  size_t start = 0;  // first input byte not yet copied
  auto flush = [&] {
    size_t len = i - start;
    CopyBytes(d, s + start, len);
    d += len;
  };
  auto room = [&](size_t piece) {
    // Room for the piece and every byte still to come (copied as is).
    if (static_cast<size_t>(end - d) < piece + (n - i) + 2) {
      b.SetEnd(d);
      d = b.Reserve(piece + (n - i) + 64);
      end = b.end();
    }
  };
  const bool valid = n >= kValidateFirst && ValidUTF8(str);
  while (i < n) {
    i += valid ? SafeRun<true>(s + i, n - i) : SafeRun<false>(s + i, n - i);
    if (i >= n) break;
    unsigned char c = s[i];
    uint8_t cls = kClass.c[c];
    if (cls == 2) {
      size_t len = ValidSequence(s + i, n - i);
      if (len != 0 && !(len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8)) {
        i += len;  // valid UTF-8 is copied as is
        continue;
      }
      flush();
      room(6);
      if (len == 0) {
        std::memcpy(d, "\\ufffd", 6);
        i += 1;
      } else {
        std::memcpy(d, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      }
      d += 6;
      start = i;
      continue;
    }
    flush();
    room(6);
    if (cls == 3) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
    } else {
      *d++ = '\\';
      switch (c) {
        case '"': *d++ = '"'; break;
        case '\\': *d++ = '\\'; break;
        case '\b': *d++ = 'b'; break;
        case '\f': *d++ = 'f'; break;
        case '\n': *d++ = 'n'; break;
        case '\r': *d++ = 'r'; break;
        case '\t': *d++ = 't'; break;
        default:
          *d++ = 'u';
          *d++ = '0';
          *d++ = '0';
          *d++ = kHex[c >> 4];
          *d++ = kHex[c & 0xF];
      }
    }
    ++i;
    start = i;
  }
  flush();
  *d++ = '"';
  b.SetEnd(d);
}

void AppendString(std::string& out, std::string_view str) {
  Buf b(out);
  EscapeString(b, str);
}

// Go's float encoding into buf (at least 64 bytes); 0 for NaN / Inf.
size_t FormatFloat(char* buf, double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) return 0;
  double a = std::fabs(f);
  bool exp_form = false;
  if (a != 0) {
    if (bits == 64) {
      exp_form = a < 1e-6 || a >= 1e21;
    } else {
      float af = static_cast<float>(a);
      exp_form = af < 1e-6f || af >= 1e21f;
    }
  }
  std::to_chars_result r;
  auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + 64, static_cast<float>(f), fmt);
  } else {
    r = std::to_chars(buf, buf + 64, f, fmt);
  }
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp_form) {
    // Go cleans e-09 up to e-9.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
  }
  return n;
}

bool AppendFloat(std::string& out, double f, int bits) {
  char buf[64];
  size_t n = FormatFloat(buf, f, bits);
  if (n == 0) return false;
  out.append(buf, n);
  return true;
}

namespace {
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

bool AppendTime(std::string& out, int64_t unix_nanos, int32_t offset_seconds) {
  int64_t secs = lang::internal::FloorDiv(unix_nanos, 1000000000);
  const int64_t nanos = unix_nanos - secs * 1000000000;
  secs += offset_seconds;
  const int64_t days = lang::internal::FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  lang::internal::CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return false;
  out.push_back('"');
  Put2(out, static_cast<unsigned>(y / 100));
  Put2(out, static_cast<unsigned>(y % 100));
  out.push_back('-');
  Put2(out, m);
  out.push_back('-');
  Put2(out, d);
  out.push_back('T');
  Put2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod % 60));
  if (nanos) {
    char frac[10];
    int64_t v = nanos;
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int32_t off = offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Put2(out, static_cast<unsigned>(off / 3600));
    out.push_back(':');
    Put2(out, static_cast<unsigned>(off / 60 % 60));
  }
  out.push_back('"');
  return true;
}


}  // namespace internal

namespace {


constexpr int kStartDetectingCycles = 1000;

error Unsupported(std::string what) { return NewError("json: unsupported value: " + what); }
error UnsupportedType(std::string_view type) { return NewError("json: unsupported type: " + std::string(type)); }

template <class I>
inline void AppendInt(internal::Buf& out, I v) {
  char* d = out.Reserve(24);
  auto r = std::to_chars(d, d + 24, v);
  out.SetEnd(r.ptr);
}

error FloatError(double f, int bits) {
  // strconv.FormatFloat(f, 'g', -1, bits) of a non-finite value.
  (void)bits;
  return Unsupported(std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
}

class Writer {
 public:
  explicit Writer(internal::Buf& out) : out_(out) {}

  error WriteValue(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_.Put("null", 4); return nullptr;
      case Kind::Bool:
        if (v.AsBool()) out_.Put("true", 4);
        else out_.Put("false", 5);
        return nullptr;
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64:
      case Kind::Duration: AppendInt(out_, v.kind() == Kind::Duration ? v.AsDuration().Nanoseconds() : v.AsInt()); return nullptr;
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64: AppendInt(out_, v.AsUint()); return nullptr;
      case Kind::Float32: return PutFloat(v.AsFloat(), 32);
      case Kind::Float64: return PutFloat(v.AsFloat(), 64);
      case Kind::Number: out_.Put(v.NumberText()); return nullptr;
      case Kind::String: internal::EscapeString(out_, v.AsString()); return nullptr;
      case Kind::Bytes:
        return PutBase64(v.AsString());
      case Kind::Time: {
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.AsTime().time_since_epoch()).count();
        return PutTime(ns, v.TimeOffset());
      }
      case Kind::List: return WriteList(v);
      case Kind::Map:
      case Kind::MapStr: return WriteMap(v);
      case Kind::Record: return WriteRecord(v.record_object(), *v.record_info());
      case Kind::Native: return UnsupportedType(v.native_type()->go_type);
    }
    return nullptr;
  }

  error WriteTyped(const void* object, const TypeInfo& t) {
    switch (t.repr) {
      case Repr::Custom:
        if (t.write_json) {
          std::string tmp;
          t.write_json(tmp, object);
          out_.Put(tmp);
          return nullptr;
        }
        if (t.to_value) return WriteValue(t.to_value(object));
        return UnsupportedType(t.go_type);
      case Repr::Bool:
        if (*static_cast<const bool*>(object)) out_.Put("true", 4);
        else out_.Put("false", 5);
        return nullptr;
      case Repr::Int8: AppendInt(out_, int{*static_cast<const int8_t*>(object)}); return nullptr;
      case Repr::Int16: AppendInt(out_, *static_cast<const int16_t*>(object)); return nullptr;
      case Repr::Int32: AppendInt(out_, *static_cast<const int32_t*>(object)); return nullptr;
      case Repr::Int64: AppendInt(out_, *static_cast<const int64_t*>(object)); return nullptr;
      case Repr::Uint8: AppendInt(out_, unsigned{*static_cast<const uint8_t*>(object)}); return nullptr;
      case Repr::Uint16: AppendInt(out_, *static_cast<const uint16_t*>(object)); return nullptr;
      case Repr::Uint32: AppendInt(out_, *static_cast<const uint32_t*>(object)); return nullptr;
      case Repr::Uint64: AppendInt(out_, *static_cast<const uint64_t*>(object)); return nullptr;
      case Repr::Float32: return PutFloat(*static_cast<const float*>(object), 32);
      case Repr::Float64: return PutFloat(*static_cast<const double*>(object), 64);
      case Repr::String: internal::EscapeString(out_, *static_cast<const std::string*>(object)); return nullptr;
      case Repr::Bytes: {
        const auto& b = *static_cast<const std::vector<uint8_t>*>(object);
        return PutBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
      case Repr::Duration: AppendInt(out_, static_cast<const Duration*>(object)->Nanoseconds()); return nullptr;
      case Repr::Time: {
        const Time& tm = *static_cast<const Time*>(object);
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tm.time_since_epoch()).count();
        return PutTime(ns, 0);
      }
      case Repr::Value: return WriteValue(*static_cast<const Value*>(object));
      case Repr::Vector: {
        size_t n = t.size(object);
        out_.Put('[');
        void* o = const_cast<void*>(object);
        for (size_t i = 0; i < n; ++i) {
          if (i) out_.Put(',');
          if (error e = WriteTyped(t.at(o, i), *t.elem)) return e;
        }
        out_.Put(']');
        return nullptr;
      }
      case Repr::Map: {
        struct Ctx {
          Writer* w;
          const TypeInfo* elem;
          bool first;
          error err;
        } ctx{this, t.elem, true, nullptr};
        out_.Put('{');
        t.for_each(
            object,
            [](void* c, const std::string& key, const void* elem) {
              auto* x = static_cast<Ctx*>(c);
              if (x->err) return;
              if (!x->first) x->w->out_.Put(',');
              x->first = false;
              internal::EscapeString(x->w->out_, key);
              x->w->out_.Put(':');
              x->err = x->w->WriteTyped(elem, *x->elem);
            },
            &ctx);
        if (ctx.err) return ctx.err;
        out_.Put('}');
        return nullptr;
      }
      case Repr::Optional:
      case Repr::SharedPtr:
        if (!t.present(object)) {
          out_.Put("null", 4);
          return nullptr;
        }
        return WriteTyped(t.ensure(const_cast<void*>(object)), *t.elem);
      case Repr::Record: return WriteRecord(const_cast<void*>(object), *t.record);
    }
    return nullptr;
  }

  error WriteRecord(void* object, const RecordInfo& info) {
    const internal::JsonPlan& plan = internal::PlanOf(info);
    out_.Put('{');
    bool first = true;
    for (const internal::JsonField& f : plan.fields) {
      void* addr = f.path.empty() ? f.field->address(object) : f.Address(object, false);
      if (!addr) continue;
      const TypeInfo& t = *f.type;
      if (f.omitempty && t.is_empty && t.is_empty(addr)) continue;
      if (!first) out_.Put(',');
      first = false;
      out_.Put(f.key);
      if (f.quoted) {
        if (error e = WriteQuoted(addr, t)) return e;
      } else if (error e = WriteTyped(addr, t)) {
        return e;
      }
    }
    out_.Put('}');
    return nullptr;
  }

 private:
  error PutFloat(double f, int bits) {
    char* d = out_.Reserve(64);
    size_t n = internal::FormatFloat(d, f, bits);
    if (n == 0) return FloatError(f, bits);
    out_.SetEnd(d + n);
    return nullptr;
  }

  error PutTime(int64_t ns, int32_t offset) {
    std::string tmp;
    if (!internal::AppendTime(tmp, ns, offset))
      return NewError(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
    out_.Put(tmp);
    return nullptr;
  }

  error PutBase64(std::string_view bytes) {
    std::string tmp;
    tmp.push_back('"');
    AppendBase64(tmp, bytes);
    tmp.push_back('"');
    out_.Put(tmp);
    return nullptr;
  }

  // The `string` option: the member's JSON inside a JSON string.
  error WriteQuoted(const void* object, const TypeInfo& t) {
    if (t.pointer) {
      if (!t.present(object)) {
        out_.Put("null", 4);
        return nullptr;
      }
      return WriteQuoted(t.ensure(const_cast<void*>(object)), *t.elem);
    }
    std::string inner;
    {
      internal::Buf ib(inner);
      Writer w(ib);
      if (error e = w.WriteTyped(object, t)) return e;
    }
    if (t.repr == Repr::String) {
      internal::EscapeString(out_, inner);
    } else {
      out_.Put('"');
      out_.Put(inner);
      out_.Put('"');
    }
    return nullptr;
  }

  bool EnterContainer(const void* storage) {
    if (++depth_ > kStartDetectingCycles) {
      for (const void* p : path_) {
        if (p == storage) return false;
      }
      path_.push_back(storage);
    }
    return true;
  }
  void LeaveContainer() {
    if (depth_-- > kStartDetectingCycles) path_.pop_back();
  }

  error WriteList(const Value& v) {
    const List& l = v.AsList();
    if (!EnterContainer(&l)) return Unsupported("encountered a cycle via " + v.GoType());
    out_.Put('[');
    bool first = true;
    for (const Value& e : l) {
      if (!first) out_.Put(',');
      first = false;
      if (error err = WriteValue(e)) {
        LeaveContainer();
        return err;
      }
    }
    out_.Put(']');
    LeaveContainer();
    return nullptr;
  }

  error WriteMap(const Value& v) {
    const Map& m = v.AsMap();
    if (!EnterContainer(&m)) return Unsupported("encountered a cycle via " + v.GoType());
    out_.Put('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out_.Put(',');
      first = false;
      internal::EscapeString(out_, k);
      out_.Put(':');
      if (error err = WriteValue(e)) {
        LeaveContainer();
        return err;
      }
    }
    out_.Put('}');
    LeaveContainer();
    return nullptr;
  }

  internal::Buf& out_;
  int depth_ = 0;
  std::vector<const void*> path_;
};

// Go's Indent over a compact document (no white space outside strings).
void Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  int depth = 0;
  bool need_indent = false;
  auto newline = [&](int d) {
    dst.push_back('\n');
    dst.append(prefix);
    for (int i = 0; i < d; ++i) dst.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') {
          if (src[j] == '\\') ++j;
          ++j;
        }
        dst.append(src.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        dst.push_back(c);
        break;
      case ',':
        dst.push_back(c);
        newline(depth);
        break;
      case ':':
        dst.push_back(c);
        dst.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        dst.push_back(c);
        break;
      default: dst.push_back(c);
    }
  }
}

}  // namespace

namespace {
// Without room in the caller's string, a document is written into a
// per-thread buffer and copied once, so that small documents do not grow the
// caller's string step by step. The buffer keeps at most kWriteBufferKeep
// bytes between calls (keeping MiBs for large documents saved nothing
// measurable, and cost that much memory on every thread). A write nested in
// another (a type's own write_json calling Write or Encode) finds the buffer
// busy and uses a string of its own.
constexpr size_t kDirectRoom = 64 << 10;

struct Scratch {
  std::string buf;
  bool busy = false;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

template <class Fn>
error WithScratch(std::string& out, Fn&& fn) {
  if (out.capacity() - out.size() >= kDirectRoom) {
    size_t start = out.size();
    error e = fn(out);
    if (e) out.resize(start);
    return e;
  }
  Scratch& scratch = ThreadScratch();
  if (scratch.busy) {
    std::string own;
    error e = fn(own);
    if (!e) out.append(own);
    return e;
  }
  struct Release {
    Scratch& s;
    ~Release() {
      s.busy = false;
      if (s.buf.capacity() > internal::kWriteBufferKeep) std::string().swap(s.buf);
    }
  } release{scratch};
  scratch.busy = true;
  scratch.buf.clear();
  error e = fn(scratch.buf);
  if (!e) out.append(scratch.buf);
  return e;
}
}  // namespace

size_t internal::WriteBufferKept() { return ThreadScratch().buf.capacity(); }

error Write(std::string& out, const Value& v) {
  return WithScratch(out, [&](std::string& dst) {
    internal::Buf b(dst);
    return Writer(b).WriteValue(v);
  });
}

error WriteIndent(std::string& out, const Value& v, std::string_view prefix, std::string_view indent) {
  std::string compact;
  if (error e = Write(compact, v)) return e;
  out.reserve(out.size() + compact.size() * 2);
  Indent(out, compact, prefix, indent);
  return nullptr;
}

error WriteTyped(std::string& out, const void* object, const TypeInfo& type) {
  return WithScratch(out, [&](std::string& dst) {
    internal::Buf b(dst);
    return Writer(b).WriteTyped(object, type);
  });
}

}  // namespace framework::core::lang::json
