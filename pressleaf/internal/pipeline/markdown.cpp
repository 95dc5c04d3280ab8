// The Markdown engine: cmark-gfm set up from a MarkdownOptions, and the
// tree rewrites for what the engine has no extension of its own for
// (highlighted code, math blocks, heading ids, definition lists, links
// opening in a new tab).
#include "pressleaf/internal/pipeline/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/texttemplate/text.h"
#include "pressleaf/internal/pipeline/headings.h"
#include "pressleaf/internal/pipeline/highlight.h"
#include "pressleaf/internal/pipeline/math.h"
#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {

const lang::error kHTMLConversionFailed = lang::NewError("HTML conversion failed");

namespace {

using ::framework::lib::texttemplate::EscapeHTML;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using SpentNodes = std::vector<std::unique_ptr<cmark_node, NodeFree>>;

lang::error conversionFailed(const char* why) {
  return lang::Errorf("%w: %w", kHTMLConversionFailed, lang::NewError(why));
}

int engineOptions(const MarkdownOptions& o) {
  int flags = CMARK_OPT_DEFAULT;
  if (o.HardBreaks) flags |= CMARK_OPT_HARDBREAKS;
  if (o.Footnotes) flags |= CMARK_OPT_FOOTNOTES;
  if (o.SmartPunctuation) flags |= CMARK_OPT_SMART;
  return flags;
}

void attachExtensions(cmark_parser* parser, const MarkdownOptions& o) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  if (o.Math) cmark_parser_attach_syntax_extension(parser, MathExtension());
  const std::pair<const char*, bool> gfm[] = {
      {"table", o.Tables}, {"strikethrough", o.Strikethrough}, {"autolink", o.Autolinks}, {"tasklist", o.TaskLists}};
  for (const auto& [name, wanted] : gfm) {
    if (!wanted) continue;
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
}

cmark_node* customNode(cmark_node_type type, const std::string& enter, const std::string& exit) {
  cmark_node* n = cmark_node_new(type);
  cmark_node_set_on_enter(n, enter.c_str());
  cmark_node_set_on_exit(n, exit.c_str());
  return n;
}

// A custom block's text is written as it stands.
void replaceWithHTML(cmark_node* node, const std::string& html) {
  cmark_node_replace(node, customNode(CMARK_NODE_CUSTOM_BLOCK, html, ""));
  cmark_node_free(node);
}

void moveChildren(cmark_node* from, cmark_node* to) {
  while (cmark_node* child = cmark_node_first_child(from)) {
    cmark_node_unlink(child);
    cmark_node_append_child(to, child);
  }
}

// Schemes that the HTML renderer blanks out; such links stay as they are so
// the renderer still does.
bool unsafeScheme(std::string_view scheme) {
  return scheme == "javascript" || scheme == "vbscript" || scheme == "file" || scheme == "data";
}

// "//host/..." or "scheme:..." (RFC 3986 scheme letters).
bool absoluteURL(std::string_view url, std::string& scheme) {
  if (url.starts_with("//")) return true;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  scheme = lang::ToLowerASCII(url.substr(0, colon));
  return true;
}

// A link that leaves the site opens in a new tab.
void openInNewTab(cmark_node* link) {
  const char* url = cmark_node_get_url(link);
  std::string scheme;
  if (!url || !absoluteURL(url, scheme) || unsafeScheme(scheme)) return;
  std::string enter = "<a href=\"" + EscapeHTML(url) + "\"";
  if (const char* title = cmark_node_get_title(link); title && *title) enter += " title=\"" + EscapeHTML(title) + "\"";
  enter += " target=\"_blank\">";
  cmark_node* a = customNode(CMARK_NODE_CUSTOM_INLINE, enter, "</a>");
  moveChildren(link, a);
  cmark_node_replace(link, a);
  cmark_node_free(link);
}

// A paragraph of a term line followed only by ": definition" lines becomes
// a definition list. The paragraph is unlinked into `spent` rather than
// freed: its inline texts still point into its buffer.
void definitionList(cmark_node* paragraph, SpentNodes& spent) {
  std::vector<std::vector<cmark_node*>> lines(1);
  for (cmark_node* child = cmark_node_first_child(paragraph); child; child = cmark_node_next(child)) {
    cmark_node_type t = cmark_node_get_type(child);
    if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
      lines.emplace_back();
    } else {
      lines.back().push_back(child);
    }
  }
  if (lines.size() < 2 || lines.front().empty()) return;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || cmark_node_get_type(lines[i].front()) != CMARK_NODE_TEXT) return;
    const char* lit = cmark_node_get_literal(lines[i].front());
    if (!lit || lit[0] != ':' || (lit[1] != ' ' && lit[1] != '\t')) return;
  }
  cmark_node* dl = customNode(CMARK_NODE_CUSTOM_BLOCK, "<dl>", "</dl>");
  for (size_t i = 0; i < lines.size(); ++i) {
    cmark_node* item = i == 0 ? customNode(CMARK_NODE_CUSTOM_INLINE, "<dt>", "</dt>\n")
                              : customNode(CMARK_NODE_CUSTOM_INLINE, "<dd>", "</dd>\n");
    if (i > 0) {
      cmark_node* first = lines[i].front();
      std::string rest = std::string(cmark_node_get_literal(first)).substr(1);
      rest.erase(0, rest.find_first_not_of(" \t"));
      cmark_node_set_literal(first, rest.c_str());
    }
    for (cmark_node* n : lines[i]) {
      cmark_node_unlink(n);
      cmark_node_append_child(item, n);
    }
    cmark_node_append_child(dl, item);
  }
  cmark_node_replace(paragraph, dl);
  spent.emplace_back(paragraph);
}

bool wordCharacter(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// The text node's last (or first) character, 0 when `node` is no text.
unsigned char textEdge(cmark_node* node, bool last) {
  if (!node || cmark_node_get_type(node) != CMARK_NODE_TEXT) return 0;
  const char* lit = cmark_node_get_literal(node);
  if (!lit || !*lit) return 0;
  return static_cast<unsigned char>(last ? lit[std::strlen(lit) - 1] : lit[0]);
}

cmark_node* textNode(const char* text) {
  cmark_node* n = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(n, text);
  return n;
}

// Emphasis touching a letter or digit on either side is put back as the
// text it was written as ("*" or "**" around its content). Only "*" can
// get there: "_" inside a word never opens emphasis.
void unwrapIntrawordEmphasis(cmark_node* emph, SpentNodes& spent) {
  if (!wordCharacter(textEdge(cmark_node_previous(emph), true)) &&
      !wordCharacter(textEdge(cmark_node_next(emph), false))) {
    return;
  }
  const char* mark = cmark_node_get_type(emph) == CMARK_NODE_STRONG ? "**" : "*";
  cmark_node_insert_before(emph, textNode(mark));
  while (cmark_node* child = cmark_node_first_child(emph)) {
    cmark_node_unlink(child);
    cmark_node_insert_before(emph, child);
  }
  cmark_node_insert_before(emph, textNode(mark));
  cmark_node_unlink(emph);
  spent.emplace_back(emph);
}

// 1/2, 1/4 and 3/4 standing alone become ½, ¼ and ¾.
void typographicFractions(cmark_node* text) {
  static const std::pair<std::string_view, std::string_view> kFractions[] = {
      {"1/2", "\u00bd"}, {"1/4", "\u00bc"}, {"3/4", "\u00be"}};
  const char* lit = cmark_node_get_literal(text);
  if (!lit || !std::strchr(lit, '/')) return;
  std::string_view in = lit;
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < in.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kFractions) {
      if (in.compare(i, from.size(), from) != 0) continue;
      auto before = i == 0 ? 0 : static_cast<unsigned char>(in[i - 1]);
      auto after = i + from.size() < in.size() ? static_cast<unsigned char>(in[i + from.size()]) : 0;
      if (wordCharacter(before) || before == '/' || wordCharacter(after) || after == '/') continue;
      out += to;
      i += from.size();
      replaced = changed = true;
      break;
    }
    if (!replaced) out += in[i++];
  }
  if (changed) cmark_node_set_literal(text, out.c_str());
}

// The ids of the headings in document order; "" for a heading that gets
// none.
std::vector<std::string> headingIDs(const std::vector<cmark_node*>& headings, const MarkdownOptions& o) {
  std::map<std::string, int> used;
  std::vector<std::string> ids;
  for (cmark_node* h : headings) {
    std::string id = o.HeadingAttributes ? TakeHeadingAttributeID(h) : "";
    if (!id.empty()) {
      ++used[id];
    } else if (o.HeadingIDs) {
      id = HeadingID(HeadingText(h), used);
    }
    ids.push_back(id);
  }
  return ids;
}

// Applies the rewrites the options ask for; returns the heading ids. Nodes
// taken out of the tree go to `spent`, to be freed after rendering.
std::vector<std::string> rewriteTree(cmark_node* root, const MarkdownOptions& o, SpentNodes& spent) {
  // One text node per run of text, so a "{#id}" split by the inline parser
  // is seen whole.
  cmark_consolidate_text_nodes(root);
  std::vector<cmark_node*> headings, links, paragraphs, code, math, emphasis, texts;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: headings.push_back(node); break;
      case CMARK_NODE_LINK: links.push_back(node); break;
      case CMARK_NODE_PARAGRAPH: paragraphs.push_back(node); break;
      case CMARK_NODE_CODE_BLOCK: code.push_back(node); break;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG: emphasis.push_back(node); break;
      case CMARK_NODE_TEXT: texts.push_back(node); break;
      default:
        if (IsMathBlock(node)) math.push_back(node);
    }
  }
  cmark_iter_free(iter);

  if (o.SmartPunctuation) {
    for (cmark_node* text : texts) typographicFractions(text);
  }
  // Innermost first, so an outer emphasis sees its neighbours as text.
  if (o.NoIntrawordEmphasis) {
    for (auto it = emphasis.rbegin(); it != emphasis.rend(); ++it) unwrapIntrawordEmphasis(*it, spent);
  }
  std::vector<std::string> ids = headingIDs(headings, o);
  if (o.ExternalLinksInNewTab) {
    for (cmark_node* link : links) openInNewTab(link);
  }
  if (o.DefinitionLists) {
    for (cmark_node* p : paragraphs) definitionList(p, spent);
  }
  if (o.Highlight) {
    for (cmark_node* node : code) {
      const char* fence = cmark_node_get_fence_info(node);
      std::string info = fence ? fence : "";
      const char* literal = cmark_node_get_literal(node);
      replaceWithHTML(node, HighlightCode(literal ? literal : "", info.substr(0, info.find_first_of(" \t{"))));
    }
  }
  for (cmark_node* node : math) replaceWithHTML(node, RenderMathBlock(node));
  return ids;
}

}  // namespace

lang::Result<std::string> RenderMarkdown(const lang::Context& ctx, std::string_view markdown,
                                         const MarkdownOptions& options) {
  if (ctx.Done()) return lang::Fail(ctx.Err());
  const int flags = engineOptions(options);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(flags));
  if (!parser) return lang::Fail(conversionFailed("no parser"));
  attachExtensions(parser.get(), options);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return lang::Fail(conversionFailed("parse failed"));
  if (ctx.Done()) return lang::Fail(ctx.Err());
  SpentNodes spent;
  std::vector<std::string> ids = rewriteTree(doc.get(), options, spent);
  char* rendered = cmark_render_html(doc.get(), flags, cmark_parser_get_syntax_extensions(parser.get()));
  if (!rendered) return lang::Fail(conversionFailed("render failed"));
  std::string body = AddHeadingIDs(rendered, ids);
  std::free(rendered);
  if (ctx.Done()) return lang::Fail(ctx.Err());
  return body;
}

namespace {

class MarkdownConverter final : public HTMLConverter {
 public:
  explicit MarkdownConverter(const MarkdownOptions& options) : options_(options) {}

  lang::Result<std::string> ToHTML(const lang::Context& ctx, std::string_view markdown) const override {
    auto body = RenderMarkdown(ctx, markdown, options_);
    if (!body) return body;
    return lang::Sprintf(
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Document</title>\n</head>\n<body>\n%s\n"
        "</body>\n</html>",
        *body);
  }

 private:
  const MarkdownOptions options_;
};

}  // namespace

std::shared_ptr<HTMLConverter> NewMarkdownConverter(const MarkdownOptions& options) {
  return std::make_shared<MarkdownConverter>(options);
}

}  // namespace pressleaf::pipeline
