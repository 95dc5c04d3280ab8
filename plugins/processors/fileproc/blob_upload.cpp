/*
 * Lists the files that an extraction left in a directory and stores them as attachments. The
 * upload lists the directory itself and looks each name up in the maps it is given, so the
 * identifiers must be made, with ExtractedFileID, for the same names before it runs. A failure
 * ends the loop and undoes nothing: attachments stored before it stay.
 */
#include "plugins/processors/fileproc/blob_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/context.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/lib/briskhttp/copy.h"
#include "modules/attachment/blob_store.h"

namespace plugins::processors::fileproc {

namespace orm = framework::core::orm;
namespace briskhttp = framework::lib::briskhttp;

lang::Result<std::vector<std::string>> ListExtractedFiles(const std::string& dir, bool warnEmpty) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return lang::Fail(lang::Errorf("failed to read directory: %v", std::strerror(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "__METADATA__" || name == "__TEXT__") continue;
    struct stat st{};
    // The check goes through the open directory and does not follow links, so a link to a regular
    // file is left out as well. A file that vanished since it was listed is passed over without an
    // error.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0) {
      if (warnEmpty) LOG_WARNF("skipping empty extracted file [%s]", name);
      continue;
    }
    names.push_back(name);
  }
  // readdir promises no order; sorting makes the order of uploads, and with it the first failure,
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ExtractedFileID(std::string_view documentID, int page, std::string_view fileName) {
  // NUL separates the parts: none of them can hold one.
  std::string key(documentID);
  // Without a separator, document "a1" with page 2 and document "a" with page 12 would both begin
  // with "a12" and could share an identifier.
  key += '\0';
  key += std::to_string(page);
  key += '\0';
  key += fileName;
  return framework::core::util::cert::MD5digestString(key);
}

lang::error UploadAttachmentsToBlobStore(const lang::Context& ctx, const std::string& dir, const core::Document& doc,
                                         const std::map<std::string, std::string>& ids,
                                         const std::map<std::string, std::string>& texts,
                                         const std::map<std::string, std::vector<int>>& pages) {
  auto files = ListExtractedFiles(dir, false);
  if (!files) return files.error();
  for (const std::string& name : *files) {
    // The files on disk lead: an identifier without a file is ignored, but a file without an
    // identifier is an error.
    auto id = ids.find(name);
    if (id == ids.end()) return lang::Errorf("no attachment id for extracted file %s", name);
    const std::string path = dir + "/" + name;
    // The listing saw a regular file; if a link has taken its place since, the open fails instead
    // of reading the link's target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return lang::Errorf("failed to open extracted file for upload %s: %w",
                          name, lang::Errorf("open %s: %s", path, std::strerror(errno)));
    }
    auto file = std::make_unique<briskhttp::fileReader>(fd);
    orm::ContextRef octx = orm::NewContextWithParent(ctx);
    octx->DirectReadAccess().DirectWriteAccess().PermissionScope(2);
    lang::Map metadata;
    if (!doc.ID.empty()) metadata["document_id"] = lang::Value(doc.ID);
    if (auto p = pages.find(name); p != pages.end() && !p->second.empty()) {
      lang::List nums;
      for (int n : p->second) nums.emplace_back(n);
      metadata["document_page_num"] = lang::Value::TypedList(std::move(nums), lang::Kind::Int);
    }
    // Unlike the identifier, the text is optional: a file without an entry is stored with empty
    // text.
    auto text = texts.find(name);
    auto stored = modules::attachment::UploadToBlobStore(octx, id->second, std::move(file), nullptr, name, &metadata,
                                                         doc.GetOwnerID(),
                                                         text == texts.end() ? std::string() : text->second, true);
    if (!stored) return lang::Errorf("failed to upload attachment %s: %w", name, stored.error());
  }
  return nullptr;
}

}  // namespace plugins::processors::fileproc
