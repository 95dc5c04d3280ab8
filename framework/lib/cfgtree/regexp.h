// File: regexp.h
// Regexp: a compiled regular expression in the RE2 syntax, the member type
// of configuration records that hold patterns (Go's regexp.Regexp). It is
// unpacked from a text and printed, written to JSON and read from JSON as
// its pattern.
//
//   auto re = cfgtree::Regexp::Compile("^a+$");
//   if (re && re->MatchString("aaa")) ...
//
// A default Regexp has the empty pattern and matches every text. Copies share
// the compiled program, which is immutable: any number of threads may match
// with one Regexp at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace re2 {
class RE2;
}

namespace framework::core::lang {
struct TypeInfo;
template <class T, class Enable>
struct TypeTraits;
}  // namespace framework::core::lang

namespace framework::lib::cfgtree {

namespace lang = framework::core::lang;

class Regexp {
 public:
  Regexp() = default;

  // Compiles `pattern`. Errors read as Go's, e.g.
  // "error parsing regexp: missing closing ): `(a`".
  static lang::Result<Regexp> Compile(std::string_view pattern);

  // The pattern text.
  const std::string& String() const { return pattern_; }
  // Whether the expression matches somewhere in `text`.
  bool MatchString(std::string_view text) const;

  friend bool operator==(const Regexp& a, const Regexp& b) { return a.pattern_ == b.pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace framework::lib::cfgtree

// Regexp as a member of described records: kind string, printed and
// written to JSON as its pattern, read from a JSON string by compiling it.
template <>
struct framework::core::lang::TypeTraits<framework::lib::cfgtree::Regexp, void> {
  static const framework::core::lang::TypeInfo& Get();
};
