/*
 * Reads styles and template sets from a directory and puts that directory in front of the embedded
 * assets. FilesystemLoader::New resolves and checks the base directory once; a load then validates
 * the name, checks that the style file or set folder lies below the base, and only then reads.
 * AssetResolver asks the custom loader first, if there is one, and goes on to the embedded assets
 * only when the asset was not found there.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/lang/format.h"
#include "pressleaf/internal/assets/assets.h"

namespace pressleaf::assets {

namespace fs = std::filesystem;

namespace {

// The path with its symbolic links resolved, or the absolute path where
// that fails (a file that does not exist yet).
std::string resolved(const fs::path& absolute) {
  std::error_code ec;
  // canonical fails on a path that does not exist; the error_code form turns this into the
  // fallback below instead of an exception.
  fs::path canonical = fs::canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

// The callers test missing and err before they use text, because an absent file and an unreadable
// one lead to different errors.
struct ReadOutcome {
  bool missing = false;
  lang::error err;
  std::string text;
};

ReadOutcome readFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {true, nullptr, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {false, lang::NewError(lang::Sprintf("open %s: cannot read", path.string())), {}};
  std::ostringstream text;
  // An empty file sets the fail bit of text here, but str() still gives "", so an empty asset
  // loads as an empty string.
  text << in.rdbuf();
  if (in.bad()) return {false, lang::NewError(lang::Sprintf("read %s: failed", path.string())), {}};
  return {false, nullptr, text.str()};
}

}  // namespace

lang::Result<std::shared_ptr<FilesystemLoader>> FilesystemLoader::New(const std::string& dir) {
  if (dir.empty()) return lang::Fail(lang::Errorf("%w: empty path", kInvalidBasePath));
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return lang::Fail(lang::Errorf("%w: %w", kInvalidBasePath, lang::NewError(ec.message())));
  // The base is resolved because verifyPathContainment compares it with resolved paths; a base
  // that is itself a link would otherwise not match the files inside it.
  const std::string base = resolved(absolute);
  fs::file_status st = fs::status(base, ec);
  // Tested before ec, since a missing path can set ec too and should get the clearer message.
  if (!fs::exists(st)) return lang::Fail(lang::Errorf("%w: directory does not exist: %s", kInvalidBasePath, base));
  if (ec) return lang::Fail(lang::Errorf("%w: %w", kInvalidBasePath, lang::NewError(ec.message())));
  if (!fs::is_directory(st)) return lang::Fail(lang::Errorf("%w: not a directory: %s", kInvalidBasePath, base));
  // Opened only to see whether the directory can be listed, which is_directory does not tell.
  fs::directory_iterator it(base, ec);
  if (ec) {
    return lang::Fail(lang::Errorf("%w: cannot read directory: %w", kInvalidBasePath, lang::NewError(ec.message())));
  }
  return std::shared_ptr<FilesystemLoader>(new FilesystemLoader(base));
}

lang::error FilesystemLoader::verifyPathContainment(const std::string& path) const {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return lang::Errorf("%w: cannot resolve path", kPathTraversal);
  std::string real = resolved(absolute);
  // A folder given with its trailing separator keeps it after resolving.
  if (!path.empty() && path.back() == '/' && (real.empty() || real.back() != '/')) real += '/';
  // The added "/" ends the prefix at a path component: with the base "/srv/a", the path
  // "/srv/ab/x.css" is refused although it begins with "/srv/a".
  if (!real.starts_with(basePath_ + "/")) return lang::Errorf("%w: path escapes base directory", kPathTraversal);
  return nullptr;
}

lang::Result<std::string> FilesystemLoader::LoadStyle(std::string_view name) const {
  if (lang::error err = ValidateAssetName(name)) return lang::Fail(err);
  const fs::path path = fs::path(basePath_) / "styles" / (std::string(name) + ".css");
  if (lang::error err = verifyPathContainment(path.string())) return lang::Fail(err);
  ReadOutcome got = readFile(path);
  if (got.missing) return lang::Fail(lang::Errorf("%w: %q", kStyleNotFound, name));
  if (got.err) return lang::Fail(lang::Errorf("%w: %w", kFailedToRead, got.err));
  return std::move(got.text);
}

lang::Result<TemplateSet> FilesystemLoader::LoadTemplateSet(std::string_view name) const {
  if (lang::error err = ValidateAssetName(name)) return lang::Fail(err);
  const fs::path folder = fs::path(basePath_) / "templates" / std::string(name);
  if (lang::error err = verifyPathContainment(folder.string() + "/")) return lang::Fail(err);
  ReadOutcome cover = readFile(folder / "cover.html");
  ReadOutcome signature = readFile(folder / "signature.html");
  if (cover.missing && signature.missing) return lang::Fail(lang::Errorf("%w: %q", kTemplateSetNotFound, name));
  // Read errors go before a single missing file: with cover.html missing and signature.html
  // unreadable, the result is kFailedToRead, not kTemplateMissing.
  if (cover.err) return lang::Fail(lang::Errorf("%w: reading cover.html: %w", kFailedToRead, cover.err));
  if (signature.err) return lang::Fail(lang::Errorf("%w: reading signature.html: %w", kFailedToRead, signature.err));
  if (cover.missing) return lang::Fail(lang::Errorf("%w: %q missing cover.html", kTemplateMissing, name));
  if (signature.missing) return lang::Fail(lang::Errorf("%w: %q missing signature.html", kTemplateMissing, name));
  return TemplateSet{std::string(name), std::move(cover.text), std::move(signature.text)};
}

lang::Result<std::shared_ptr<AssetResolver>> AssetResolver::New(const std::string& dir) {
  auto resolver = std::make_shared<AssetResolver>();
  // An empty dir means no custom loader and is valid here, though FilesystemLoader::New refuses
  // it. A dir that fails its checks fails the whole resolver.
  if (!dir.empty()) {
    auto custom = FilesystemLoader::New(dir);
    if (!custom) return lang::Fail(custom.error());
    resolver->custom_ = *custom;
  }
  return resolver;
}

lang::Result<std::string> AssetResolver::LoadStyle(std::string_view name) const {
  if (custom_) {
    auto got = custom_->LoadStyle(name);
    // Only kStyleNotFound leads to the embedded style; an invalid name or a failed read is
    // returned, so that a broken custom style is not silently replaced.
    if (got || !lang::Is(got.error(), kStyleNotFound)) return got;
  }
  return embedded_.LoadStyle(name);
}

lang::Result<TemplateSet> AssetResolver::LoadTemplateSet(std::string_view name) const {
  if (custom_) {
    auto got = custom_->LoadTemplateSet(name);
    // A custom set with one of its two files gives kTemplateMissing and ends here. The other half
    // is not taken from the embedded set, so a result never mixes both sources.
    if (got || !lang::Is(got.error(), kTemplateSetNotFound)) return got;
  }
  return embedded_.LoadTemplateSet(name);
}

}  // namespace pressleaf::assets
