/*
 * Parses HTML with gumbo and writes the tree back as text, with new values for chosen attributes.
 * ParseHTML picks document or fragment mode and builds a ParsedHTML, which owns both the source
 * text and the gumbo tree. A caller can reach the attributes through Root, collect replacements
 * keyed by attribute address, and hand them to Render, which walks the same tree recursively.
 * Those keys mean nothing to another ParsedHTML or once this one is destroyed.
 */
#include "pressleaf/internal/pipeline/html_serialize.h"

#include <gumbo.h>

#include <algorithm>

#include "framework/core/lang/strings.h"

namespace pressleaf::pipeline {

namespace {

bool isVoid(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

bool isRawText(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_IFRAME ||
         tag == GUMBO_TAG_NOEMBED || tag == GUMBO_TAG_NOFRAMES || tag == GUMBO_TAG_PLAINTEXT;
}

// Gumbo delivers text and attribute values with character references decoded, so they must be
// encoded again. Attribute values stand between double quotes, so there the quote is escaped and
// angle brackets stay: a<"b" becomes a<&#34;b&#34; in an attribute and a&lt;"b" in text.
void escapeText(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += attribute ? "<" : "&lt;"; break;
      case '>': out += attribute ? ">" : "&gt;"; break;
      case '"': out += attribute ? "&#34;" : "\""; break;
      default: out += c;
    }
  }
}

// Tags unknown to gumbo, such as custom elements, take their name from the source.
// gumbo_tag_from_original_text narrows the piece from the whole tag to its name, still pointing
// into the parsed text, which must be alive here.
std::string tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lang::ToLowerASCII(std::string_view(piece.data, piece.length));
}

void render(std::string& out, const GumboNode* node, const Overrides& overrides, bool raw);

void renderChildren(std::string& out, const GumboVector& children, const Overrides& overrides, bool raw) {
  for (unsigned i = 0; i < children.length; ++i) render(out, static_cast<const GumboNode*>(children.data[i]), overrides, raw);
}

void render(std::string& out, const GumboNode* node, const Overrides& overrides, bool raw) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: {
      const GumboDocument& doc = node->v.document;
      if (doc.has_doctype) out.append("<!DOCTYPE ").append(doc.name).append(">");
      renderChildren(out, doc.children, overrides, false);
      return;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& el = node->v.element;
      const std::string name = tagName(el);
      out.append("<").append(name);
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        out.append(" ").append(attr->name).append("=\"");
        auto it = overrides.find(attr);
        // An override is escaped just like a parsed value, so it has to be plain text, not already
        // encoded.
        escapeText(out, it != overrides.end() ? std::string_view(it->second) : std::string_view(attr->value), true);
        out += "\"";
      }
      out += ">";
      if (isVoid(el.tag)) return;
      renderChildren(out, el.children, overrides, isRawText(el.tag));
      out.append("</").append(name).append(">");
      return;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
      // The parser does not decode references in script or style content, so escaping would change
      // it: a && b would become a &amp;&amp; b.
      if (raw) {
        out += node->v.text.text;
      } else {
        escapeText(out, node->v.text.text, false);
      }
      return;
    case GUMBO_NODE_CDATA:
      out.append("<![CDATA[").append(node->v.text.text).append("]]>");
      return;
    case GUMBO_NODE_COMMENT:
      out.append("<!--").append(node->v.text.text).append("-->");
      return;
  }
}

bool looksLikeDocument(std::string_view html) {
  size_t start = html.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  const std::string head = lang::ToLowerASCII(html.substr(start, 9));
  return head.starts_with("<!doctype") || head.starts_with("<html");
}

}  // namespace

ParsedHTML::ParsedHTML(std::string text, bool fragment)
    : text_(std::make_unique<std::string>(std::move(text))), fragment_(fragment) {
  GumboOptions options = kGumboDefaultOptions;
  if (fragment_) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  output_ = gumbo_parse_with_options(&options, text_->data(), text_->size());
}

ParsedHTML::~ParsedHTML() {
  if (output_) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

// The string object keeps its heap address, so gumbo's pointers into it survive the move. Clearing
// other.output_ keeps the tree from being destroyed twice.
ParsedHTML::ParsedHTML(ParsedHTML&& other) noexcept
    : text_(std::move(other.text_)), output_(other.output_), fragment_(other.fragment_) {
  other.output_ = nullptr;
}

GumboNode* ParsedHTML::Root() const { return fragment_ ? output_->root : output_->document; }

std::string ParsedHTML::Render(const Overrides& overrides) const {
  std::string out;
  if (fragment_) {
    // The root of a fragment is an element supplied by the parser, so only its children are
    // written.
    renderChildren(out, output_->root->v.element.children, overrides, false);
  } else {
    render(out, output_->document, overrides, false);
  }
  return out;
}

lang::Result<ParsedHTML> ParseHTML(std::string_view html) {
  ParsedHTML parsed{std::string(html), !looksLikeDocument(html)};
  // Root reads through output_, so the null check has to come first.
  if (!parsed.output_ || !parsed.Root()) return lang::Fail(lang::NewError("failed to parse HTML"));
  return parsed;
}

}  // namespace pressleaf::pipeline
