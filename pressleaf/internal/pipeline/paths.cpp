// Relative link and image paths pointed at files below the source folder.
#include <gumbo.h>

#include <filesystem>

#include "framework/core/lang/format.h"
#include "pressleaf/internal/fileutil/fileutil.h"
#include "pressleaf/internal/pipeline/html_serialize.h"
#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {

namespace {

namespace fs = std::filesystem;

bool isRelativePath(std::string_view v) {
  if (v.empty()) return false;
  for (std::string_view prefix : {"http://", "https://", "file://", "data:", "//", "#", "/"}) {
    if (v.starts_with(prefix)) return false;
  }
  return true;
}

// Both sides lose a trailing slash and get one back, so "/srv/docs2" is not under "/srv/docs",
// while the folder counts as under itself.
bool isPathUnderDir(const fs::path& path, const fs::path& base) {
  std::string p = path.lexically_normal().string();
  std::string b = base.lexically_normal().string();
  if (!b.empty() && b.back() == '/') b.pop_back();
  if (!p.empty() && p.back() == '/') p.pop_back();
  return (p + "/").starts_with(b + "/");
}

// The parse tree is left as it is; the new value is recorded under the attribute's address and
// applied when rendering.
void rewriteAttr(GumboElement& el, const char* name, const fs::path& base, Overrides& overrides) {
  GumboAttribute* attr = gumbo_get_attribute(&el.attributes, name);
  if (!attr || !isRelativePath(attr->value)) return;
  // Normalising first resolves "..": with base "/srv/docs", "../secret.png" becomes
  // "/srv/secret.png", fails the next check and keeps its old value.
  fs::path joined = (base / attr->value).lexically_normal();
  if (!isPathUnderDir(joined, base)) return;
  overrides[attr] = fileutil::FileURL(joined.string());
}

void rewriteNode(GumboNode* node, const fs::path& base, Overrides& overrides) {
  if (node->type == GUMBO_NODE_ELEMENT) {
    GumboElement& el = node->v.element;
    if (el.tag == GUMBO_TAG_A) rewriteAttr(el, "href", base, overrides);
    if (el.tag == GUMBO_TAG_IMG) rewriteAttr(el, "src", base, overrides);
  }
  // Gumbo keeps the children of a document and of an element in different union members, and text
  // nodes have none, so the type decides what may be read.
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE || node->type == GUMBO_NODE_DOCUMENT) {
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) rewriteNode(static_cast<GumboNode*>(children.data[i]), base, overrides);
  }
}

}  // namespace

lang::Result<std::string> RewriteRelativePaths(std::string_view html, const std::string& baseDir) {
  std::error_code ec;
  // The error_code overload reports failure as a value instead of throwing.
  fs::path base = fs::absolute(baseDir, ec);
  if (ec) return lang::Fail(lang::NewError(ec.message()));
  base = base.lexically_normal();
  auto parsed = ParseHTML(html);
  if (!parsed) return lang::Fail(parsed.error());
  // The keys point into the parsed tree, so `parsed` must outlive the Render call.
  Overrides overrides;
  rewriteNode(parsed->Root(), base, overrides);
  return parsed->Render(overrides);
}

}  // namespace pressleaf::pipeline
