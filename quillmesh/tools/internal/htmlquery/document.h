// File: document.h
// HTML documents parsed by gumbo (the HTML5 parsing algorithm, so any input
// gives a tree), nodes as small handles into the tree, CSS selection, text
// content and HTML serialisation.
//
//   auto doc = htmlquery::Parse(body);
//   auto sel = htmlquery::Compile(".result__a");
//   for (const htmlquery::Node& a : doc.Root().Select(*sel)) use(a.Text(), a.Attr("href"));
//
// A Node keeps its document alive. Documents are never changed after
// parsing, so nodes may be read from several threads at once. Every walk is
// iterative: a deeply nested page cannot exhaust the stack.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmesh/tools/internal/htmlquery/selector.h"

namespace quillmesh::tools::internal::htmlquery {

namespace detail {
struct Tree;
}

class Node {
 public:
  enum class Type { kDocument, kElement, kText, kComment, kOther };

  Node() = default;
  bool valid() const { return node_ != nullptr; }
  Type type() const;
  // The lower-case tag name of an element ("" for other nodes).
  std::string Tag() const;
  // The value of the first attribute named `name` (attribute names are lower-case).
  std::optional<std::string> Attr(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> Attrs() const;
  // The text of a text node (entities decoded).
  std::string Data() const;
  std::vector<Node> Children() const;
  Node Parent() const;

  // The text of every text node below (or of this text node), in order.
  std::string Text() const;
  // The serialised HTML of the children, and of the node itself.
  std::string InnerHTML() const;
  std::string OuterHTML() const;

  // The elements below this node (not the node itself) that match, in
  // document order. Combinators look at ancestors outside this node too.
  std::vector<Node> Select(const Selector& selector) const;
  // The first of Select, or an invalid node.
  Node SelectFirst(const Selector& selector) const;
  bool Matches(const Selector& selector) const;

  bool operator==(const Node& other) const { return node_ == other.node_; }

 private:
  friend class Document;
  Node(std::shared_ptr<const detail::Tree> tree, const void* node) : tree_(std::move(tree)), node_(node) {}
  std::shared_ptr<const detail::Tree> tree_;
  const void* node_ = nullptr;  // a GumboNode
};

class Document {
 public:
  // The document node (its child is the "html" element).
  Node Root() const;

 private:
  friend Document Parse(std::string_view html);
  std::shared_ptr<const detail::Tree> tree_;
};

// Parses a whole document; never fails (the HTML5 algorithm repairs any
// input). A page whose elements nest more than 512 deep (as far as a quick
// scan of its tags can tell) is parsed up to the tag that nests too deep.
Document Parse(std::string_view html);

}  // namespace quillmesh::tools::internal::htmlquery
