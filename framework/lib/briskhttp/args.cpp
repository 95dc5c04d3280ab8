#include "framework/lib/briskhttp/args.h"

#include <cstring>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {

argsKV& argsList::grow() {
  if (len_ == items_.size()) items_.emplace_back();
  return items_[len_++];
}

void argsList::erase(size_t i) {
  if (i >= len_) return;
  std::rotate(items_.begin() + static_cast<ptrdiff_t>(i), items_.begin() + static_cast<ptrdiff_t>(i) + 1,
              items_.begin() + static_cast<ptrdiff_t>(len_));
  --len_;
}

void argsList::resize(size_t n) {
  if (items_.size() < n) items_.resize(n);
  len_ = n;
}

argsKV& allocArg(argsList& list) { return list.grow(); }

void releaseArg(argsList& list) { list.shrink(); }

void appendArg(argsList& list, std::string_view key, std::string_view value, bool noValue) {
  argsKV& kv = allocArg(list);
  kv.key.assign(key);
  if (noValue) {
    kv.value.clear();
  } else {
    kv.value.assign(value);
  }
  kv.noValue = noValue;
}

void setArg(argsList& list, std::string_view key, std::string_view value, bool noValue) {
  for (argsKV& kv : list) {
    if (kv.key == key) {
      if (noValue) {
        kv.value.clear();
      } else {
        kv.value.assign(value);
      }
      kv.noValue = noValue;
      return;
    }
  }
  appendArg(list, key, value, noValue);
}

void delAllArgs(argsList& list, std::string_view key) {
  for (size_t i = 0; i < list.size();) {
    if (list[i].key == key) {
      list.erase(i);
    } else {
      ++i;
    }
  }
}

bool hasArg(const argsList& list, std::string_view key) {
  for (const argsKV& kv : list) {
    if (kv.key == key) return true;
  }
  return false;
}

std::string_view peekArgStr(const argsList& list, std::string_view key) {
  for (const argsKV& kv : list) {
    if (kv.key == key) return kv.value;
  }
  return {};
}

void copyArgs(argsList& dst, const argsList& src) {
  dst.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    argsKV& d = dst[i];
    const argsKV& s = src[i];
    d.key.assign(s.key);
    if (s.noValue) {
      d.value.clear();
    } else {
      d.value.assign(s.value);
    }
    d.noValue = s.noValue;
  }
}

namespace {

// Decodes src into out (room for src.size() bytes); gives the bytes written.
template <bool kPlus>
size_t DecodeTo(char* out, std::string_view src) {
  char* w = out;
  const char* p = src.data();
  const size_t n = src.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '%') {
      if (i + 2 >= n) {
        std::memcpy(w, p + i, n - i);
        w += n - i;
        break;
      }
      const uint8_t x1 = internal::kHex2Int[static_cast<uint8_t>(p[i + 1])];
      const uint8_t x2 = internal::kHex2Int[static_cast<uint8_t>(p[i + 2])];
      if (x1 == 16 || x2 == 16) {
        *w++ = '%';
      } else {
        *w++ = static_cast<char>(x1 << 4 | x2);
        i += 2;
      }
    } else if (kPlus && c == '+') {
      *w++ = ' ';
    } else {
      *w++ = c;
    }
  }
  return static_cast<size_t>(w - out);
}

template <bool kPlus>
std::string& DecodeAppend(std::string& dst, std::string_view src) {
  size_t start = 0;
  for (; start < src.size(); ++start) {
    if (src[start] == '%' || (kPlus && src[start] == '+')) break;
  }
  if (start == src.size()) return dst.append(src);
  // Decoding never lengthens: write through a pointer, then trim.
  const size_t base = dst.size();
  dst.resize_and_overwrite(base + src.size(), [&](char* out, size_t) {
    std::memcpy(out + base, src.data(), start);
    return base + start + DecodeTo<kPlus>(out + base + start, src.substr(start));
  });
  return dst;
}

// Replaces dst by the decoded src.
void DecodeInto(std::string& dst, std::string_view src) {
  dst.resize_and_overwrite(src.size(), [&](char* out, size_t) { return DecodeTo<true>(out, src); });
}

// Writes src in argument escaping at w; gives the new end.
inline char* EscapeArgTo(char* w, std::string_view src) {
  for (const char ch : src) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (internal::kQuotedArgShouldEscape[c] == 0) {
      *w++ = ch;
    } else if (c == ' ') {
      *w++ = '+';
    } else {
      w[0] = '%';
      w[1] = internal::kUpperHex[c >> 4];
      w[2] = internal::kUpperHex[c & 0xF];
      w += 3;
    }
  }
  return w;
}

}  // namespace

std::string& decodeArgAppend(std::string& dst, std::string_view src) { return DecodeAppend<true>(dst, src); }

std::string& decodeArgAppendNoPlus(std::string& dst, std::string_view src) { return DecodeAppend<false>(dst, src); }

bool argsScanner::next(argsKV& kv) {
  if (b.empty()) return false;
  kv.noValue = false;
  size_t eq = std::string_view::npos;
  size_t i = 0;
  for (; i < b.size(); ++i) {
    const char c = b[i];
    if (c == '&') break;
    if (c == '=' && eq == std::string_view::npos) eq = i;
  }
  if (eq == std::string_view::npos) {
    DecodeInto(kv.key, b.substr(0, i));
    kv.value.clear();
    kv.noValue = true;
  } else {
    DecodeInto(kv.key, b.substr(0, eq));
    DecodeInto(kv.value, b.substr(eq + 1, i - eq - 1));
  }
  b = i < b.size() ? b.substr(i + 1) : std::string_view();
  return true;
}

const lang::error& ErrNoArgValue() {
  static const lang::error& err = *new lang::error(lang::NewError("no Args value for the given key"));
  return err;
}

void Args::Parse(std::string_view s) {
  buf_.assign(s);
  ParseBytes(buf_);
}

void Args::ParseBytes(std::string_view b) {
  Reset();
  argsScanner s{b};
  argsKV* kv = &allocArg(args_);
  while (s.next(*kv)) {
    if (!kv->key.empty() || !kv->value.empty()) kv = &allocArg(args_);
  }
  releaseArg(args_);
}

void Args::CopyTo(Args& dst) const {
  if (&dst == this) return;
  copyArgs(dst.args_, args_);
}

std::string& Args::AppendBytes(std::string& dst) const {
  if (args_.empty()) return dst;
  // Room for the worst case (every byte escaped), written through a pointer.
  size_t room = 0;
  for (const argsKV& kv : args_) room += 3 * (kv.key.size() + kv.value.size()) + 2;
  const size_t base = dst.size();
  dst.resize_and_overwrite(base + room, [&](char* out, size_t) {
    char* w = out + base;
    bool first = true;
    for (const argsKV& kv : args_) {
      if (!first) *w++ = '&';
      first = false;
      w = EscapeArgTo(w, kv.key);
      if (!kv.noValue) {
        *w++ = '=';
        w = EscapeArgTo(w, kv.value);
      }
    }
    return static_cast<size_t>(w - out);
  });
  return dst;
}

std::string_view Args::QueryString() {
  buf_.clear();
  AppendBytes(buf_);
  return buf_;
}

std::string Args::String() const {
  std::string out;
  AppendBytes(out);
  return out;
}

IOResult Args::WriteTo(Writer& w) { return w.Write(QueryString()); }

std::vector<std::string_view> Args::PeekMulti(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const argsKV& kv : args_) {
    if (kv.key == key) values.emplace_back(kv.value);
  }
  return values;
}

lang::Result<int64_t> Args::GetUint(std::string_view key) const {
  std::string_view v = Peek(key);
  if (v.empty()) return lang::Fail(ErrNoArgValue());
  return ParseUint(v);
}

int64_t Args::GetUintOrZero(std::string_view key) const {
  auto n = GetUint(key);
  return n ? *n : 0;
}

void Args::SetUint(std::string_view key, int64_t n) {
  // The digits go through a stack buffer: no allocation and no pool lock.
  if (n < 0) throw lang::Panic("BUG: int must be positive");
  char scratch[20];
  size_t i = sizeof(scratch);
  uint64_t v = static_cast<uint64_t>(n);
  do {
    scratch[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  setArg(args_, key, std::string_view(scratch + i, sizeof(scratch) - i), false);
}

lang::Result<double> Args::GetUfloat(std::string_view key) const {
  std::string_view v = Peek(key);
  if (v.empty()) return lang::Fail(ErrNoArgValue());
  return ParseUfloat(v);
}

double Args::GetUfloatOrZero(std::string_view key) const {
  auto f = GetUfloat(key);
  return f ? *f : 0;
}

bool Args::GetBool(std::string_view key) const {
  std::string_view v = Peek(key);
  switch (v.size()) {
    case 1:
      return v == "1" || v == "t" || v == "T" || v == "y" || v == "Y";
    case 3:
      return v == "yes" || v == "Yes" || v == "YES";
    case 4:
      return v == "true" || v == "True" || v == "TRUE";
    default:
      return false;
  }
}

}  // namespace framework::lib::briskhttp
