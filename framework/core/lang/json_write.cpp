// The JSON writer: Values and typed objects (records, containers, scalars).
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Number of leading bytes of s (at most n) that are plain ASCII needing no escape.
inline size_t SafeRun(const unsigned char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes >= 0x80 are negative, so this catches them too.
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kClass.c[s[i]] == 0) ++i;
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  size_t pos = out.size();
  // Room for the text, its quotes and a few escapes; grown on demand below.
  out.resize(pos + n + 2 + 16);
  char* d = out.data();
  size_t cap = out.size();
  auto ensure = [&](size_t more) {
    if (pos + more > cap) {
      out.resize(std::max(cap * 2, pos + more + 16));
      d = out.data();
      cap = out.size();
    }
  };
  d[pos++] = '"';
  size_t i = 0;
  while (i < n) {
    size_t run = SafeRun(s + i, n - i);
    if (run) {
      ensure(run + 1);
      std::memcpy(d + pos, s + i, run);
      pos += run;
      i += run;
      if (i >= n) break;
    }
    unsigned char c = s[i];
    switch (kClass.c[c]) {
      case 0:
        ensure(1);
        d[pos++] = static_cast<char>(c);
        ++i;
        break;
      case 1: {
        ensure(6);
        d[pos++] = '\\';
        switch (c) {
          case '"': d[pos++] = '"'; break;
          case '\\': d[pos++] = '\\'; break;
          case '\b': d[pos++] = 'b'; break;
          case '\f': d[pos++] = 'f'; break;
          case '\n': d[pos++] = 'n'; break;
          case '\r': d[pos++] = 'r'; break;
          case '\t': d[pos++] = 't'; break;
          default:
            d[pos++] = 'u';
            d[pos++] = '0';
            d[pos++] = '0';
            d[pos++] = kHex[c >> 4];
            d[pos++] = kHex[c & 0xF];
        }
        ++i;
        break;
      }
      case 2: {
        size_t len = ValidSequence(s + i, n - i);
        if (len == 0) {
          ensure(6);
          std::memcpy(d + pos, "\\ufffd", 6);
          pos += 6;
          ++i;
        } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
          ensure(6);
          std::memcpy(d + pos, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          pos += 6;
          i += 3;
        } else {
          ensure(len);
          std::memcpy(d + pos, s + i, len);
          pos += len;
          i += len;
        }
        break;
      }
      default:
        ensure(6);
        std::memcpy(d + pos, "\\ufffd", 6);
        pos += 6;
        ++i;
    }
  }
  ensure(1);
  d[pos++] = '"';
  out.resize(pos);
}

bool AppendFloat(std::string& out, double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) return false;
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
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(f), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), f, fmt);
  }
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp_form) {
    // Go cleans e-09 up to e-9.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
  }
  out.append(buf, n);
  return true;
}

namespace {
// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

bool AppendTime(std::string& out, int64_t unix_nanos, int32_t offset_seconds) {
  int64_t local = unix_nanos;
  int64_t secs = local / 1000000000;
  int64_t nanos = local % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  secs += offset_seconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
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

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = out.size();
  out.resize(pos + (n + 2) / 3 * 4);
  char* d = out.data() + pos;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = kTable[(v >> 6) & 63];
    *d++ = kTable[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = kTable[(v >> 6) & 63];
    *d++ = '=';
  }
}

}  // namespace internal

namespace {

using internal::AppendString;

constexpr int kStartDetectingCycles = 1000;

error Unsupported(std::string what) { return NewError("json: unsupported value: " + what); }
error UnsupportedType(std::string_view type) { return NewError("json: unsupported type: " + std::string(type)); }

template <class I>
inline void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

error FloatError(double f, int bits) {
  // strconv.FormatFloat(f, 'g', -1, bits) of a non-finite value.
  (void)bits;
  return Unsupported(std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  error WriteValue(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_.append("null", 4); return nullptr;
      case Kind::Bool:
        if (v.AsBool()) out_.append("true", 4);
        else out_.append("false", 5);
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
      case Kind::Float32:
        if (!internal::AppendFloat(out_, v.AsFloat(), 32)) return FloatError(v.AsFloat(), 32);
        return nullptr;
      case Kind::Float64:
        if (!internal::AppendFloat(out_, v.AsFloat(), 64)) return FloatError(v.AsFloat(), 64);
        return nullptr;
      case Kind::Number: out_.append(v.NumberText()); return nullptr;
      case Kind::String: AppendString(out_, v.AsString()); return nullptr;
      case Kind::Bytes:
        out_.push_back('"');
        internal::AppendBase64(out_, v.AsString());
        out_.push_back('"');
        return nullptr;
      case Kind::Time: {
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.AsTime().time_since_epoch()).count();
        if (!internal::AppendTime(out_, ns, v.TimeOffset()))
          return NewError("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
        return nullptr;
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
          t.write_json(out_, object);
          return nullptr;
        }
        if (t.to_value) return WriteValue(t.to_value(object));
        return UnsupportedType(t.go_type);
      case Repr::Bool:
        if (*static_cast<const bool*>(object)) out_.append("true", 4);
        else out_.append("false", 5);
        return nullptr;
      case Repr::Int8: AppendInt(out_, int{*static_cast<const int8_t*>(object)}); return nullptr;
      case Repr::Int16: AppendInt(out_, *static_cast<const int16_t*>(object)); return nullptr;
      case Repr::Int32: AppendInt(out_, *static_cast<const int32_t*>(object)); return nullptr;
      case Repr::Int64: AppendInt(out_, *static_cast<const int64_t*>(object)); return nullptr;
      case Repr::Uint8: AppendInt(out_, unsigned{*static_cast<const uint8_t*>(object)}); return nullptr;
      case Repr::Uint16: AppendInt(out_, *static_cast<const uint16_t*>(object)); return nullptr;
      case Repr::Uint32: AppendInt(out_, *static_cast<const uint32_t*>(object)); return nullptr;
      case Repr::Uint64: AppendInt(out_, *static_cast<const uint64_t*>(object)); return nullptr;
      case Repr::Float32: {
        float f = *static_cast<const float*>(object);
        if (!internal::AppendFloat(out_, f, 32)) return FloatError(f, 32);
        return nullptr;
      }
      case Repr::Float64: {
        double f = *static_cast<const double*>(object);
        if (!internal::AppendFloat(out_, f, 64)) return FloatError(f, 64);
        return nullptr;
      }
      case Repr::String: AppendString(out_, *static_cast<const std::string*>(object)); return nullptr;
      case Repr::Bytes: {
        const auto& b = *static_cast<const std::vector<uint8_t>*>(object);
        out_.push_back('"');
        internal::AppendBase64(out_, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out_.push_back('"');
        return nullptr;
      }
      case Repr::Duration: AppendInt(out_, static_cast<const Duration*>(object)->Nanoseconds()); return nullptr;
      case Repr::Time: {
        const Time& tm = *static_cast<const Time*>(object);
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tm.time_since_epoch()).count();
        if (!internal::AppendTime(out_, ns, 0))
          return NewError("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
        return nullptr;
      }
      case Repr::Value: return WriteValue(*static_cast<const Value*>(object));
      case Repr::Vector: {
        size_t n = t.size(object);
        out_.push_back('[');
        void* o = const_cast<void*>(object);
        for (size_t i = 0; i < n; ++i) {
          if (i) out_.push_back(',');
          if (error e = WriteTyped(t.at(o, i), *t.elem)) return e;
        }
        out_.push_back(']');
        return nullptr;
      }
      case Repr::Map: {
        struct Ctx {
          Writer* w;
          const TypeInfo* elem;
          bool first;
          error err;
        } ctx{this, t.elem, true, nullptr};
        out_.push_back('{');
        t.for_each(
            object,
            [](void* c, const std::string& key, const void* elem) {
              auto* x = static_cast<Ctx*>(c);
              if (x->err) return;
              if (!x->first) x->w->out_.push_back(',');
              x->first = false;
              AppendString(x->w->out_, key);
              x->w->out_.push_back(':');
              x->err = x->w->WriteTyped(elem, *x->elem);
            },
            &ctx);
        if (ctx.err) return ctx.err;
        out_.push_back('}');
        return nullptr;
      }
      case Repr::Optional:
      case Repr::SharedPtr:
        if (!t.present(object)) {
          out_.append("null", 4);
          return nullptr;
        }
        return WriteTyped(t.ensure(const_cast<void*>(object)), *t.elem);
      case Repr::Record: return WriteRecord(const_cast<void*>(object), *t.record);
    }
    return nullptr;
  }

  error WriteRecord(void* object, const RecordInfo& info) {
    const internal::JsonPlan& plan = internal::PlanOf(info);
    out_.push_back('{');
    bool first = true;
    for (const internal::JsonField& f : plan.fields) {
      void* addr = f.path.empty() ? f.field->address(object) : f.Address(object, false);
      if (!addr) continue;
      const TypeInfo& t = *f.type;
      if (f.omitempty && t.is_empty && t.is_empty(addr)) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_.append(f.key);
      if (f.quoted) {
        if (error e = WriteQuoted(addr, t)) return e;
      } else if (error e = WriteTyped(addr, t)) {
        return e;
      }
    }
    out_.push_back('}');
    return nullptr;
  }

 private:
  // The `string` option: the member's JSON inside a JSON string.
  error WriteQuoted(const void* object, const TypeInfo& t) {
    if (t.pointer) {
      if (!t.present(object)) {
        out_.append("null", 4);
        return nullptr;
      }
      return WriteQuoted(t.ensure(const_cast<void*>(object)), *t.elem);
    }
    std::string inner;
    Writer w(inner);
    if (error e = w.WriteTyped(object, t)) return e;
    if (t.repr == Repr::String) {
      AppendString(out_, inner);
    } else {
      out_.push_back('"');
      out_.append(inner);
      out_.push_back('"');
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
    out_.push_back('[');
    bool first = true;
    for (const Value& e : l) {
      if (!first) out_.push_back(',');
      first = false;
      if (error err = WriteValue(e)) {
        LeaveContainer();
        return err;
      }
    }
    out_.push_back(']');
    LeaveContainer();
    return nullptr;
  }

  error WriteMap(const Value& v) {
    const Map& m = v.AsMap();
    if (!EnterContainer(&m)) return Unsupported("encountered a cycle via " + v.GoType());
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out_.push_back(',');
      first = false;
      AppendString(out_, k);
      out_.push_back(':');
      if (error err = WriteValue(e)) {
        LeaveContainer();
        return err;
      }
    }
    out_.push_back('}');
    LeaveContainer();
    return nullptr;
  }

  std::string& out_;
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

error Write(std::string& out, const Value& v) {
  size_t start = out.size();
  Writer w(out);
  error e = w.WriteValue(v);
  if (e) out.resize(start);
  return e;
}

error WriteIndent(std::string& out, const Value& v, std::string_view prefix, std::string_view indent) {
  std::string compact;
  if (error e = Write(compact, v)) return e;
  out.reserve(out.size() + compact.size() * 2);
  Indent(out, compact, prefix, indent);
  return nullptr;
}

error WriteTyped(std::string& out, const void* object, const TypeInfo& type) {
  size_t start = out.size();
  Writer w(out);
  error e = w.WriteTyped(object, type);
  if (e) out.resize(start);
  return e;
}

}  // namespace framework::core::lang::json
