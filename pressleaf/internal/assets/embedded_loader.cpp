/*
 * Serves the styles and template sets embedded in the program and defines the error values that
 * the asset loaders wrap. A name is validated first, then turned into a path such as
 * "styles/x.css" or "templates/x/cover.html", which is looked up in the embedded table. An unknown
 * style fails with a hint that lists the embedded ones.
 */
#include <algorithm>

#include "framework/core/lang/format.h"
#include "pressleaf/internal/assets/assets.h"
#include "pressleaf/internal/hints/hints.h"

namespace pressleaf::assets {

const lang::error kInvalidAssetName = lang::NewError("invalid asset name");
const lang::error kStyleNotFound = lang::NewError("style not found");
const lang::error kTemplateSetNotFound = lang::NewError("template set not found");
const lang::error kTemplateMissing = lang::NewError("template set missing required template");
const lang::error kInvalidBasePath = lang::NewError("invalid base path");
const lang::error kPathTraversal = lang::NewError("path traversal detected");
const lang::error kFailedToRead = lang::NewError("failed to read asset");

namespace {

const EmbeddedFile* findEmbedded(std::string_view path) {
  for (const EmbeddedFile& f : EmbeddedAssets()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace

// Refusing both separators and every dot keeps a name to one path component: neither "../x" nor
// "x.css" passes, and the loaders add folder and extension themselves.
lang::error ValidateAssetName(std::string_view name) {
  if (name.empty()) return lang::Errorf("%w: empty name", kInvalidAssetName);
  if (name.find_first_of("/\\.") != std::string_view::npos) return lang::Errorf("%w: %q", kInvalidAssetName, name);
  return nullptr;
}

std::vector<std::string> AvailableStyles() {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : EmbeddedAssets()) {
    std::string_view p = f.path;
    if (!p.starts_with("styles/") || !p.ends_with(".css")) continue;
    // 7 and 4 are the lengths of "styles/" and ".css": "styles/plain.css" leaves "plain". An empty
    // rest, or one that still holds "/", is skipped.
    p.remove_prefix(7);
    p.remove_suffix(4);
    if (!p.empty() && p.find('/') == std::string_view::npos) names.emplace_back(p);
  }
  // Sorted so that the hint does not depend on the order of the table.
  std::sort(names.begin(), names.end());
  return names;
}

lang::Result<std::string> EmbeddedLoader::LoadStyle(std::string_view name) const {
  if (lang::error err = ValidateAssetName(name)) return lang::Fail(err);
  if (const EmbeddedFile* f = findEmbedded("styles/" + std::string(name) + ".css")) return std::string(f->data);
  return lang::Fail(lang::Errorf("%w: %q%s", kStyleNotFound, name, hints::ForStyleNotFound(AvailableStyles())));
}

lang::Result<TemplateSet> EmbeddedLoader::LoadTemplateSet(std::string_view name) const {
  if (lang::error err = ValidateAssetName(name)) return lang::Fail(err);
  const std::string folder = "templates/" + std::string(name) + "/";
  const EmbeddedFile* cover = findEmbedded(folder + "cover.html");
  const EmbeddedFile* signature = findEmbedded(folder + "signature.html");
  // Both files missing means there is no such set; one missing is a different error that names the
  // file, so callers can tell an unknown set from an incomplete one.
  if (!cover && !signature) return lang::Fail(lang::Errorf("%w: %q", kTemplateSetNotFound, name));
  if (!cover) return lang::Fail(lang::Errorf("%w: %q missing cover.html", kTemplateMissing, name));
  if (!signature) return lang::Fail(lang::Errorf("%w: %q missing signature.html", kTemplateMissing, name));
  return TemplateSet{std::string(name), std::string(cover->data), std::string(signature->data)};
}

}  // namespace pressleaf::assets
