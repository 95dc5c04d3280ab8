// File: args.h
// Args: the ordered list of key and value pairs of
// "application/x-www-form-urlencoded" text (query strings and form bodies),
// plus the pair type argsKV and the pair-list operations that header fields
// and cookies share.
//
//   Args a;
//   a.Parse("a=1&b&c=x%20y");
//   a.Peek("c");            // "x y"
//   a.Set("a", "2");
//   a.QueryString();        // "a=2&b&c=x+y"
//
// Keys and values are compared byte for byte; duplicates are kept in order.
// A missing key peeks as a null view (data() == nullptr), a present one with
// an empty value as an empty non-null view. Views stay valid until the next
// change of the Args. Storage is kept across Reset and parsing, so a reused
// Args allocates nothing in the steady state. One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// One pair. `value` is empty when `noValue` is set (a bare key, written
// back without "=").
struct argsKV {
  std::string key;
  std::string value;
  bool noValue = false;
};

// A list of pairs whose elements beyond size() keep their key and value
// storage for the next pair added there.
class argsList {
 public:
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // Elements held, used or parked.
  size_t capacity() const noexcept { return items_.size(); }
  argsKV& operator[](size_t i) noexcept { return items_[i]; }
  const argsKV& operator[](size_t i) const noexcept { return items_[i]; }
  argsKV* begin() noexcept { return items_.data(); }
  argsKV* end() noexcept { return items_.data() + len_; }
  const argsKV* begin() const noexcept { return items_.data(); }
  const argsKV* end() const noexcept { return items_.data() + len_; }
  // No pairs; every element stays parked for reuse.
  void clear() noexcept { len_ = 0; }

  // Lengthens the list by one; gives the parked element (old contents kept)
  // or a new empty one.
  argsKV& grow();
  // Shortens the list by one.
  void shrink() noexcept {
    if (len_ > 0) --len_;
  }
  // Takes element i out, moving the later ones forward, and parks it just
  // beyond the new end.
  void erase(size_t i);
  // Makes the list exactly n long, adding empty elements as needed.
  void resize(size_t n);

 private:
  std::vector<argsKV> items_;  // items_.size() is the capacity
  size_t len_ = 0;
};

// The pair-list operations shared with headers and cookies. Keys are
// compared as exact bytes. Text and byte forms are the same in C++.
argsKV& allocArg(argsList& list);
void releaseArg(argsList& list);
void appendArg(argsList& list, std::string_view key, std::string_view value, bool noValue);
inline void appendArgBytes(argsList& list, std::string_view key, std::string_view value, bool noValue) {
  appendArg(list, key, value, noValue);
}
void setArg(argsList& list, std::string_view key, std::string_view value, bool noValue);
inline void setArgBytes(argsList& list, std::string_view key, std::string_view value, bool noValue) {
  setArg(list, key, value, noValue);
}
void delAllArgs(argsList& list, std::string_view key);
inline void delAllArgsBytes(argsList& list, std::string_view key) { delAllArgs(list, key); }
bool hasArg(const argsList& list, std::string_view key);
// The value of the first pair with the key; a null view when none.
std::string_view peekArgStr(const argsList& list, std::string_view key);
inline std::string_view peekArgBytes(const argsList& list, std::string_view key) { return peekArgStr(list, key); }
void copyArgs(argsList& dst, const argsList& src);
template <class F>
void visitArgs(const argsList& list, F&& f) {
  for (const argsKV& kv : list) f(std::string_view(kv.key), std::string_view(kv.value));
}
template <class F>
void visitArgsKey(const argsList& list, F&& f) {
  for (const argsKV& kv : list) f(std::string_view(kv.key));
}

// Appends src to dst, decoding "%XX" escapes and "+" (as a space);
// malformed escapes stay as they are.
std::string& decodeArgAppend(std::string& dst, std::string_view src);
// The same without the "+" rule.
std::string& decodeArgAppendNoPlus(std::string& dst, std::string_view src);

// Scans "k=v&k2" text one pair at a time, decoding into the pair's storage.
struct argsScanner {
  std::string_view b;
  bool next(argsKV& kv);
};

// "no Args value for the given key".
const lang::error& ErrNoArgValue();

class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  void Reset() noexcept { args_.clear(); }
  int Len() const noexcept { return static_cast<int>(args_.size()); }

  // Copies s into the scratch buffer, then ParseBytes of it.
  void Parse(std::string_view s);
  // Replaces all pairs by those scanned from b. A pair whose key and value
  // are both empty ("&&", "=") is not kept.
  void ParseBytes(std::string_view b);
  // Makes dst a copy of this list (dst's storage is reused).
  void CopyTo(Args& dst) const;

  // f(key, value) for each pair in order.
  template <class F>
  void VisitAll(F&& f) const {
    visitArgs(args_, f);
  }
  // Appends the encoded pairs to dst.
  std::string& AppendBytes(std::string& dst) const;
  // The encoded pairs, built in the scratch buffer (valid until the next
  // change or QueryString call).
  std::string_view QueryString();
  std::string String() const;
  // Writes QueryString to w.
  IOResult WriteTo(Writer& w);

  // Stable sort by key, then value; `compare(a, b)` gives -1, 0 or +1.
  template <class Cmp>
  void Sort(Cmp&& compare) {
    std::stable_sort(args_.begin(), args_.end(), [&](const argsKV& a, const argsKV& b) {
      const int c = compare(std::string_view(a.key), std::string_view(b.key));
      if (c == -1) return true;
      return c == 0 && compare(std::string_view(a.value), std::string_view(b.value)) == -1;
    });
  }

  void Add(std::string_view key, std::string_view value) { appendArg(args_, key, value, false); }
  void AddBytesK(std::string_view key, std::string_view value) { Add(key, value); }
  void AddBytesV(std::string_view key, std::string_view value) { Add(key, value); }
  void AddBytesKV(std::string_view key, std::string_view value) { Add(key, value); }
  void AddNoValue(std::string_view key) { appendArg(args_, key, {}, true); }
  void AddBytesKNoValue(std::string_view key) { AddNoValue(key); }

  void Set(std::string_view key, std::string_view value) { setArg(args_, key, value, false); }
  void SetBytesK(std::string_view key, std::string_view value) { Set(key, value); }
  void SetBytesV(std::string_view key, std::string_view value) { Set(key, value); }
  void SetBytesKV(std::string_view key, std::string_view value) { Set(key, value); }
  void SetNoValue(std::string_view key) { setArg(args_, key, {}, true); }
  void SetBytesKNoValue(std::string_view key) { SetNoValue(key); }

  void Del(std::string_view key) { delAllArgs(args_, key); }
  void DelBytes(std::string_view key) { Del(key); }

  std::string_view Peek(std::string_view key) const { return peekArgStr(args_, key); }
  std::string_view PeekBytes(std::string_view key) const { return Peek(key); }
  // The values of every pair with the key, in order (views).
  std::vector<std::string_view> PeekMulti(std::string_view key) const;
  std::vector<std::string_view> PeekMultiBytes(std::string_view key) const { return PeekMulti(key); }
  bool Has(std::string_view key) const { return hasArg(args_, key); }
  bool HasBytes(std::string_view key) const { return Has(key); }

  // The value as a non-negative decimal integer; ErrNoArgValue() when the
  // key is missing or its value empty.
  lang::Result<int64_t> GetUint(std::string_view key) const;
  int64_t GetUintOrZero(std::string_view key) const;
  // Sets the key to the decimal digits of n (n must not be negative).
  void SetUint(std::string_view key, int64_t n);
  void SetUintBytes(std::string_view key, int64_t n) { SetUint(key, n); }
  lang::Result<double> GetUfloat(std::string_view key) const;
  double GetUfloatOrZero(std::string_view key) const;
  // True for "1", "t", "T", "y", "Y", "true", "True", "TRUE", "yes", "Yes", "YES".
  bool GetBool(std::string_view key) const;

  // The pairs themselves, for the URI, headers and tests.
  const argsList& list() const noexcept { return args_; }

 private:
  argsList args_;
  std::string buf_;
};

}  // namespace framework::lib::briskhttp
