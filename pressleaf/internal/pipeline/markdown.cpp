// Markdown to an HTML document through cmark-gfm: the GitHub extensions and
// footnotes, the math syntax of math.h, fenced code through the highlighter,
// and an id on every heading.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/lib/texttemplate/text.h"
#include "pressleaf/internal/pipeline/headings.h"
#include "pressleaf/internal/pipeline/highlight.h"
#include "pressleaf/internal/pipeline/math.h"
#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {

const lang::error kHTMLConversionFailed = lang::NewError("HTML conversion failed");

namespace {


constexpr int kOptions = CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Fenced and indented code becomes the highlighter's markup; math blocks
// their element. Both become custom blocks, whose text the renderer writes
// as it stands. Returns the ids of the headings in document order.
std::vector<std::string> rewriteTree(cmark_node* root) {
  std::vector<cmark_node*> code;
  std::vector<cmark_node*> headings;
  std::vector<cmark_node*> math;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_CODE_BLOCK) code.push_back(node);
    if (type == CMARK_NODE_HEADING) headings.push_back(node);
    if (IsMathBlock(node)) math.push_back(node);
  }
  cmark_iter_free(iter);

  auto replaceWith = [](cmark_node* node, const std::string& html) {
    cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    cmark_node_set_on_enter(block, html.c_str());
    cmark_node_set_on_exit(block, "");
    cmark_node_replace(node, block);
    cmark_node_free(node);
  };
  for (cmark_node* node : code) {
    std::string info = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
    std::string language = info.substr(0, info.find_first_of(" \t{"));
    replaceWith(node, HighlightCode(cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "", language));
  }
  for (cmark_node* node : math) replaceWith(node, RenderMathBlock(node));

  std::map<std::string, int> used;
  std::vector<std::string> ids;
  for (cmark_node* node : headings) {
    ids.push_back(HeadingID(HeadingText(node), used));
  }
  return ids;
}

class MarkdownConverter final : public HTMLConverter {
 public:
  lang::Result<std::string> ToHTML(const lang::Context& ctx, std::string_view markdown) const override {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
    if (!parser) return lang::Fail(lang::Errorf("%w: %w", kHTMLConversionFailed, lang::NewError("no parser")));
    // Math first: the table extension claims every line that continues a
    // paragraph, so an extension after it could not open a block there.
    cmark_parser_attach_syntax_extension(parser.get(), MathExtension());
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
        cmark_parser_attach_syntax_extension(parser.get(), ext);
      }
    }
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
    if (!doc) return lang::Fail(lang::Errorf("%w: %w", kHTMLConversionFailed, lang::NewError("parse failed")));
    if (ctx.Done()) return lang::Fail(ctx.Err());
    std::vector<std::string> ids = rewriteTree(doc.get());
    char* rendered = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
    if (!rendered) return lang::Fail(lang::Errorf("%w: %w", kHTMLConversionFailed, lang::NewError("render failed")));
    std::string body = AddHeadingIDs(rendered, ids);
    std::free(rendered);
    if (ctx.Done()) return lang::Fail(ctx.Err());
    return lang::Sprintf(
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Document</title>\n</head>\n<body>\n%s\n"
        "</body>\n</html>",
        body);
  }
};

}  // namespace

std::shared_ptr<HTMLConverter> NewMarkdownConverter() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return std::make_shared<MarkdownConverter>();
}

}  // namespace pressleaf::pipeline
