// The gumbo tree behind Document and Node, selector matching over it, text
// content and the HTML serialisation algorithm (void elements, raw-text
// elements, escaping of text and attribute values).
#include "framework/core/lang/strings.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

#include <gumbo.h>

#include <algorithm>
#include <set>

namespace quillmesh::tools::internal::htmlquery {

namespace detail {

struct Tree {
  std::string source;  // gumbo's original-text pieces point into it
  GumboOutput* output = nullptr;
  // The output goes before source, since a destructor's body runs ahead of its members'
  // destructors. The default options fit because Parse changes nothing in its copy but max_errors,
  // so the deallocator is the one paired with the allocator used.
  ~Tree() {
    if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

}  // namespace detail

namespace {

const GumboNode* G(const void* p) { return static_cast<const GumboNode*>(p); }

bool IsElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

const GumboVector* ChildVector(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (IsElement(n)) return &n->v.element.children;
  return nullptr;
}

// Known tags come from gumbo's own table in lower case. For an unknown one the name is cut out of
// the source text, so Foo-Bar with attributes gives "foo-bar", as the exact comparison in
// MatchCompound needs.
std::string TagName(const GumboNode* n) {
  if (!IsElement(n)) return {};
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string out(piece.data ? piece.data : "", piece.length);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null means the attribute is absent, which callers keep apart from an empty value. The pointer
// belongs to the tree. The name is compared exactly, so it must be given in lower case.
const char* FindAttr(const GumboNode* n, std::string_view name) {
  if (!IsElement(n)) return nullptr;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned k = 0; k < attrs.length; ++k) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
    if (name == a->name) return a->value;
  }
  return nullptr;
}

// Compares whole blank-separated words: in "a  b" the token "b" is found, while "ab" does not
// contain "a". An empty token never matches, as k > start is required.
bool HasToken(std::string_view list, std::string_view token) {
  size_t k = 0;
  while (k < list.size()) {
    while (k < list.size() && (list[k] == ' ' || list[k] == '\t' || list[k] == '\n' || list[k] == '\r' ||
                               list[k] == '\f')) {
      ++k;
    }
    size_t start = k;
    while (k < list.size() && !(list[k] == ' ' || list[k] == '\t' || list[k] == '\n' || list[k] == '\r' ||
                                list[k] == '\f')) {
      ++k;
    }
    if (k > start && list.substr(start, k - start) == token) return true;
  }
  return false;
}

bool MatchCompound(const GumboNode* n, const Selector::Compound& c) {
  if (!IsElement(n)) return false;
  if (!c.tag.empty() && c.tag != "*" && TagName(n) != c.tag) return false;
  for (const std::string& id : c.ids) {
    const char* v = FindAttr(n, "id");
    if (!v || id != v) return false;
  }
  if (!c.classes.empty()) {
    const char* v = FindAttr(n, "class");
    if (!v) return false;
    for (const std::string& cls : c.classes) {
      if (!HasToken(v, cls)) return false;
    }
  }
  for (const Selector::Attribute& a : c.attributes) {
    const char* v = FindAttr(n, a.name);
    if (!v || (a.has_value && a.value != v)) return false;
  }
  return true;
}

// Whether compounds[0..idx] match `n` (compounds[idx]) and its ancestors.
bool MatchComplex(const GumboNode* n, const Selector::Complex& c, size_t idx) {
  if (!MatchCompound(n, c.compounds[idx])) return false;
  if (idx == 0) return true;
  char comb = c.combinators[idx - 1];
  // For a blank combinator each ancestor is a candidate, since the nearest match may fail further
  // left: with "ul > li a", an inner li under an ol is passed over and an outer li under a ul can
  // still match. The climb ends at the document node, which is no element. Recursion goes no
  // deeper than the number of compounds.
  for (const GumboNode* p = n->parent; p && IsElement(p); p = p->parent) {
    if (MatchComplex(p, c, idx - 1)) return true;
    if (comb == '>') return false;
  }
  return false;
}

bool MatchSelector(const GumboNode* n, const Selector& s) {
  for (const Selector::Complex& c : s.alternatives) {
    // Matching starts from the rightmost compound, the one that describes n itself.
    if (!c.compounds.empty() && MatchComplex(n, c, c.compounds.size() - 1)) return true;
  }
  return false;
}

// Visits the nodes below `root` in document order (not `root` itself).
template <class F>
void WalkBelow(const GumboNode* root, F&& visit) {
  std::vector<const GumboNode*> todo;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector* kids = ChildVector(n);
    if (!kids) return;
    // Pushed last to first, so the first child is popped next and its whole subtree comes before
    // its sibling.
    for (unsigned k = kids->length; k > 0; --k) todo.push_back(static_cast<const GumboNode*>(kids->data[k - 1]));
  };
  push_children(root);
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    visit(n);
    push_children(n);
  }
}

bool IsVoid(std::string_view tag) {
  static const std::set<std::string_view> kVoid = {"area",  "base",   "basefont", "bgsound", "br",    "col",
                                                   "embed", "frame",  "hr",       "img",     "input", "keygen",
                                                   "link",  "meta",   "param",    "source",  "track", "wbr"};
  return kVoid.contains(tag);
}

bool IsRawText(std::string_view tag) {
  static const std::set<std::string_view> kRaw = {"style",    "script",   "xmp",       "iframe",
                                                  "noembed",  "noframes", "plaintext", "noscript"};
  return kRaw.contains(tag);
}

// Quotes matter only inside an attribute value and angle brackets only in text, so each is escaped
// just there. The ampersand is escaped in both, or a literal "&lt;" would turn into "<" on the
// next parse.
void Escape(std::string& out, std::string_view s, bool attribute) {
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && k + 1 < s.size() && s[k + 1] == '\xA0') {
      out += "&nbsp;";
      // The no-break space is two bytes in UTF-8, C2 A0, and both are used up here.
      ++k;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// Serialises `root` (with itself when include_self) without recursion.
void Serialize(const GumboNode* root, bool include_self, std::string& out) {
  // A non-void element is put on the stack twice: once to write its start tag and once, with
  // closing set, for its end tag.
  struct Item {
    const GumboNode* node;
    bool closing;
  };
  std::vector<Item> todo;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector* kids = ChildVector(n);
    if (!kids) return;
    for (unsigned k = kids->length; k > 0; --k) todo.push_back({static_cast<const GumboNode*>(kids->data[k - 1]), false});
  };
  if (include_self) {
    todo.push_back({root, false});
  } else {
    push_children(root);
  }
  while (!todo.empty()) {
    Item item = todo.back();
    todo.pop_back();
    const GumboNode* n = item.node;
    if (item.closing) {
      out += "</" + TagName(n) + ">";
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT: {
        const GumboDocument& d = n->v.document;
        // Just the doctype's name is written, as the HTML serialisation algorithm has it; public
        // and system identifiers are left out.
        if (d.has_doctype) out += "<!DOCTYPE " + std::string(d.name) + ">";
        push_children(n);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        std::string tag = TagName(n);
        out += "<" + tag;
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned k = 0; k < attrs.length; ++k) {
          const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
          out += " ";
          out += a->name;
          out += "=\"";
          Escape(out, a->value, true);
          out += "\"";
        }
        out += ">";
        if (IsVoid(tag)) break;
        // The end tag goes under the children on the stack, so it is popped after the last of
        // them. For a p holding "a" and a b element, the output is the p start tag, "a", all of b,
        // then the p end tag.
        todo.push_back({n, true});
        push_children(n);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE: {
        const GumboNode* p = n->parent;
        // Escaping here would change the content: "a < b" in a script would come back as "a &lt;
        // b", which a parser does not decode inside a script.
        if (p && IsElement(p) && IsRawText(TagName(p))) {
          out += n->v.text.text;
        } else {
          Escape(out, n->v.text.text, false);
        }
        break;
      }
      case GUMBO_NODE_CDATA:
        out += "<![CDATA[";
        out += n->v.text.text;
        out += "]]>";
        break;
      case GUMBO_NODE_COMMENT:
        out += "<!--";
        out += n->v.text.text;
        out += "-->";
        break;
    }
  }
}

bool IsTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Elements whose end tag may be left out, or that have none: they do not
// count towards the nesting estimate.
bool ClosesItself(std::string_view tag) {
  static const std::set<std::string_view> kTags = {
      "html", "head",  "body",  "p",     "li",      "dt",       "dd",    "td",  "th", "tr", "option",
      "optgroup", "rb", "rt", "rtc", "rp", "thead", "tbody", "tfoot", "colgroup", "caption"};
  return kTags.contains(tag) || IsVoid(tag);
}

// Title and textarea are added to the raw-text tags: a parser reads no tags inside them, though it
// does decode entities, so Serialize still escapes their text.
bool SkipsContent(std::string_view tag) {
  return tag == "script" || tag == "style" || tag == "textarea" || tag == "title" || IsRawText(tag);
}

// The length of the prefix of `html` whose estimated element nesting stays
// within kMaxNesting. gumbo's time grows with the square of the nesting and
// its own clean-up recurses over the tree, so a hostile page of a few
// megabytes of open tags would stall the parse for minutes or overflow the
// stack; such a page is parsed up to the tag that nests too deep.
size_t NestingPrefix(std::string_view html) {
  constexpr int kMaxNesting = 512;
  int depth = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // The variable at stays on the "<", the place to cut, while i moves on so that each turn makes
    // progress.
    size_t at = i++;
    if (html.substr(at, 4) == "<!--") {
      size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) return html.size();
      i = end + 3;
      continue;
    }
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < html.size() && IsTagChar(html[i])) ++i;
    // A "<" with no name after it, as in "a < b" or a doctype, opens no element.
    if (i == name_start) continue;
    std::string tag = lang::ToLowerASCII(html.substr(name_start, i - name_start));
    size_t gt = html.find('>', i);
    if (gt == std::string_view::npos) return html.size();
    bool self_closing = gt > 0 && html[gt - 1] == '/';
    i = gt + 1;
    if (closing) {
      if (!ClosesItself(tag) && depth > 0) --depth;
      continue;
    }
    if (SkipsContent(tag)) {
      // Raw text runs to the matching end tag.
      std::string end_tag = "</" + tag;
      size_t k = i;
      while (true) {
        k = html.find("</", k);
        if (k == std::string_view::npos) return html.size();
        // An end tag of the same name is looked for, in upper or lower case, so other end tags
        // quoted in a script are passed over.
        if (lang::ToLowerASCII(html.substr(k, end_tag.size())) == end_tag) break;
        k += 2;
      }
      i = k;
      continue;
    }
    if (self_closing || ClosesItself(tag)) continue;
    // The 512th counted tag is kept and the 513th cuts the text just before itself: 600 div start
    // tags in a row leave 512 * 5 = 2560 bytes.
    if (++depth > kMaxNesting) return at;
  }
  return html.size();
}

}  // namespace

Node::Type Node::type() const {
  switch (G(node_)->type) {
    case GUMBO_NODE_DOCUMENT: return Type::kDocument;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return Type::kElement;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: return Type::kText;
    case GUMBO_NODE_COMMENT: return Type::kComment;
  }
  return Type::kOther;
}

std::string Node::Tag() const { return TagName(G(node_)); }

std::optional<std::string> Node::Attr(std::string_view name) const {
  const char* v = FindAttr(G(node_), name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> Node::Attrs() const {
  std::vector<std::pair<std::string, std::string>> out;
  const GumboNode* n = G(node_);
  if (!IsElement(n)) return out;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned k = 0; k < attrs.length; ++k) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
    out.emplace_back(a->name, a->value);
  }
  return out;
}

// Comment text is returned too, unlike in Text, which leaves comments out.
std::string Node::Data() const {
  const GumboNode* n = G(node_);
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA ||
      n->type == GUMBO_NODE_COMMENT) {
    return n->v.text.text;
  }
  return {};
}

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  const GumboVector* kids = ChildVector(G(node_));
  if (!kids) return out;
  // Each handle shares ownership of the tree, so a child may outlive the Node and Document it came
  // from.
  for (unsigned k = 0; k < kids->length; ++k) out.push_back(Node(tree_, kids->data[k]));
  return out;
}

Node Node::Parent() const {
  const GumboNode* p = G(node_)->parent;
  // The document node has no parent. Other than valid and the comparison, the methods read through
  // node_, so check valid before using a result from here or from SelectFirst.
  return p ? Node(tree_, p) : Node();
}

std::string Node::Text() const {
  const GumboNode* n = G(node_);
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    return n->v.text.text;
  }
  std::string out;
  // Text at any depth is joined with nothing between, script and style content included: a p with
  // "one " and a bold "two" gives "one two".
  WalkBelow(n, [&](const GumboNode* d) {
    if (d->type == GUMBO_NODE_TEXT || d->type == GUMBO_NODE_WHITESPACE || d->type == GUMBO_NODE_CDATA) {
      out += d->v.text.text;
    }
  });
  return out;
}

std::string Node::InnerHTML() const {
  std::string out;
  Serialize(G(node_), false, out);
  return out;
}

std::string Node::OuterHTML() const {
  std::string out;
  Serialize(G(node_), true, out);
  return out;
}

std::vector<Node> Node::Select(const Selector& selector) const {
  std::vector<Node> out;
  WalkBelow(G(node_), [&](const GumboNode* d) {
    // A node is added once however many alternatives it matches, and document order holds across
    // the alternatives.
    if (MatchSelector(d, selector)) out.push_back(Node(tree_, d));
  });
  return out;
}

Node Node::SelectFirst(const Selector& selector) const {
  std::vector<Node> all = Select(selector);
  return all.empty() ? Node() : all.front();
}

bool Node::Matches(const Selector& selector) const { return MatchSelector(G(node_), selector); }

Node Document::Root() const { return Node(tree_, tree_->output->document); }

Document Parse(std::string_view html) {
  auto tree = std::make_shared<detail::Tree>();
  // The tree's own copy is parsed, not the caller's text, because gumbo keeps pointers into its
  // input and TagName reads through them later. The copy must be in place before the parse and
  // must not move or change afterwards; the Tree stays where make_shared put it.
  tree->source = std::string(html.substr(0, NestingPrefix(html)));
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are of no use here, and each keeps a copy of the open elements
  tree->output = gumbo_parse_with_options(&options, tree->source.data(), tree->source.size());
  Document doc;
  doc.tree_ = std::move(tree);
  return doc;
}

}  // namespace quillmesh::tools::internal::htmlquery
