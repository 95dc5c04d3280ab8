// File: nil_fs_loader.h
// The template loader of Jinja-style prompt templates: it loads nothing, so
// a prompt can never include, import or extend a file.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "quillmesh/prompts/internal/jinja/jinja.h"

namespace quillmesh::prompts::internal::loader {

namespace lang = framework::core::lang;

// "template loading from filesystem disabled for security reasons".
const lang::error& ErrFilesystemLoadingDisabled();

// Both operations always fail with ErrFilesystemLoadingDisabled. Stateless;
// any thread may use it.
class NilFSLoader : public jinja::Loader {
 public:
  lang::Result<std::string> Get(std::string_view path) const override;
  lang::Result<std::string> Path(std::string_view name) const override;
};

}  // namespace quillmesh::prompts::internal::loader
