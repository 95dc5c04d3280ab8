/*
 * Text helpers for matching against lists, trimming, cutting, escaping, splitting and joining.
 * They return new strings or plain results and leave their arguments unchanged. Positions and
 * lengths count bytes; only reversing and blank collapsing decode whole characters. Joining values
 * of mixed type converts each one to text and then uses the plain string join, which borrows a
 * pooled buffer for long lists. Query cleaning is a chain of replacements whose order matters.
 */
#include "framework/core/util/strings.h"

#include <re2/re2.h>

#include <unordered_map>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/utf8.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::core::util {
namespace {

namespace bytepool = framework::lib::bytepool;
using internal::DecodeRune;
using internal::IsSpace;

// Compiled on first use and never destroyed, so it stays usable while the process shuts down. The
// outer group is needed because the replacement refers to the matched operator as \1.
const RE2& QueryOperatorPattern() {
  static const RE2* re = new RE2(R"((\|\||&&))");
  return *re;
}

// strings.Fields joined by single blanks.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  size_t i = 0;
  bool pending_blank = false;
  while (i < s.size()) {
    internal::Rune r = DecodeRune(s, i);
    if (IsSpace(r.value)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing blanks vanish: "  a \t b " becomes "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      // Copies the original bytes instead of encoding the character again, so input that is not
      // valid UTF-8 keeps its bytes.
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

bool ContainStr(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool PrefixStr(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool SuffixStr(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// An empty list gives false. An empty string in the list matches every text, and the same holds
// for the prefix and suffix versions below.
bool ContainsAnyInArray(std::string_view text, std::span<const std::string> parts) {
  for (const auto& p : parts) {
    if (ContainStr(text, p)) return true;
  }
  return false;
}

bool PrefixAnyInArray(std::string_view text, std::span<const std::string> prefixes) {
  for (const auto& p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

bool SuffixAnyInArray(std::string_view text, std::span<const std::string> suffixes) {
  for (const auto& p : suffixes) {
    if (text.ends_with(p)) return true;
  }
  return false;
}

bool AnyInArrayEquals(std::span<const std::string> items, std::string_view text) {
  for (const auto& item : items) {
    if (item == text) return true;
  }
  return false;
}

bool ContainsInAnyInt32Array(int32_t v, std::span<const int32_t> items) {
  for (int32_t item : items) {
    if (item == v) return true;
  }
  return false;
}

// Only a text of length zero is replaced; one made of blanks is kept.
std::string StringDefault(std::string_view text, std::string_view def) {
  return std::string(text.empty() ? def : text);
}

std::string TrimSpaces(std::string_view text) { return std::string(lang::TrimSpace(text)); }

std::string TrimLeftStr(std::string_view text, std::string_view prefix) {
  return std::string(lang::TrimPrefix(text, prefix));
}

std::string TrimRightStr(std::string_view text, std::string_view suffix) {
  return std::string(lang::TrimSuffix(text, suffix));
}

// Out-of-range arguments are clamped, not rejected. For "hello", start 3 with length 10 gives
// "lo", a negative length gives "", and start -2 with length 3 gives "hel", since the length is
// not shortened when start moves to 0. A cut can fall inside a multi-byte character.
std::string SubString(std::string_view text, int64_t start, int64_t length) {
  const auto size = static_cast<int64_t>(text.size());
  if (start < 0) start = 0;
  if (start > size) start = size;
  if (length < 0) length = 0;
  int64_t end = start + length;
  if (end > size || end < start) end = size;
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// The suffix comes on top of the n bytes kept, so "abcdef" with n 3 and "..." gives "abc...",
// which is longer than n. A text of n bytes or fewer, or a negative n, returns the text without
// the suffix.
std::string SubStringWithSuffix(std::string_view text, int64_t n, std::string_view suffix) {
  if (n >= 0 && static_cast<int64_t>(text.size()) > n) {
    std::string out(text.substr(0, static_cast<size_t>(n)));
    out += suffix;
    return out;
  }
  return std::string(text);
}

// Reverses code points, not bytes, so a multi-byte character stays whole. A combining mark is a
// code point of its own and ends up before its base letter.
std::string ReverseString(std::string_view text) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    internal::Rune r = DecodeRune(text, i);
    runes.push_back(r.value);
    i += r.width;
  }
  std::string out;
  out.reserve(text.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) internal::AppendRune(out, *it);
  return out;
}

std::string StripCtlAndExtFromUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // In UTF-8 each byte of a character outside ASCII is at least 128, so such characters vanish
    // entirely and leave no fragments. Byte 127, the delete control, is dropped as well.
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 32 && b < 127)) out += c;
  }
  return out;
}

std::string EscapeNewLine(std::string_view data) {
  // The pair has to go first: replacing "\n" alone would leave the "\r" of each "\r\n" behind. A
  // "\r" on its own is kept.
  return ReplaceByte(ReplaceByte(data, "\r\n", "\\n"), "\n", "\\n");
}

std::string CleanUserQuery(std::string_view query) {
  // Backslashes are doubled before anything else, because the later steps add backslashes of their
  // own that must not be doubled.
  std::string s = ReplaceByte(query, "\\", "\\\\");
  // Puts one backslash before the whole operator, so "a && b" becomes "a \&& b". A single & or |
  // is left alone.
  RE2::GlobalReplace(&s, QueryOperatorPattern(), R"(\\\1)");
  static constexpr std::string_view kSpecial = "+-=><!(){}[]^\"~*?:/";
  // Leaves out the backslash, & and |, which the steps above deal with, so no character is escaped
  // twice.
  for (char c : kSpecial) {
    const char old[2] = {c, 0};
    const char with[3] = {'\\', c, 0};
    s = ReplaceByte(s, old, with);
  }
  return CollapseSpaces(s);
}

bool RegexPatternMatch(std::string_view pattern, std::string_view text) {
  RE2::Options options;
  // The error reaches the caller through the panic below, so the library's own logging is switched
  // off.
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) throw lang::Panic(lang::NewError(re.error()));
  // Matches anywhere in the text: "b" matches "abc". A pattern that must cover the whole text
  // needs its own anchors.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

lang::Result<KeyValueText> ConvertStringToMap(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  // An empty separator would be found at the same position each time and the loop below would
  // never advance.
  if (separator.empty()) return lang::Fail(errors::New("invalid format"));
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  if (parts.size() < 2) return lang::Fail(errors::New("invalid format"));
  // Parts after the second are ignored: "a: b:c" split at ":" gives "a" and "b". Either side may
  // be empty.
  return KeyValueText{TrimSpaces(parts[0]), TrimSpaces(parts[1])};
}

// Lists the root first and then each deeper level with a closing slash: "/a/b" gives "/", "/a/"
// and "/a/b/". An empty path and "/" both give just "/".
std::vector<std::string> GetPathAncestors(std::string_view path) {
  std::string p(path);
  if (!p.ends_with('/')) p += '/';
  if (p.starts_with('/')) p.erase(0, 1);
  std::vector<std::string> out{"/"};
  std::string prefix = "/";
  size_t start = 0;
  while (start <= p.size()) {
    size_t at = p.find('/', start);
    if (at == std::string::npos) at = p.size();
    // Skips empty segments, so "a//b" gives the same levels as "a/b".
    if (at > start) {
      prefix += p.substr(start, at - start);
      prefix += '/';
      out.push_back(prefix);
    }
    start = at + 1;
  }
  return out;
}

std::string ToString(const lang::Value& v) {
  if (v.IsNull()) return "";
  if (v.IsString()) return v.AsString();
  return lang::Sprintf("%v", v);
}

std::string JoinArray(std::span<const std::string> items, std::string_view separator) {
  // Both branches produce the same text; from 100 items on, the text is built in a pooled buffer.
  if (items.size() < 100) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += separator;
      out += items[i];
    }
    return out;
  }
  bytepool::BufferPtr buf = bytepool::Get("array_join");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) buf->WriteString(separator);
    buf->WriteString(items[i]);
  }
  // Taken out before the buffer goes back, since the pool may hand it to another user right after
  // Put.
  std::string out = buf->String();
  bytepool::Put("array_join", std::move(buf));
  return out;
}

std::string JoinInterfaceArray(std::span<const lang::Value> items, std::string_view separator,
                               const std::function<std::string(std::string)>& transform) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& v : items) {
    std::string t = ToString(v);
    // An empty std::function throws when called, so without a transform the text is used as it is.
    texts.push_back(transform ? transform(std::move(t)) : std::move(t));
  }
  return JoinArray(texts, separator);
}

// Numbers the lines from 0 with no newline at the end: "a" and "b" give "0:a\n1:b".
std::string PrintStringByteLines(std::span<const std::string> lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i);
    out += ':';
    out += lines[i];
  }
  return out;
}

// Order and repeats come from b: with x, y in a and y, y, z in b the result is y, y. Each item of
// b scans a, so the cost grows with the product of both sizes.
std::vector<std::string> StringArrayIntersection(std::span<const std::string> a, std::span<const std::string> b) {
  std::vector<std::string> out;
  for (const auto& item : b) {
    if (AnyInArrayEquals(a, item)) out.push_back(item);
  }
  return out;
}

// Order does not matter but repeats do: a, a, b equals b, a, a, but not a, b, b, where the second
// b takes its count to -1. Because the sizes are equal, no negative count means that all counts
// end at zero.
bool CompareStringArray(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() != b.size()) return false;
  std::unordered_map<std::string_view, int64_t> counts;
  for (const auto& item : a) ++counts[item];
  for (const auto& item : b) {
    if (--counts[item] < 0) return false;
  }
  return true;
}

// Makes one pass and never rescans what it wrote: the pairs a to b and b to c turn "ab" into "bc",
// not "cc". At each position the first matching pair in the list wins, so a longer text must be
// listed before its own prefix.
std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const auto& [old, with] : pairs_) {
      // An empty search text is skipped, because it would match everywhere without moving i
      // forward.
      if (!old.empty() && s.substr(i).starts_with(old)) {
        out += with;
        i += old.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// Never destroyed, so it can be used late in shutdown. It turns "a.b-c" into "a_b_c".
const Replacer& MetricNameReplacer = *new Replacer{{".", "_"}, {"-", "_"}};

// Keeps empty parts, so there is one part more than there are separators: ",a," gives "", "a" and
// "", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace framework::core::util
