// File: markdown.h
// HTML to CommonMark: headings, paragraphs, emphasis, code spans and
// blocks, lists, block quotes, line breaks, rules, links and images (their
// relative addresses made absolute against a scheme and host) and GFM
// tables. Scripts, styles and other parts a reader never sees are left out.
//
//   auto md = markdown::Convert("<h1>Hi</h1><p>See <a href='/x'>x</a></p>", "https://example.com");
//   // "# Hi\n\nSee [x](https://example.com/x)"
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

namespace quillmesh::tools::internal::markdown {

namespace lang = framework::core::lang;

// Converts an HTML text (a fragment or a whole page). `domain` is
// "scheme://host"; an empty one leaves relative addresses as they are.
// Fails with "invalid domain %q" when the domain does not parse.
lang::Result<std::string> Convert(std::string_view html, std::string_view domain);

}  // namespace quillmesh::tools::internal::markdown
