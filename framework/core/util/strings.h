// File: strings.h
// Text helpers: substring and prefix tests over single texts and lists,
// trimming and cutting, URL and search-query escaping, regular-expression
// tests, joining and printing. Lengths and positions count bytes unless a
// function says otherwise; text is UTF-8. Every function may run on any
// thread at once.
//
//   util::SubString("abcdef", 2, 10);          // "cdef"
//   util::CleanUserQuery("title:(x || y)");   // "title\\:\\(x \\|| y\\)"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// ---- tests ----------------------------------------------------------------------
// Whether `part` occurs in `text` (an empty part always does).
bool ContainStr(std::string_view text, std::string_view part);
bool PrefixStr(std::string_view text, std::string_view prefix);
bool SuffixStr(std::string_view text, std::string_view suffix);
// Whether any part occurs in the text (false for an empty list).
bool ContainsAnyInArray(std::string_view text, std::span<const std::string> parts);
bool PrefixAnyInArray(std::string_view text, std::span<const std::string> prefixes);
bool SuffixAnyInArray(std::string_view text, std::span<const std::string> suffixes);
// Whether an item equals the text exactly.
bool AnyInArrayEquals(std::span<const std::string> items, std::string_view text);
bool ContainsInAnyInt32Array(int32_t v, std::span<const int32_t> items);

// ---- edits ------------------------------------------------------------------------
// The text, or the default when the text is empty.
std::string StringDefault(std::string_view text, std::string_view def);
// The text without leading and trailing Unicode white space.
std::string TrimSpaces(std::string_view text);
// The text with one leading prefix (trailing suffix) removed when present.
std::string TrimLeftStr(std::string_view text, std::string_view prefix);
std::string TrimRightStr(std::string_view text, std::string_view suffix);
// The bytes from start to start + length; start below 0 counts as 0, beyond
// the end as the end; the end is cut at the text's end (length >= 0).
std::string SubString(std::string_view text, int64_t start, int64_t length);
// The first n bytes followed by the suffix when the text is longer than n.
std::string SubStringWithSuffix(std::string_view text, int64_t n, std::string_view suffix);
// The code points in reverse order; each invalid UTF-8 byte becomes U+FFFD.
std::string ReverseString(std::string_view text);
// Keeps only tab, line feed, carriage return and printable ASCII.
std::string StripCtlAndExtFromUTF8(std::string_view text);
// Every CR LF pair, then every other LF, replaced by the two characters "\n".
std::string EscapeNewLine(std::string_view data);
// Escapes a user's text for the search engine's query-string syntax:
// backslashes doubled, "||" and "&&" escaped, each of + - = > < ! ( ) { } [ ]
// ^ " ~ * ? : / escaped, white space trimmed and runs of it made one blank.
std::string CleanUserQuery(std::string_view query);
// Whether the RE2 pattern matches somewhere in the text. An invalid pattern
// throws lang::Panic with the compile error.
bool RegexPatternMatch(std::string_view pattern, std::string_view text);

struct KeyValueText {
  std::string key;
  std::string value;
};
// The text split at every separator, the first two parts trimmed (later ones
// ignored); without the separator the error "invalid format".
lang::Result<KeyValueText> ConvertStringToMap(std::string_view text, std::string_view separator);

// Every part of the text between separators, empty ones included, as Go's
// strings.Split with a one-byte separator ("" gives one empty part).
std::vector<std::string> Split(std::string_view text, char separator);

// The ancestors of a slash-separated path: "/a/b/c" -> "/", "/a/", "/a/b/", "/a/b/c/".
std::vector<std::string> GetPathAncestors(std::string_view path);

// ---- joining and printing -------------------------------------------------------------
// "" for null, a text itself, anything else its default printed form ("%v").
std::string ToString(const lang::Value& v);
template <class T>
std::string ToString(const T& v) {
  return ToString(lang::ToFormatArg(v));
}
// The items joined with the separator between neighbours. Lists of 100 or
// more items are built in a buffer of the "array_join" byte pool.
std::string JoinArray(std::span<const std::string> items, std::string_view separator);
// Each value's ToString, passed through `transform` when given, then JoinArray.
std::string JoinInterfaceArray(std::span<const lang::Value> items, std::string_view separator,
                               const std::function<std::string(std::string)>& transform = nullptr);
// key, separator, value for each entry (in the map's order), joined by ";".
template <class M>
std::string JoinMapString(const M& m, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ';';
    first = false;
    out += k;
    out += separator;
    out += v;
  }
  return out;
}
// "<index>:<line>" for each line, joined by line feeds.
std::string PrintStringByteLines(std::span<const std::string> lines);

// ---- lists of texts ---------------------------------------------------------------------
// The items of b, in b's order and with its repetitions, that occur in a.
std::vector<std::string> StringArrayIntersection(std::span<const std::string> a, std::span<const std::string> b);
// Whether both hold the same items the same number of times, order ignored.
bool CompareStringArray(std::span<const std::string> a, std::span<const std::string> b);

// A read-only text replacer (Go's strings.Replacer): at each position the
// first pair, in argument order, whose old text matches is replaced.
class Replacer {
 public:
  Replacer(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}
  std::string Replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Turns every "." and every "-" into "_" (metric names).
extern const Replacer& MetricNameReplacer;

}  // namespace framework::core::util
