/*
 * Adds two constructs to cmark-gfm: a "$" span found while inline text is parsed, and a "$$" block
 * gathered line by line while blocks are parsed. A span becomes a custom inline node that carries
 * its own tags, while a block only collects raw lines in a state object hung on its node, which
 * RenderMathBlock later turns into HTML. The block's node type exists only after MathExtension has
 * run once, so that call has to come before parsing.
 */
#include "pressleaf/internal/pipeline/math.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/lib/texttemplate/text.h"
// The inline parser's text (cmark_chunk), from the engine's own headers.
#include <cmark-gfm/chunk.h>

namespace pressleaf::pipeline {

namespace {

using ::framework::lib::texttemplate::EscapeHTML;

// Stays NONE until MathExtension registers the type; IsMathBlock checks for that, so a node of
// type NONE is not taken for math.
cmark_node_type gMathBlockType = CMARK_NODE_NONE;

// The lines of an open math block; `closed` once its closing line came.
struct MathBlockState {
  // Kept without line endings; RenderMathBlock puts a "\n" back after each.
  std::vector<std::string> lines;
  bool closed = false;
};

// The node owns its state: cmark calls this when it frees the node, which pairs with the new in
// openBlock.
void freeState(cmark_mem*, void* data) { delete static_cast<MathBlockState*>(data); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// "$$" followed by nothing but whitespace.
bool isFenceLine(std::string_view line) {
  if (!line.starts_with("$$")) return false;
  for (char c : line.substr(2)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string_view lineFrom(unsigned char* input, int len, int offset) {
  // An offset past the end must not reach the subtraction, where a negative length would become a
  // huge size_t.
  if (offset >= len) return {};
  return std::string_view(reinterpret_cast<const char*>(input) + offset, static_cast<size_t>(len - offset));
}

// Consumes the rest of the line up to its line ending, which the engine
// must still see to know that nothing else follows on the line.
void consumeLine(cmark_parser* parser, unsigned char* input, int len) {
  int end = len;
  while (end > 0 && (input[end - 1] == '\n' || input[end - 1] == '\r')) --end;
  const int offset = cmark_parser_get_offset(parser);
  // The final 0 makes the count bytes rather than columns, so a tab is a single step.
  if (end > offset) cmark_parser_advance_offset(parser, reinterpret_cast<char*>(input), end - offset, 0);
}

// Returning nullptr leaves the "$" to the parser as ordinary text, so each rule below rejects
// simply by returning.
cmark_node* matchInline(cmark_syntax_extension*, cmark_parser*, cmark_node*, unsigned char character,
                        cmark_inline_parser* ip) {
  if (character != '$') return nullptr;
  const cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
  const int start = cmark_inline_parser_get_offset(ip);
  const std::string_view text(reinterpret_cast<const char*>(chunk->data), static_cast<size_t>(chunk->len));
  if (start > 0 && isDigit(text[start - 1])) return nullptr;
  size_t close = std::string_view::npos;
  // The scan ends at a line break, so a formula cannot span lines. In "$a\$b$" the "$" after the
  // backslash is skipped and the last one closes; the backslash stays in the formula.
  for (size_t i = start + 1; i < text.size() && text[i] != '\n' && text[i] != '\r'; ++i) {
    if (text[i] == '$' && text[i - 1] != '\\') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return nullptr;
  std::string_view formula = text.substr(start + 1, close - start - 1);
  // This keeps prices as text: in "costs $5 and $10." the candidate formula is "5 and ", which
  // ends in a blank.
  if (!formula.empty() && (isBlank(formula.front()) || isBlank(formula.back()))) return nullptr;
  if (close + 1 < text.size() && isDigit(text[close + 1])) return nullptr;

  cmark_node* node = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(node, "<span class=\"math-inline\">");
  cmark_node_set_on_exit(node, "</span>");
  if (!formula.empty()) {
    // A text node is escaped on rendering but not parsed again, so "*" inside a formula opens no
    // emphasis.
    cmark_node* raw = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(raw, std::string(formula).c_str());
    cmark_node_append_child(node, raw);
  }
  // Without this step the parser would read the formula and its closing "$" a second time.
  cmark_inline_parser_set_offset(ip, static_cast<int>(close + 1));
  return node;
}

cmark_node* openBlock(cmark_syntax_extension* self, int indented, cmark_parser* parser, cmark_node* parent,
                      unsigned char* input, int len) {
  // Enough indentation makes the line code, so no block opens.
  if (indented) return nullptr;
  std::string_view line = lineFrom(input, len, cmark_parser_get_first_nonspace(parser));
  if (!isFenceLine(line)) return nullptr;
  cmark_node* node =
      cmark_parser_add_child(parser, parent, gMathBlockType, cmark_parser_get_first_nonspace_column(parser));
  if (!node) return nullptr;
  cmark_node_set_syntax_extension(node, self);
  cmark_node_set_user_data(node, new MathBlockState());
  cmark_node_set_user_data_free_func(node, freeState);
  consumeLine(parser, input, len);
  return node;
}

// Runs for each later line while the block is open; 1 keeps the line in the block, 0 ends it. The
// closing fence still returns 1, so it is not parsed as a new opening, and the next line finds
// `closed` set.
int matchBlock(cmark_syntax_extension*, cmark_parser* parser, unsigned char* input, int len, cmark_node* container) {
  auto* state = static_cast<MathBlockState*>(cmark_node_get_user_data(container));
  if (!state || state->closed) return 0;
  const int offset = cmark_parser_get_offset(parser);
  std::string_view rest = lineFrom(input, len, offset);
  size_t lead = rest.find_first_not_of(" \t");
  if (lead != std::string_view::npos && lead < 4 && isFenceLine(rest.substr(lead))) {
    state->closed = true;
  } else {
    std::string_view line = rest;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Blank lines are stored too, so they do not end the block.
    state->lines.emplace_back(line);
  }
  consumeLine(parser, input, len);
  return 1;
}

int canContain(cmark_syntax_extension*, cmark_node*, cmark_node_type) { return 0; }
int containsInlines(cmark_syntax_extension*, cmark_node*) { return 0; }

const char* typeString(cmark_syntax_extension*, cmark_node* node) {
  return cmark_node_get_type(node) == gMathBlockType ? "MathBlock" : "<unknown>";
}

}  // namespace

cmark_syntax_extension* MathExtension() {
  static cmark_syntax_extension* ext = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    gMathBlockType = cmark_syntax_extension_add_node(0);
    ext = cmark_syntax_extension_new("math");
    // The inline parser stops only at registered characters; without this entry matchInline would
    // not be called for "$".
    cmark_llist* special = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                              reinterpret_cast<void*>(static_cast<intptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(ext, special);
    cmark_syntax_extension_set_match_inline_func(ext, matchInline);
    cmark_syntax_extension_set_open_block_func(ext, openBlock);
    cmark_syntax_extension_set_match_block_func(ext, matchBlock);
    cmark_syntax_extension_set_can_contain_func(ext, canContain);
    cmark_syntax_extension_set_contains_inlines_func(ext, containsInlines);
    cmark_syntax_extension_set_get_type_string_func(ext, typeString);
  });
  return ext;
}

bool IsMathBlock(cmark_node* node) {
  return gMathBlockType != CMARK_NODE_NONE && cmark_node_get_type(node) == gMathBlockType;
}

std::string RenderMathBlock(cmark_node* node) {
  std::string out = "<div class=\"math-block\">";
  if (auto* state = static_cast<MathBlockState*>(cmark_node_get_user_data(node))) {
    for (const std::string& line : state->lines) out += EscapeHTML(line) + "\n";
  }
  return out + "</div>";
}

}  // namespace pressleaf::pipeline
