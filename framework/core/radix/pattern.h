// File: pattern.h
// Wildcard patterns compiled into one prefix tree. Every character stands
// for itself (bytes, case-sensitive) except "*", which matches any run of
// characters including "/" and the empty run. Several stars in a row at the
// end of a pattern absorb at least one character together ("a**" does not
// match "a"; "a*" does). A backslash makes the next character literal ("\*"
// is a star, "\\" a backslash); a backslash at the end is ignored.
//
//   radix::Pattern ignored = radix::Compile({"*.bak", "tmp/*"});
//   if (ignored.Match("config/old.bak")) ...
//
// A compiled Pattern is only read by Match and may be shared by threads; Add
// of a PatternTrie must not run while the same trie is used elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/value.h"

namespace framework::core::radix {

namespace lang = framework::core::lang;

// One node of the tree: a run of literal characters (static) or one star
// (wildcard).
struct pnode {
  static constexpr uint8_t kStatic = 0;
  static constexpr uint8_t kWildcard = 1;

  std::vector<std::unique_ptr<pnode>> child;  // static children
  std::string childidx;                       // first character of each static child, same order
  std::unique_ptr<pnode> wcard;               // the wildcard child
  std::string s;                              // literal text (escapes resolved), or "*"
  lang::Value v;                              // value of a pattern that ends here
  uint8_t typ = kStatic;
  bool end = false;                           // a pattern ends at this node
};

class PatternTrie {
 public:
  PatternTrie() = default;
  PatternTrie(PatternTrie&&) noexcept = default;
  PatternTrie& operator=(PatternTrie&&) noexcept = default;

  // Inserts a pattern with a value and returns the value it replaces (null
  // when the pattern is new). An empty pattern adds nothing.
  lang::Value Add(std::string_view pattern, lang::Value value);
  // The value of a pattern matching the whole text; false when none does.
  bool Lookup(std::string_view text, lang::Value* value = nullptr) const;

  const pnode* root() const { return root_.get(); }

 private:
  std::unique_ptr<pnode> root_;
  size_t nodes_ = 0;  // nodes made so far, a bound for the search's memo
  friend struct TrieAccess;
};

// A set of compiled patterns.
class Pattern {
 public:
  // True when at least one pattern matches the whole text.
  bool Match(std::string_view text) const { return trie.Lookup(text); }

  PatternTrie trie;
};

// All patterns in one tree; empty patterns are ignored. An empty list
// matches nothing.
Pattern Compile(const std::vector<std::string>& patterns);

}  // namespace framework::core::radix
