// File: selector.h
// The CSS selectors the web tools need: type selectors and "*", ".class",
// "#id", "[attr]", "[attr=value]" (value bare or quoted), compounds of these
// ("a.result__a[href]"), the descendant (blank) and child (">") combinators,
// and comma lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace quillmesh::tools::internal::htmlquery {

namespace lang = framework::core::lang;

struct Selector {
  struct Attribute {
    std::string name;
    bool has_value = false;
    std::string value;
  };
  // One compound: every part must hold for the element.
  struct Compound {
    std::string tag;  // "" or "*": any element
    std::vector<std::string> classes;
    std::vector<std::string> ids;
    std::vector<Attribute> attributes;
  };
  // Compounds from the leftmost; combinators[i] joins compounds[i] and [i+1]
  // (' ' descendant, '>' child).
  struct Complex {
    std::vector<Compound> compounds;
    std::vector<char> combinators;
  };
  std::vector<Complex> alternatives;
};

// Fails with "invalid selector %q: REASON" for anything outside the forms above.
lang::Result<Selector> Compile(std::string_view text);

// Compile for selectors written in the code; throws lang::Panic when invalid.
Selector MustCompile(std::string_view text);

}  // namespace quillmesh::tools::internal::htmlquery
