// Directory requests of the static file handler: index files and generated
// listings.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/fs_handler.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/uri.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::briskhttp::internal {

namespace {

// A URI from the pool, given back when the handle ends.
class pooledURI {
 public:
  explicit pooledURI(URI* u) : u_(u) {}
  // Releasing here covers early returns as well. Copying is deleted because two handles would give
  // the same URI back twice.
  ~pooledURI() { ReleaseURI(u_); }
  pooledURI(const pooledURI&) = delete;
  pooledURI& operator=(const pooledURI&) = delete;
  URI* operator->() const { return u_; }

 private:
  URI* u_;
};

}  // namespace

lang::Result<std::shared_ptr<fsFile>> fsHandler::openIndexFile(RequestCtx* ctx, const std::string& dirPath,
                                                               bool mustCompress, std::string_view fileEncoding) {
  // Names are tried in the order of indexNames and the first that opens wins. Only a missing file
  // moves on to the next name; another failure, such as a refused permission, ends the search
  // instead of being hidden behind a listing.
  for (const std::string& indexName : indexNames) {
    const std::string indexFilePath = dirPath + "/" + indexName;
    auto ff = openFSFile(indexFilePath, mustCompress, fileEncoding);
    if (ff) return ff;
    if (!isNotExist(ff.error())) {
      return lang::Fail(lang::Errorf("cannot open file %q: %w", indexFilePath, ff.error()));
    }
  }
  if (!generateIndexPages) {
    return lang::Fail(lang::Errorf("cannot access directory without index page. Directory %q", dirPath));
  }
  return createDirIndex(ctx, dirPath, mustCompress, fileEncoding);
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::createDirIndex(RequestCtx* ctx, const std::string& dirPath,
                                                                bool mustCompress, std::string_view fileEncoding) {
  const std::string path(ctx->Path());
  const std::string escapedPath = htmlEscape(path);
  bytepool::ByteBuffer w;
  w.WriteString(lang::Sprintf("<html><head><title>%s</title><style>.dir { font-weight: bold }</style></head><body>",
                              escapedPath));
  w.WriteString(lang::Sprintf("<h1>%s</h1>", escapedPath));
  w.WriteString("<ul>");

  // The root "/" is one character long and gets no parent link; "/a" has two and links to what
  // "/a/.." resolves to.
  if (escapedPath.size() > 1) {
    pooledURI parent(ctx->CloneURI());
    parent->Update(path + "/..");
    w.WriteString(
        lang::Sprintf("<li><a href=\"%s\" class=\"dir\">..</a></li>", htmlEscape(parent->Path())));
  }

  DIR* d = ::opendir(dirPath.c_str());
  if (d == nullptr) return lang::Fail(newPathError("open", dirPath, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared here and examined
  // after the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A name ending in a configured suffix is taken for a compressed copy and left out, whether or
    // not its original lies beside it. An empty suffix would match every name.
    const bool isCopy = std::any_of(compressedFileSuffixes.begin(), compressedFileSuffixes.end(),
                                    [&](const auto& kv) { return name.ends_with(kv.second); });
    if (!isCopy) names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return lang::Fail(newPathError("readdirent", dirPath, readErr));
  // readdir promises no order. The comparison is by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // Entries are described as they are, links not followed, so a link
    // tells nothing about what it points to.
    struct stat st {};
    // An entry removed since it was read is skipped, and the rest of the listing still goes out.
    if (::lstat((dirPath + "/" + name).c_str(), &st) != 0) continue;
    pooledURI u(ctx->CloneURI());
    u->SetPath(path + "/");
    u->Update(name);
    // As links are not followed, a link to a directory is listed as a file, with the link's own
    // size.
    const bool isDir = S_ISDIR(st.st_mode);
    const std::string className = isDir ? "dir" : "file";
    const std::string kind = isDir ? std::string("dir") : lang::Sprintf("file, %d bytes", static_cast<int64_t>(st.st_size));
    w.WriteString(lang::Sprintf("<li><a href=\"%s\" class=\"%s\">%s</a>, %s, last modified %s</li>",
                                htmlEscape(u->Path()), className, htmlEscape(name), kind,
                                fsModTime(fsStatModTime(st))));
  }
  w.WriteString("</ul></body></html>");

  std::string page(w.View());
  // The listing is compressed in memory and not written to disk. Any encoding other than "br" is
  // treated as gzip.
  if (mustCompress) {
    std::string z;
    if (fileEncoding == "br") {
      AppendBrotliBytesLevel(z, page, kFSCompressLevel);
    } else {
      AppendGzipBytesLevel(z, page, kFSCompressLevel);
    }
    page = std::move(z);
  }

  // f keeps its default of -1, which is what isDirIndex tests. The length is taken after
  // compression, so it counts the bytes really sent.
  auto ff = std::make_shared<fsFile>();
  ff->lock = cacheLock;
  ff->dirIndex = std::move(page);
  ff->contentType = std::string(kFSDirIndexContentType);
  ff->contentLength = static_cast<int64_t>(ff->dirIndex.size());
  ff->compressed = mustCompress;
  ff->lastModified = lang::Now();
  AppendHTTPDate(ff->lastModifiedStr, ff->lastModified);
  ff->t = ff->lastModified;
  return ff;
}

}  // namespace framework::lib::briskhttp::internal
