// File: strings.h
// Go's strings helpers, written once: case mapping and folding (an ASCII
// form for protocol words such as header names and schemes, and a Unicode
// form for people's text), white-space trims, cutset trims and prefix and
// suffix cuts. The trims and cuts return views into their argument, so the
// argument must outlive the result. Any thread may call these at once.
//
//   lang::EqualFoldASCII("Content-Type", "content-type");  // true
//   lang::EqualFold("Straße", "STRAẞE");                    // true (Unicode)
//   std::string_view rest;
//   if (lang::CutPrefix("Bearer abc", "Bearer ", &rest)) ...  // rest == "abc"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework::core::lang {

// ---- ASCII case ------------------------------------------------------------
// Only A-Z and a-z change; every other byte (UTF-8 included) stays as it is.

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}
inline std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

// Whether the texts are equal when A-Z and a-z are taken as one.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// Whether `s` starts (ends) with `part` when A-Z and a-z are taken as one.
constexpr bool HasPrefixFoldASCII(std::string_view s, std::string_view part) {
  return s.size() >= part.size() && EqualFoldASCII(s.substr(0, part.size()), part);
}
constexpr bool HasSuffixFoldASCII(std::string_view s, std::string_view part) {
  return s.size() >= part.size() && EqualFoldASCII(s.substr(s.size() - part.size()), part);
}

// ---- Unicode case ----------------------------------------------------------
// The simple one-to-one mappings of the C library's C.UTF-8 tables (so "ß"
// stays "ß" in ToUpper). Invalid UTF-8 bytes pass unchanged.

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Go's strings.ToLower / strings.ToUpper.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: code point by code point, two are one when they are
// equal or have the same lower or the same upper case. Invalid bytes read as
// U+FFFD, as Go reads them.
bool EqualFold(std::string_view a, std::string_view b);

// ---- trims -----------------------------------------------------------------

// Go's strings.TrimSpace: without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// The ASCII white space of protocols and configuration files: blank, tab,
// line feed, carriage return, vertical tab and form feed.
inline constexpr std::string_view kASCIISpace = " \t\n\r\v\f";

// Go's strings.Trim / TrimLeft / TrimRight with a cutset of single bytes
// (ASCII characters: a multi-byte character in the cutset would be cut byte
// by byte).
constexpr std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const size_t at = s.find_first_not_of(cutset);
  return at == std::string_view::npos ? s.substr(s.size()) : s.substr(at);
}
constexpr std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const size_t at = s.find_last_not_of(cutset);
  return at == std::string_view::npos ? s.substr(0, 0) : s.substr(0, at + 1);
}
constexpr std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}
// Without leading and trailing ASCII white space (kASCIISpace).
constexpr std::string_view TrimSpaceASCII(std::string_view s) { return Trim(s, kASCIISpace); }

// ---- prefix and suffix cuts ------------------------------------------------

// Go's strings.TrimPrefix / TrimSuffix: one leading prefix (trailing suffix)
// removed when present.
constexpr std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
constexpr std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// Go's strings.CutPrefix / CutSuffix: whether `s` starts (ends) with the
// part; `rest` (when given) is `s` without it, or `s` itself when absent.
constexpr bool CutPrefix(std::string_view s, std::string_view prefix, std::string_view* rest = nullptr) {
  const bool found = s.starts_with(prefix);
  if (rest) *rest = found ? s.substr(prefix.size()) : s;
  return found;
}
constexpr bool CutSuffix(std::string_view s, std::string_view suffix, std::string_view* rest = nullptr) {
  const bool found = s.ends_with(suffix);
  if (rest) *rest = found ? s.substr(0, s.size() - suffix.size()) : s;
  return found;
}

// Go's strings.Cut: the text before and after the first `sep`; without it,
// `before` is the whole text, `after` is empty and `found` is false.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
constexpr CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, s.substr(s.size()), false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

}  // namespace framework::core::lang
