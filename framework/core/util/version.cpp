/*
 * Parses version texts in two regular-expression passes and orders the results. VersionPattern
 * splits off the numeric part and leaves the tail to ExtraPattern, which divides it into
 * pre-release and build metadata; ParseVersionText then checks what the patterns let through, such
 * as the component count and leading zeros. ParseSemantic adds a suffix strip in front, while
 * Compare goes straight to ParseVersionText. Compare, AtLeast and LessThan all rest on
 * CompareVersions, so they agree with one another.
 */
#include "framework/core/util/version.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::util {
namespace {

constexpr std::string_view kSnapshotSuffix = "_SNAPSHOT";

// Optional blanks, an optional "v", the numeric part (1) and the rest (2).
const RE2& VersionPattern() {
  // The tail is taken as it comes: "1.2.3-r_c" matches here with the rest "-r_c", and ExtraPattern
  // turns it down later with an error that quotes that rest.
  static const RE2 re(R"(^\s*v?([0-9]+(?:\.[0-9]+)*)(.*)*$)");
  return re;
}

// An optional pre-release (1) after "-" and optional build metadata (2) after "+".
const RE2& ExtraPattern() {
  // Both groups are optional, so a rest of blanks alone, as in "7.10.2  ", passes with both texts
  // empty.
  static const RE2 re(
      R"(^(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?\s*$)");
  return re;
}

// Compares two all-digit texts as numbers of any size.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone the longer text is the larger number, so no conversion can overflow:
  // 20 nines are below a 1 with 20 zeros, which has 21 digits.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides; if all shared ones are equal, the longer list is higher,
// so "alpha" is below "alpha.1".
int ComparePreRelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is higher than any pre-release
  if (b.empty()) return -1;
  std::vector<std::string> pa = Split(a, '.');
  std::vector<std::string> pb = Split(b, '.');
  size_t shared = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < shared; ++i) {
    int c;
    // Only a pair of numbers compares by value ("10" above "9"); any other pair goes by bytes, so
    // "beta" is above "1".
    if (AllDigits(pa[i]) && AllDigits(pb[i])) {
      c = CompareDigits(pa[i], pb[i]);
    } else {
      int raw = pa[i].compare(pb[i]);
      c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

Version::Version() : components_{0, 0, 0} {}

lang::Result<Version> ParseVersionText(std::string_view text) {
  std::string numeric;
  std::string rest;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), VersionPattern(), &numeric,
                         &rest)) {
    return lang::Fail(lang::Errorf("could not parse %q as version", text));
  }
  std::vector<std::string> parts = Split(numeric, '.');
  if (parts.size() != 3) {
    return lang::Fail(lang::Errorf("illegal version string %q", text));
  }
  Version v;
  // The default constructor filled in three zeros; without the clear, the parsed numbers would be
  // appended after them.
  v.components_.clear();
  for (std::string_view part : parts) {
    if (part.size() > 1 && part.front() == '0') {
      return lang::Fail(lang::Errorf("illegal zero-prefixed version component %q in %q", part, text));
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The pattern lets only digits through, so what fails here is a value above
    // 18446744073709551615.
    if (ec != std::errc() || end != part.data() + part.size()) {
      lang::error parse_err = lang::NewError(
          lang::Sprintf("strconv.ParseUint: parsing %q: value out of range", part));
      return lang::Fail(lang::Errorf("illegal non-numeric version component %q in %q: %v", part,
                                     text, parse_err));
    }
    v.components_.push_back(n);
  }
  if (!rest.empty()) {
    std::string pre;
    std::string build;
    if (!RE2::PartialMatch(rest, ExtraPattern(), &pre, &build)) {
      return lang::Fail(
          lang::Errorf("could not parse pre-release/metadata (%s) in version %q", rest, text));
    }
    if (!pre.empty()) {
      for (const std::string& id : Split(pre, '.')) {
        // "007" fails, while "0" and "0a" pass. Build metadata has no such rule: "+001" is
        // accepted.
        if (AllDigits(id) && id.size() > 1 && id.front() == '0') {
          return lang::Fail(
              lang::Errorf("illegal zero-prefixed version component %q in %q", id, text));
        }
      }
    }
    v.preRelease_ = std::move(pre);
    v.buildMetadata_ = std::move(build);
  }
  return v;
}

lang::Result<Version> ParseSemantic(std::string_view text) {
  // Only a suffix at the very end counts, and errors quote the shortened text.
  if (text.ends_with(kSnapshotSuffix)) text.remove_suffix(kSnapshotSuffix.size());
  return ParseVersionText(text);
}

// The accessors give 0 for an absent component, so the result has exactly three.
Version Version::WithMajor(uint64_t major) const {
  Version v = *this;
  v.components_ = {major, Minor(), Patch()};
  return v;
}

Version Version::WithMinor(uint64_t minor) const {
  Version v = *this;
  v.components_ = {Major(), minor, Patch()};
  return v;
}

Version Version::WithPatch(uint64_t patch) const {
  Version v = *this;
  v.components_ = {Major(), Minor(), patch};
  return v;
}

// The text is stored as given and not matched against ExtraPattern, so the caller must keep to the
// grammar.
Version Version::WithPreRelease(std::string pre_release) const {
  Version v = *this;
  v.components_ = {Major(), Minor(), Patch()};
  v.preRelease_ = std::move(pre_release);
  return v;
}

Version Version::WithBuildMetadata(std::string build_metadata) const {
  Version v = *this;
  v.components_ = {Major(), Minor(), Patch()};
  v.buildMetadata_ = std::move(build_metadata);
  return v;
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(components_[i]);
  }
  if (!preRelease_.empty()) {
    out += '-';
    out += preRelease_;
  }
  if (!buildMetadata_.empty()) {
    out += '+';
    out += buildMetadata_;
  }
  return out;
}

int Version::CompareVersions(const Version& a, const Version& b) {
  const std::vector<uint64_t>& ca = a.components_;
  const std::vector<uint64_t>& cb = b.components_;
  size_t shared = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < shared; ++i) {
    if (ca[i] != cb[i]) return ca[i] < cb[i] ? -1 : 1;
  }
  // Extra non-zero components make a version higher.
  for (size_t i = shared; i < ca.size(); ++i) {
    if (ca[i] != 0) return 1;
  }
  for (size_t i = shared; i < cb.size(); ++i) {
    if (cb[i] != 0) return -1;
  }
  // Build metadata is left out, so two versions that compare as 0 may still print differently.
  return ComparePreRelease(a.preRelease_, b.preRelease_);
}

lang::Result<int> Version::Compare(std::string_view other) const {
  lang::Result<Version> parsed = ParseVersionText(other);
  if (!parsed) return lang::Fail(parsed.error());
  return CompareVersions(*this, *parsed);
}

// Relies on CompareVersions giving exactly -1, not just a negative number, for lower.
bool Version::AtLeast(const Version& other) const { return CompareVersions(*this, other) != -1; }

bool Version::LessThan(const Version& other) const { return CompareVersions(*this, other) == -1; }

std::string String(const std::optional<Version>& v) { return v ? v->String() : "<nil>"; }

}  // namespace framework::core::util
