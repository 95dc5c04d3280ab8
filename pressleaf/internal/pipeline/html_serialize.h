// File: html_serialize.h
// An HTML document or fragment parsed with gumbo and written back as
// normalised markup, with chosen attribute values replaced.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

struct GumboInternalOutput;
struct GumboInternalNode;

namespace pressleaf::pipeline {

namespace lang = ::framework::core::lang;

// Replacement values by the attribute (a GumboAttribute*).
using Overrides = std::map<const void*, std::string>;

class ParsedHTML {
 public:
  ~ParsedHTML();
  ParsedHTML(ParsedHTML&&) noexcept;
  ParsedHTML(const ParsedHTML&) = delete;
  // The document node, or for a fragment the element holding its nodes.
  GumboInternalNode* Root() const;
  std::string Render(const Overrides& overrides) const;

 private:
  friend lang::Result<ParsedHTML> ParseHTML(std::string_view html);
  ParsedHTML(std::string text, bool fragment);
  std::unique_ptr<std::string> text_;  // gumbo points into it
  GumboInternalOutput* output_ = nullptr;
  bool fragment_ = false;
};

// A whole document when it starts (after blanks, in any case) with
// "<!doctype" or "<html"; otherwise a fragment in a body.
lang::Result<ParsedHTML> ParseHTML(std::string_view html);

}  // namespace pressleaf::pipeline
