// File: fs_handler.h
// Internals of the static file handler (fs.h): the handler built from an FS,
// the cached records of opened files and generated listings, and the readers
// that send them. Shared by fs*.cpp and their tests; callers use fs.h.
//
// Ownership: the handler owns its caches; a cached record is shared by the
// cache and by every reader sending it (std::shared_ptr), and its file
// handles are closed by Release once it has left the cache with no reader
// left, or when the last reference goes. The readers count of every record
// is guarded by the handler's cache lock, which each record shares.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/fs.h"

namespace framework::lib::briskhttp::internal {

// Constants of the handler.
inline constexpr lang::Duration kFSDefaultCacheDuration = lang::Duration::Seconds(10);
inline constexpr int64_t kFSMaxSmallFileSize = 8192;
inline constexpr int64_t kFSMaxCompressibleFileSize = 8 << 20;
inline constexpr double kFSMinCompressRatio = 0.8;
inline constexpr int kFSCompressLevel = 6;
inline constexpr size_t kFSSniffLen = 512;
inline constexpr std::string_view kFSTmpSuffix = ".tmp";
inline constexpr mode_t kFSNewDirMode = 0755;
inline constexpr std::string_view kFSDirIndexContentType = "text/html; charset=utf-8";

// "directory index required": the opened path is a directory.
const lang::error& errDirIndexRequired();
// "no 'create file' permissions": a compressed copy cannot be written.
const lang::error& errNoCreatePermission();

// A failed system call on a path: "<op> <path>: <reason>", keeping errno so
// that a missing file stays recognisable.
class fsPathError final : public lang::ErrorObject {
 public:
  fsPathError(std::string_view op, std::string_view path, int errnum);
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "*fs.PathError"; }
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};
lang::error newPathError(std::string_view op, std::string_view path, int errnum);
// Whether err, or an error it wraps, is a missing file.
bool isNotExist(const lang::error& err);

// The one lock over a handler's caches and every readers count.
struct fsCacheLock {
  std::mutex mu;
};

class fsReader;

// One opened file or generated listing.
class fsFile : public std::enable_shared_from_this<fsFile> {
 public:
  fsFile() = default;
  fsFile(const fsFile&) = delete;
  fsFile& operator=(const fsFile&) = delete;
  // Closes what Release has not closed.
  ~fsFile();

  std::shared_ptr<fsCacheLock> lock;  // the owning handler's cache lock
  int f = -1;                         // the open file; -1 for a listing
  std::string filePath;               // the path f was opened by
  std::string dirIndex;               // a listing's bytes (possibly compressed)
  std::string contentType;
  int64_t contentLength = 0;
  bool compressed = false;
  lang::Time lastModified{};
  std::string lastModifiedStr;
  lang::Time t{};          // creation; the cache ages records from here
  int readersCount = 0;    // guarded by lock->mu

  // Idle handles of a big file, each its own open of the file, for reuse.
  std::mutex bigFilesLock;
  std::vector<int> bigFiles;

  bool isDirIndex() const { return f < 0; }
  bool isBig() const { return contentLength > kFSMaxSmallFileSize && !isDirIndex(); }
  // A reader over the whole record. A failure takes one off the readers
  // count (the caller's reference was counted already).
  lang::Result<std::unique_ptr<fsReader>> NewReader();
  // Closes the handle and the idle handles of a big file.
  void Release();
  // Takes one reader off the count; below zero throws
  // "BUG: negative fsFile.readersCount!".
  void decReadersCount();
};

// A reader of a record, closed by the response after the body was sent.
// Close takes one off the record's readers count.
class fsReader : public ReadCloser {
 public:
  // Restricts what is read to the bytes start..end (inclusive).
  virtual lang::error UpdateByteRange(int64_t start, int64_t end) = 0;
};

// The handler built from one FS.
class fsHandler {
 public:
  // Takes the settings from fs (normalised) and starts the cache cleaner.
  explicit fsHandler(FS& fs, std::shared_ptr<lang::Channel<std::monostate>> cleanStop);
  ~fsHandler();
  fsHandler(const fsHandler&) = delete;
  fsHandler& operator=(const fsHandler&) = delete;

  void handleRequest(RequestCtx* ctx);
  // Stops and joins the cache cleaner (the runtime's shutdown); the next
  // request starts it again unless CleanStop was closed.
  void stopCleaner();

  // Removes records older than the cache duration and releases those that
  // no reader uses; gives the records still pending (to pass next time).
  std::vector<std::shared_ptr<fsFile>> cleanCache(std::vector<std::shared_ptr<fsFile>> pendingFiles);

  // ---- settings (read-only after construction) ----
  std::string root;
  std::vector<std::string> indexNames;
  PathRewriteFunc pathRewrite;
  RequestHandler pathNotFound;
  bool generateIndexPages = false;
  bool compress = false;
  bool compressBrotli = false;
  std::string compressRoot;
  bool acceptByteRange = false;
  lang::Duration cacheDuration;
  std::unordered_map<std::string, std::string> compressedFileSuffixes;

  // ---- the caches, under cacheLock->mu ----
  std::shared_ptr<fsCacheLock> cacheLock = std::make_shared<fsCacheLock>();
  std::unordered_map<std::string, std::shared_ptr<fsFile>> cache;
  std::unordered_map<std::string, std::shared_ptr<fsFile>> cacheBrotli;
  std::unordered_map<std::string, std::shared_ptr<fsFile>> cacheGzip;

  // ---- the steps (fs_open.cpp) ----
  lang::Result<std::shared_ptr<fsFile>> openFSFile(const std::string& filePath, bool mustCompress,
                                                   std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> compressAndOpenFSFile(const std::string& filePath,
                                                              std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> compressFileNolock(int f, const struct stat& fileInfo,
                                                           const std::string& filePath,
                                                           const std::string& compressedFilePath,
                                                           std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> newCompressedFSFile(const std::string& filePath,
                                                            std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> newFSFile(int f, const struct stat& fileInfo, bool compressed,
                                                  const std::string& filePath, std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> openIndexFile(RequestCtx* ctx, const std::string& dirPath,
                                                      bool mustCompress, std::string_view fileEncoding);
  lang::Result<std::shared_ptr<fsFile>> createDirIndex(RequestCtx* ctx, const std::string& dirPath,
                                                       bool mustCompress, std::string_view fileEncoding);
  // The suffix of copies in the encoding ("" for none).
  const std::string& suffixFor(std::string_view encoding) const;
  // The path of filePath's compressed copy without its suffix.
  std::string filePathToCompressed(const std::string& filePath) const;
  // Whether the open handle f lies below base after resolving symbolic
  // links; always true for an empty base (the handler of ServeFile).
  bool isWithin(int f, const std::string& base) const;

 private:
  struct openedFile {
    int f;
    struct stat info;
  };
  // Opens path for reading and reads its information. Open errors come back
  // unchanged (wrapped as "cannot open <what> %q: %w" with wrapOpenError); a
  // file that resolves outside base counts as missing.
  lang::Result<openedFile> openInside(const std::string& path, const std::string& base, std::string_view what,
                                      bool wrapOpenError) const;
  void startCleaner();
  void cleanerLoop(std::stop_token st);
  std::unordered_map<std::string, std::shared_ptr<fsFile>>& cacheFor(std::string_view encoding);

  std::shared_ptr<lang::Channel<std::monostate>> cleanStop_;
  std::mutex cleanerMu_;
  std::jthread cleaner_;
  std::atomic<bool> cleanerRunning_{false};
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::vector<std::shared_ptr<fsFile>> pending_;  // the cleaner's own
};

// The path without any trailing "/" ("/" itself gives "").
std::string_view stripTrailingSlashes(std::string_view path);
// The text from the last "." on (after removing the suffix of a compressed
// copy); "" when there is none.
std::string_view fileExtension(std::string_view path, bool compressed, std::string_view compressedFileSuffix);
// The modification time in UTC cut to whole seconds, written
// "2006-01-02 15:04:05 +0000 UTC".
std::string fsModTime(lang::Time t);
// The modification time of a file's information.
lang::Time fsStatModTime(const struct stat& st);
// Replaces & ' < > " by their HTML references.
std::string htmlEscape(std::string_view s);
// The lock of one absolute path of a compressed copy (made on first use,
// never removed).
std::mutex& getFileLock(const std::string& absPath);
// Root normalisation: relative or (unless allowEmpty) empty roots are taken
// against the working directory; trailing "/" are stripped.
std::string normalizeRoot(std::string root, bool allowEmpty);

}  // namespace framework::lib::briskhttp::internal
