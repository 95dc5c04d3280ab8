// File: assets.h
// Where the renderer's styles and template sets come from: the eight
// themes and the template set "default" compiled into the program, an
// asset directory ("styles/<name>.css", "templates/<name>/cover.html" and
// "signature.html") whose paths must stay inside it, and the resolver that
// asks the directory first and falls back to the embedded assets only when
// the directory does not have the asset.
//
//   auto resolver = AssetResolver::New(dir);   // dir may be empty
//   auto css = (*resolver)->LoadStyle("academic");
//
// Loaders keep no changing state; the files are only read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace pressleaf::assets {

namespace lang = ::framework::core::lang;

extern const lang::error kInvalidAssetName;     // "invalid asset name"
extern const lang::error kStyleNotFound;        // "style not found"
extern const lang::error kTemplateSetNotFound;  // "template set not found"
extern const lang::error kTemplateMissing;      // "template set missing required template"
extern const lang::error kInvalidBasePath;      // "invalid base path"
extern const lang::error kPathTraversal;        // "path traversal detected"
extern const lang::error kFailedToRead;         // "failed to read asset"

struct TemplateSet {
  std::string Name;
  std::string Cover;
  std::string Signature;
};

class AssetLoader {
 public:
  virtual ~AssetLoader() = default;
  virtual lang::Result<std::string> LoadStyle(std::string_view name) const = 0;
  virtual lang::Result<TemplateSet> LoadTemplateSet(std::string_view name) const = 0;
};

// One file compiled into the program, by its path below the asset folder.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
std::span<const EmbeddedFile> EmbeddedAssets();

// A single plain word: not empty, no "/", backslash or ".".
lang::error ValidateAssetName(std::string_view name);
// The embedded style names, sorted.
std::vector<std::string> AvailableStyles();

class EmbeddedLoader final : public AssetLoader {
 public:
  lang::Result<std::string> LoadStyle(std::string_view name) const override;
  lang::Result<TemplateSet> LoadTemplateSet(std::string_view name) const override;
};

class FilesystemLoader final : public AssetLoader {
 public:
  static lang::Result<std::shared_ptr<FilesystemLoader>> New(const std::string& dir);
  lang::Result<std::string> LoadStyle(std::string_view name) const override;
  lang::Result<TemplateSet> LoadTemplateSet(std::string_view name) const override;
  // The path, symbolic links resolved where it exists, lies below the base.
  lang::error verifyPathContainment(const std::string& path) const;
  const std::string& BasePath() const { return basePath_; }

 private:
  explicit FilesystemLoader(std::string base) : basePath_(std::move(base)) {}
  std::string basePath_;
};

class AssetResolver final : public AssetLoader {
 public:
  static lang::Result<std::shared_ptr<AssetResolver>> New(const std::string& dir);
  lang::Result<std::string> LoadStyle(std::string_view name) const override;
  lang::Result<TemplateSet> LoadTemplateSet(std::string_view name) const override;
  bool HasCustomLoader() const { return custom_ != nullptr; }

 private:
  std::shared_ptr<FilesystemLoader> custom_;
  EmbeddedLoader embedded_;
};

}  // namespace pressleaf::assets
