/*
 * Refuses every load: asking for a template's text or its path gives the same shared error, which
 * is built on first use and then kept.
 */
#include "quillmesh/prompts/internal/loader/nil_fs_loader.h"

namespace quillmesh::prompts::internal::loader {

const lang::error& ErrFilesystemLoadingDisabled() {
  static const lang::error err = lang::NewError("template loading from filesystem disabled for security reasons");
  return err;
}

lang::Result<std::string> NilFSLoader::Get(std::string_view) const { return lang::Fail(ErrFilesystemLoadingDisabled()); }

lang::Result<std::string> NilFSLoader::Path(std::string_view) const {
  return lang::Fail(ErrFilesystemLoadingDisabled());
}

}  // namespace quillmesh::prompts::internal::loader
