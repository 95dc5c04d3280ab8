/*
 * Finds, makes and inserts heading ids in two stages. Before rendering, the cmark tree gives a
 * heading's text and its written id; after rendering, AddHeadingIDs matches the collected ids to
 * the headings by position alone. TakeHeadingAttributeID has to run before HeadingText, or the
 * attribute becomes part of the text.
 */
#include "pressleaf/internal/pipeline/headings.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>

#include "framework/core/lang/strings.h"
#include "framework/lib/texttemplate/text.h"

namespace pressleaf::pipeline {

using ::framework::lib::texttemplate::EscapeHTML;

namespace {

void plainText(cmark_node* node, std::string& out) {
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(child)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        // Emphasis, links and the like hold their text in child nodes, so the walk goes down into
        // them.
        plainText(child, out);
    }
  }
}

bool validAttributeID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == ':' || c == '.' || c >= 0x80;
  });
}

}  // namespace

std::string HeadingText(cmark_node* heading) {
  std::string out;
  plainText(heading, out);
  return out;
}

std::string HeadingID(std::string_view text, std::map<std::string, int>& used) {
  std::string id;
  for (unsigned char c : text) {
    if (c >= 0x80 || std::isalnum(c)) {
      id += lang::ToLowerASCII(static_cast<char>(c));
    } else if (c == ' ' || c == '-' || c == '_') {
      id += c == '_' ? '_' : '-';
    }
  }
  if (id.empty()) id = "heading";
  // The map must be the same one for all headings of a document. "A" three times gives "a", "a-1"
  // and "a-2".
  int& seen = used[id];
  std::string unique = seen == 0 ? id : id + "-" + std::to_string(seen);
  ++seen;
  // A suffixed id is counted as used as well: after "A" and "A", a heading "A 1" gets "a-1-1".
  if (unique != id) ++used[unique];
  return unique;
}

std::string TakeHeadingAttributeID(cmark_node* heading) {
  cmark_node* last = cmark_node_last_child(heading);
  if (!last || cmark_node_get_type(last) != CMARK_NODE_TEXT) return "";
  const char* lit = cmark_node_get_literal(last);
  if (!lit) return "";
  std::string text = lit;
  size_t end = text.find_last_not_of(" \t");
  if (end == std::string::npos || text[end] != '}') return "";
  size_t open = text.rfind("{#", end);
  if (open == std::string::npos) return "";
  // In "Intro {#intro}" open is 6 and end is 13, so five characters from position 8 are the id.
  std::string id = text.substr(open + 2, end - open - 2);
  if (!validAttributeID(id)) return "";
  std::string rest = text.substr(0, open);
  // For a rest of nothing but blanks find_last_not_of gives npos, and npos + 1 is 0, so all of it
  // is erased.
  rest.erase(rest.find_last_not_of(" \t") + 1);
  if (rest.empty() && cmark_node_previous(last) == nullptr) return "";  // a heading of nothing but the attribute
  if (rest.empty()) {
    cmark_node_free(last);  // unlinks it too
  } else {
    cmark_node_set_literal(last, rest.c_str());
  }
  return id;
}

std::string AddHeadingIDs(std::string_view html, const std::vector<std::string>& ids) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < html.size()) {
    size_t at = html.find("<h", i);
    if (at == std::string_view::npos || at + 3 >= html.size()) break;
    char level = html[at + 2];
    if (level >= '1' && level <= '6' && html[at + 3] == '>' && next < ids.size()) {
      out.append(html.substr(i, at - i)).append("<h").append(1, level);
      // An empty id is consumed too; otherwise the later ids would move to the wrong headings.
      if (const std::string& id = ids[next++]; !id.empty()) out.append(" id=\"").append(EscapeHTML(id)).append("\"");
      out.append(">");
      i = at + 4;
    } else {
      // Something else that begins with "<h", such as "<hr />": copying just these two characters
      // lets the search move on.
      out.append(html.substr(i, at + 2 - i));
      i = at + 2;
    }
  }
  out.append(html.substr(std::min(i, html.size())));
  return out;
}

}  // namespace pressleaf::pipeline
