// The converter walks the tree once: a container's children become blocks
// (a run of inline children is one paragraph), inline elements become
// Markdown spans. Text is escaped where CommonMark would read it as syntax.
#include "quillmesh/tools/internal/markdown/markdown.h"

#include <optional>
#include <set>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url.h"

namespace quillmesh::tools::internal::markdown {

namespace util = framework::core::util;
using htmlquery::Node;

namespace {

// Deeper than this, what is left of the tree is taken as plain text.
constexpr int kMaxDepth = 200;
// Stands for a hard line break until whitespace is collapsed.
constexpr char kBreak = '\x01';

// Decides in Blocks whether a child ends the open paragraph. A tag in neither this set nor that of
// IsSkipped, such as span, is treated as inline.
bool IsBlock(std::string_view tag) {
  static const std::set<std::string_view> kBlocks = {
      "address", "article", "aside", "blockquote", "body", "center", "dd", "details", "dialog", "div",
      "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
      "header", "hgroup", "hr", "html", "li", "main", "nav", "ol", "p", "pre", "section", "summary", "table",
      "ul", "tbody", "thead", "tfoot", "tr", "caption"};
  return kBlocks.contains(tag);
}

bool IsSkipped(std::string_view tag) {
  static const std::set<std::string_view> kSkipped = {"head",   "script", "style",    "template", "iframe",
                                                      "object", "embed",  "svg",      "canvas",   "select",
                                                      "input",  "textarea", "title",  "meta",     "link",
                                                      "base",   "noframes", "audio",  "video",    "map"};
  return kSkipped.contains(tag);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<' || c == '>' || c == '|') {
      out += '\\';
    } else if (c == '&') {
      // Only what would read as an entity.
      size_t k = i + 1;
      while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '#')) ++k;
      // "AT&T" stays as it is, while a visible "&copy;" becomes "\&copy;", or a Markdown reader
      // would show the sign in place of the text.
      if (k > i + 1 && k < text.size() && text[k] == ';') out += '\\';
    }
    out += c;
  }
  return out;
}

// Runs of white space become one blank; kBreak stays.
std::string Collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    // Leading blanks are dropped, while trailing ones leave a single blank, so "  a   b  " gives
    // "a b ".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space && !out.empty()) out += ' ';
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsSpace(s[b]) || s[b] == kBreak)) ++b;
  while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == kBreak)) --e;
  return std::string(s.substr(b, e - b));
}

// A text that must stay on one line (headings, table cells).
std::string OneLine(std::string_view s) {
  // Collapsed twice: a br with a blank on each side leaves three blanks in a row once the break is
  // replaced, and the second pass makes them one.
  std::string out = Collapse(s);
  for (char& c : out) {
    if (c == kBreak) c = ' ';
  }
  return Trim(Collapse(out));
}

// A line that CommonMark would read as a block marker gets its first
// character escaped.
std::string EscapeLineStart(std::string line) {
  if (line.empty()) return line;
  char c = line[0];
  if (c == '#' || c == '-' || c == '+' || c == '=' || c == '~') return "\\" + line;
  size_t k = 0;
  while (k < line.size() && std::isdigit(static_cast<unsigned char>(line[k]))) ++k;
  // "2024. A year" would open a numbered list, so it becomes "2024\. A year".
  if (k > 0 && k < line.size() && (line[k] == '.' || line[k] == ')')) line.insert(k, "\\");
  return line;
}

std::string Paragraph(std::string_view raw) {
  std::string s = Collapse(raw);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t at = s.find(kBreak, start);
    std::string line = Trim(std::string_view(s).substr(start, at == std::string::npos ? std::string::npos : at - start));
    // Breaks at the ends and repeated breaks leave empty lines, which are dropped: "a", two breaks
    // and "b" give two lines.
    if (!line.empty()) lines.push_back(EscapeLineStart(std::move(line)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "  \n";
    out += lines[i];
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Each line of `text` prefixed; `first` for the first line, `rest` after.
std::string Prefix(std::string_view text, std::string_view first, std::string_view rest, bool trim_empty) {
  std::string out;
  size_t start = 0;
  bool is_first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view p = is_first ? first : rest;
    // For "a", an empty line and "b" under "> " the lines are "> a", ">" and "> b"; under two
    // blanks the middle one is wholly empty.
    if (line.empty() && trim_empty && !is_first) {
      // An empty line keeps the marker without its trailing blank, or nothing.
      out += lang::TrimRight(p, " ");
    } else {
      out += p;
      out += line;
    }
    is_first = false;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Destination(const std::string& url) {
  // Blanks and parentheses could end a bare destination early, so such a URL goes in angle
  // brackets: "/a (1)" becomes "</a (1)>". Angle brackets of its own are percent-encoded, as they
  // would clash with these.
  if (url.find_first_of(" ()<>") == std::string::npos) return url;
  std::string out = "<";
  for (char c : url) {
    if (c == '<') {
      out += "%3C";
    } else if (c == '>') {
      out += "%3E";
    } else {
      out += c;
    }
  }
  return out + ">";
}

std::string QuoteTitle(std::string_view title) {
  std::string out = " \"";
  for (char c : title) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

// Moves the blanks around `inner` outside the markers.
std::string Wrap(std::string_view inner, std::string_view marker) {
  size_t b = 0, e = inner.size();
  while (b < e && IsSpace(inner[b])) ++b;
  while (e > b && IsSpace(inner[e - 1])) --e;
  if (b == e) return std::string(inner);
  // Emphasis markers must touch the text: " x " in bold gives " **x** ", as "** x **" is not read
  // as bold.
  return std::string(inner.substr(0, b)) + std::string(marker) + std::string(inner.substr(b, e - b)) +
         std::string(marker) + std::string(inner.substr(e));
}

// Holds the base URL and walks the tree by mutual recursion: Blocks and Block make whole blocks,
// while InlineChildren and Inline make spans that a caller later collapses and trims. The depth
// passed along grows as the walk goes down, and past kMaxDepth Block and Inline stop descending.
class Converter {
 public:
  explicit Converter(std::optional<util::URL> base) : base_(std::move(base)) {}

  // The blocks of a container, separated by empty lines.
  std::string Blocks(const Node& container, int depth) {
    std::vector<std::string> blocks;
    // Raw inline text gathers here, breaks and blanks untouched, until a block or the end of the
    // container flushes it. Paragraph needs the whole run, since blanks may span several nodes.
    std::string para;
    auto flush = [&] {
      std::string p = Paragraph(para);
      if (!p.empty()) blocks.push_back(std::move(p));
      para.clear();
    };
    for (const Node& child : container.Children()) {
      if (child.type() == Node::Type::kText) {
        para += EscapeText(child.Data());
        continue;
      }
      if (child.type() != Node::Type::kElement) continue;
      std::string tag = child.Tag();
      if (IsSkipped(tag)) continue;
      if (IsBlock(tag)) {
        flush();
        std::string b = Block(child, tag, depth + 1);
        if (!b.empty()) blocks.push_back(std::move(b));
      } else {
        para += Inline(child, depth + 1);
      }
    }
    flush();
    return Join(blocks, "\n\n");
  }

 private:
  std::string Absolute(const std::string& href) const {
    // Left as written: fragments, which point into the same page, and any link when no base was
    // given.
    if (href.empty() || href.starts_with("#") || !base_) return href;
    auto ref = util::ParseURL(href);
    // A link with a scheme of its own, such as mailto, is already complete; one that cannot be
    // parsed is kept too.
    if (!ref || !ref->Scheme.empty()) return href;
    return base_->ResolveReference(*ref).String();
  }

  std::string Block(const Node& el, const std::string& tag, int depth) {
    // Stops the recursion. Node::Text walks with its own stack, so it copes with the rest of the
    // subtree however deep.
    if (depth > kMaxDepth) return Paragraph(EscapeText(el.Text()));
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      std::string text = OneLine(InlineChildren(el, depth));
      if (text.empty()) return "";
      return std::string(static_cast<size_t>(tag[1] - '0'), '#') + " " + text;
    }
    if (tag == "blockquote") {
      std::string inner = Blocks(el, depth);
      return inner.empty() ? "" : Prefix(inner, "> ", "> ", true);
    }
    if (tag == "ul" || tag == "ol") return List(el, tag == "ol", depth);
    if (tag == "li") return ListItem(el, "-", depth);
    if (tag == "pre") return CodeBlock(el);
    if (tag == "hr") return "* * *";
    if (tag == "table") return Table(el, depth);
    // The other block tags leave no mark of their own; their content is laid out as if it stood in
    // the parent, split off by empty lines.
    return Blocks(el, depth);
  }

  std::string ListItem(const Node& li, const std::string& marker, int depth) {
    std::string content = Blocks(li, depth);
    if (content.empty()) return marker;
    // Later lines are indented to the column where the content starts, or they would fall out of
    // the item: 2 blanks for "-", 4 for "10.".
    return Prefix(content, marker + " ", std::string(marker.size() + 1, ' '), true);
  }

  std::string List(const Node& el, bool ordered, int depth) {
    long n = 1;
    if (auto start = el.Attr("start"); ordered && start) {
      char* end = nullptr;
      long v = std::strtol(start->c_str(), &end, 10);
      // Trailing characters, or a value outside 0 to 999999999, the most CommonMark allows, leave
      // the count at 1; "5x" and "-3" both do.
      if (end && *end == 0 && v >= 0 && v < 1000000000) n = v;
    }
    std::vector<std::string> items;
    for (const Node& child : el.Children()) {
      if (child.type() != Node::Type::kElement || IsSkipped(child.Tag())) continue;
      std::string marker = ordered ? std::to_string(n++) + "." : "-";
      if (child.Tag() == "li") {
        items.push_back(ListItem(child, marker, depth + 1));
      } else if (child.Tag() == "ul" || child.Tag() == "ol") {
        // A list directly inside a list belongs to the item before it.
        std::string nested = List(child, child.Tag() == "ol", depth + 1);
        if (!nested.empty() && !items.empty()) {
          items.back() += "\n" + Prefix(nested, "  ", "  ", true);
          // Gives back the number that the nested list took from n, so the items around it read 1
          // and 2, not 1 and 3.
          if (ordered) --n;
        }
      }
    }
    return Join(items, "\n");
  }

  std::string CodeBlock(const Node& el) {
    // Taken without escaping, since a code block shows backslashes and stars as they are.
    std::string text = el.Text();
    std::string lang;
    for (const Node& child : el.Children()) {
      if (child.type() == Node::Type::kElement && child.Tag() == "code") {
        std::string cls = child.Attr("class").value_or("");
        size_t at = cls.find("language-");
        if (at != std::string::npos) {
          size_t end = cls.find(' ', at);
          // Skips the nine characters of "language-": from "hljs language-cpp dark" it takes
          // "cpp".
          lang = cls.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
        }
      }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t run = 0, longest = 0;
    for (char c : text) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // The fence must be longer than any run of backticks inside, or that run could close it: text
    // with three in a row gets a fence of four.
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    return fence + lang + "\n" + text + "\n" + fence;
  }

  std::string Table(const Node& table, int depth) {
    std::vector<std::vector<std::string>> rows;
    // The lambda gets itself as an argument in order to recurse into thead, tbody and tfoot, whose
    // rows join one list in document order.
    auto add_rows = [&](const Node& parent, auto&& self) -> void {
      for (const Node& child : parent.Children()) {
        if (child.type() != Node::Type::kElement) continue;
        std::string tag = child.Tag();
        if (tag == "thead" || tag == "tbody" || tag == "tfoot") {
          self(child, self);
        } else if (tag == "tr") {
          std::vector<std::string> cells;
          for (const Node& cell : child.Children()) {
            if (cell.type() != Node::Type::kElement || (cell.Tag() != "td" && cell.Tag() != "th")) continue;
            cells.push_back(OneLine(InlineChildren(cell, depth + 1)));
          }
          if (!cells.empty()) rows.push_back(std::move(cells));
        }
      }
    };
    add_rows(table, add_rows);
    if (rows.empty()) return "";
    size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out = "|";
      // Short rows are filled with empty cells, so each line has the width of the widest row.
      for (size_t i = 0; i < columns; ++i) out += " " + (i < cells.size() ? cells[i] : std::string()) + " |";
      return out;
    };
    // A Markdown table must have a header, so the first row takes that place whether its cells are
    // th or td.
    std::string out = line(rows[0]) + "\n|";
    for (size_t i = 0; i < columns; ++i) out += " --- |";
    for (size_t r = 1; r < rows.size(); ++r) out += "\n" + line(rows[r]);
    return out;
  }

  std::string InlineChildren(const Node& el, int depth) {
    std::string out;
    for (const Node& child : el.Children()) {
      if (child.type() == Node::Type::kText) {
        out += EscapeText(child.Data());
      } else if (child.type() == Node::Type::kElement) {
        out += Inline(child, depth + 1);
      }
    }
    return out;
  }

  std::string Inline(const Node& el, int depth) {
    if (depth > kMaxDepth) return EscapeText(el.Text());
    std::string tag = el.Tag();
    if (IsSkipped(tag)) return "";
    // Paragraph later turns the marker into a line break, and OneLine into a blank.
    if (tag == "br") return std::string(1, kBreak);
    if (tag == "strong" || tag == "b") return Wrap(InlineChildren(el, depth), "**");
    if (tag == "em" || tag == "i" || tag == "cite") return Wrap(InlineChildren(el, depth), "*");
    if (tag == "del" || tag == "s" || tag == "strike") return Wrap(InlineChildren(el, depth), "~~");
    if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      std::string text = Collapse(el.Text());
      if (Trim(text).empty()) return text;
      size_t run = 0, longest = 0;
      for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      std::string fence(longest + 1, '`');
      // A backtick at either end would merge with the fence, so a blank goes between: "`x" becomes
      // "`` `x ``". A Markdown reader strips that blank again.
      std::string pad = text.front() == '`' || text.back() == '`' ? " " : "";
      return fence + pad + text + pad + fence;
    }
    if (tag == "a") {
      std::string text = InlineChildren(el, depth);
      std::string href = el.Attr("href").value_or("");
      // An anchor without a target is plain text; below, a link with a target but no visible text
      // is dropped.
      if (href.empty()) return text;
      std::string trimmed = Trim(Collapse(text));
      if (trimmed.empty()) return "";
      std::string title = el.Attr("title").value_or("");
      return "[" + trimmed + "](" + Destination(Absolute(href)) + (title.empty() ? "" : QuoteTitle(title)) + ")";
    }
    if (tag == "img") {
      std::string src = el.Attr("src").value_or("");
      if (src.empty()) return "";
      std::string title = el.Attr("title").value_or("");
      // The alt text comes from an attribute and has not passed through InlineChildren, so it is
      // escaped here and put on one line.
      return "![" + OneLine(EscapeText(el.Attr("alt").value_or(""))) + "](" + Destination(Absolute(src)) +
             (title.empty() ? "" : QuoteTitle(title)) + ")";
    }
    // A block inside a span does not start a new paragraph, so blanks keep its words apart from
    // its neighbours.
    if (IsBlock(tag)) return " " + InlineChildren(el, depth) + " ";
    return InlineChildren(el, depth);
  }

  std::optional<util::URL> base_;
};

}  // namespace

lang::Result<std::string> Convert(std::string_view html, std::string_view domain) {
  std::optional<util::URL> base;
  if (!domain.empty()) {
    // The slash gives the base a root path to resolve against. A domain without a scheme or a host
    // is refused, while an empty one leaves links as written.
    auto parsed = util::ParseURL(std::string(domain) + "/");
    if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
      return lang::Fail(lang::Errorf("invalid domain %q", std::string(domain)));
    }
    base = std::move(*parsed);
  }
  htmlquery::Document doc = htmlquery::Parse(html);
  return Converter(std::move(base)).Blocks(doc.Root(), 0);
}

}  // namespace quillmesh::tools::internal::markdown
