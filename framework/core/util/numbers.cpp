/*
 * Parses decimal integers and version texts and reports bad input as a lang::Result error naming
 * the text. ToInt64 and ToInt share one parser and differ in the function name shown in the error
 * and in ToInt's cut at the dot. VersionCompare splits both texts into numeric segments and
 * pre-release identifiers, and looks at the identifiers only when the segments tie. Nothing is
 * kept between calls.
 */
#include "framework/core/util/numbers.h"

#include <charconv>
#include <vector>

#include "framework/core/lang/format.h"

namespace framework::core::util {
namespace {

lang::error NumError(std::string_view fn, std::string_view text, std::string_view why) {
  return lang::NewError(lang::Sprintf("strconv.%s: parsing %s: %s", fn, lang::Quote(text), why));
}

// Builds the magnitude as an unsigned number and applies the sign at the end, because the negative
// range reaches one further than the positive one.
lang::Result<int64_t> ParseInt10(std::string_view text, std::string_view fn) {
  if (text.empty()) return lang::Fail(NumError(fn, text, "invalid syntax"));
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return lang::Fail(NumError(fn, text, "invalid syntax"));
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return lang::Fail(NumError(fn, text, "invalid syntax"));
    // Up to this bound, 1844674407370955160, n * 10 + 9 still fits in 64 bits. After an overflow
    // the loop goes on, so a later bad character still gives "invalid syntax" instead of "value
    // out of range".
    if (n > (UINT64_MAX - 9) / 10) overflow = true;
    if (!overflow) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  if (overflow || n > limit) return lang::Fail(NumError(fn, text, "value out of range"));
  // Negating in unsigned arithmetic keeps -9223372036854775808 valid; its magnitude, 2^63, does
  // not fit in int64_t.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// A parsed version text.
struct SemVer {
  std::vector<uint64_t> segments;
  std::vector<std::string> pre;  // pre-release identifiers
};

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '~';
}

// Dot-separated identifiers of [0-9A-Za-z-~], none empty.
bool ParseIdents(std::string_view s, std::vector<std::string>* out) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!IsIdentChar(c)) return false;
    }
    // A null out only checks the syntax. On failure out may already hold earlier parts.
    if (out) out->emplace_back(part);
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size; substr then gives an empty part, which the next
    // turn rejects.
    start = dot + 1;
  }
}

lang::Result<SemVer> ParseVersion(std::string_view text) {
  auto malformed = [&] { return lang::Fail(lang::NewError(lang::Sprintf("Malformed version: %s", text))); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Build metadata goes first because it may contain "-": in "1.0+a-b" the dash does not start a
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!ParseIdents(s.substr(plus + 1), nullptr)) return malformed();
    s = s.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!ParseIdents(s.substr(dash + 1), &v.pre)) return malformed();
    s = s.substr(0, dash);
  }
  if (s.empty()) return malformed();
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view seg = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
    // from_chars stops at the first non-digit, so "2x" is caught by the end check and a number
    // beyond 64 bits by ec.
    if (seg.empty() || ec != std::errc() || end != seg.data() + seg.size()) return malformed();
    v.segments.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

// The first differing identifier decides; if all shared ones are equal, the longer list is higher,
// so "rc" is below "rc.1".
int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;  // a release is higher than its pre-releases
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c = 0;
    if (an && bn) {
      uint64_t x = 0, y = 0;
      std::from_chars(a[i].data(), a[i].data() + a[i].size(), x);
      std::from_chars(b[i].data(), b[i].data() + b[i].size(), y);
      c = x < y ? -1 : x > y ? 1 : 0;
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      // Mixed identifiers compare byte by byte, so "rc10" sorts before "rc2".
      c = a[i] < b[i] ? -1 : a[i] > b[i] ? 1 : 0;
    }
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

std::string IntToString(int64_t v) { return std::to_string(v); }

lang::Result<int64_t> ToInt64(std::string_view text) { return ParseInt10(text, "ParseInt"); }

lang::Result<int64_t> ToInt(std::string_view text) {
  size_t dot = text.find('.');
  // The text after the dot is dropped unchecked, and an error quotes only what is left: "x.5"
  // reports "x". A leading dot is kept, so ".5" fails as a whole.
  if (dot != std::string_view::npos && dot > 0) text = text.substr(0, dot);
  return ParseInt10(text, "Atoi");
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int64_t GetIntOrDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }

// NaN is not <= 0, so it is returned as it is.
double GetFloat64OrDefault(double v, double def) { return v <= 0 ? def : v; }

lang::Result<int> VersionCompare(std::string_view a, std::string_view b) {
  lang::Result<SemVer> va = ParseVersion(a);
  if (!va) return lang::Fail(va.error());
  lang::Result<SemVer> vb = ParseVersion(b);
  if (!vb) return lang::Fail(vb.error());
  const size_t n = std::max(va->segments.size(), vb->segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va->segments.size() ? va->segments[i] : 0;
    uint64_t y = i < vb->segments.size() ? vb->segments[i] : 0;
    // A differing segment settles the order whatever the pre-release: "1.0.1-rc1" is above
    // "1.0.0".
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePre(va->pre, vb->pre);
}

}  // namespace framework::core::util
