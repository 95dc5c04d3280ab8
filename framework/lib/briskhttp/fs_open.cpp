// Opening files for the static file handler: plain files, compressed copies
// (made once, kept on disk) and the records that describe them.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/fs_handler.h"
#include "framework/lib/briskhttp/mime.h"

namespace framework::lib::briskhttp::internal {

namespace {

// Reads an open file descriptor it does not own.
class fdSource final : public Reader {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  IOResult Read(std::span<char> p) override {
    // A zero-length read would return 0 and be mistaken for the end of the file below.
    if (p.empty()) return {0, nullptr};
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, ErrEOF()};
      // A call interrupted by a signal is repeated. The path is unknown here, so the error carries
      // an empty one.
      if (errno != EINTR) return {0, newPathError("read", "", errno)};
    }
  }

 private:
  int fd_;
};

// Writes everything to an open file descriptor it does not own.
class fdSink final : public Writer {
 public:
  // The path is kept by reference and must outlive the sink; it is used only in error texts.
  fdSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  IOResult Write(std::string_view p) override {
    size_t done = 0;
    // write may take fewer bytes than offered. If it takes 4 of 10, the next call starts at offset
    // 4 with 6 left. On failure, done tells how many bytes went out.
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, newPathError("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, nullptr};
  }

 private:
  int fd_;
  const std::string& path_;
};

// On failure the result is negative and errno is left for the caller to read at once.
int openReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." give themselves back,
// which is what ends the recursion in makeDirs.
std::string dirName(const std::string& path) {
  const size_t n = path.rfind('/');
  if (n == std::string::npos) return ".";
  if (n == 0) return "/";
  return path.substr(0, n);
}

// mkdir -p with kFSNewDirMode for the directories that are missing.
int makeDirs(const std::string& dir) {
  struct stat st {};
  // Returns 0 or an errno value. Something that exists but is not a directory gives ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = dirName(dir);
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // "/a/b" is made, then "/a/b/c".
  if (parent != dir) {
    if (int e = makeDirs(parent)) return e;
  }
  // EEXIST is accepted because another request may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), kFSNewDirMode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// These codes, which include a read-only file system, become errNoCreatePermission when a copy
// cannot be written.
bool isPermissionErrno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Whether `path` equals base or lies below it (both resolved already).
bool pathBelow(std::string_view path, std::string_view base) {
  // The root needs its own case: in "/etc" the character after the base "/" is "e", so the slash
  // test below would fail.
  if (base == "/") return true;
  // The slash test keeps siblings out: "/srv/www2/x" starts with "/srv/www", but its character at
  // index 8 is "2", not "/".
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// An empty result means that the path could not be resolved. The buffer comes from malloc, hence
// the free.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// The first up-to-512 bytes of f, through a decompressor for a copy.
lang::Result<std::string> readFileHeader(int f, bool compressed, std::string_view fileEncoding) {
  fdSource src(f);
  Reader* r = &src;
  decompressReaderPtr dec;
  // The content type must be judged by the original bytes, so a copy is decompressed first.
  if (compressed) {
    auto acquired = fileEncoding == "br" ? acquireBrotliReader(&src) : acquireGzipReader(&src);
    if (!acquired) return lang::Fail(acquired.error());
    dec = std::move(*acquired);
    r = dec.get();
  }
  std::string data(kFSSniffLen, '\0');
  size_t n = 0;
  lang::error err;
  // A reader may deliver less than asked, so reading goes on until 512 bytes are in, the data ends
  // or an error comes.
  while (n < data.size()) {
    IOResult res = r->Read(std::span<char>(data.data() + n, data.size() - n));
    // Bytes are counted before the error is looked at, since a read may return both. The end of a
    // short file is no error.
    n += res.n;
    if (res.err) {
      if (res.err != ErrEOF()) err = res.err;
      break;
    }
    if (res.n == 0) break;
  }
  // The decompressor goes back on the error path too, so no return may be put between the loop and
  // this point.
  if (dec) {
    if (fileEncoding == "br") {
      releaseBrotliReader(std::move(dec));
    } else {
      releaseGzipReader(std::move(dec));
    }
  }
  // The handle goes on into the record, so its position is put back to the start. An earlier read
  // error is kept in preference to a seek error.
  if (::lseek(f, 0, SEEK_SET) < 0 && !err) err = newPathError("seek", "", errno);
  if (err) return lang::Fail(err);
  // Cuts off the zero bytes that fill the buffer after a short file, so that they do not influence
  // the detected type.
  data.resize(n);
  return data;
}

}  // namespace

bool fsHandler::isWithin(int f, const std::string& base) const {
  if (base.empty()) return true;
  const std::string b = realPath(base);
  // A base that cannot be resolved counts as not containing the file.
  if (b.empty()) return false;
  char link[PATH_MAX];
  // Asking about the open handle instead of resolving the path again ties the answer to the file
  // really opened, even if a link on the path has changed since.
  const std::string fdPath = "/proc/self/fd/" + std::to_string(f);
  const ssize_t n = ::readlink(fdPath.c_str(), link, sizeof(link));
  // readlink cuts silently and adds no terminator, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(link)) return false;
  return pathBelow(std::string_view(link, static_cast<size_t>(n)), b);
}

lang::Result<fsHandler::openedFile> fsHandler::openInside(const std::string& path, const std::string& base,
                                                         std::string_view what, bool wrapOpenError) const {
  const int f = openReadOnly(path);
  if (f < 0) {
    lang::error err = newPathError("open", path, errno);
    if (wrapOpenError) err = lang::Errorf("cannot open %s %q: %w", std::string(what), path, err);
    return lang::Fail(err);
  }
  // A name below the root may lead elsewhere through a symbolic link; such a
  // file is treated as missing.
  if (!isWithin(f, base)) {
    ::close(f);
    return lang::Fail(newPathError("open", path, ENOENT));
  }
  openedFile o{f, {}};
  if (::fstat(f, &o.info) != 0) {
    // The error is built before close, which may overwrite errno.
    const lang::error err = newPathError("stat", path, errno);
    ::close(f);
    return lang::Fail(lang::Errorf("cannot obtain info for %s %q: %w", std::string(what), path, err));
  }
  // From here the caller owns the handle and must close it or pass it on.
  return o;
}

std::string fsHandler::filePathToCompressed(const std::string& filePath) const {
  // With equal roots a copy lies beside its original. Otherwise the root is exchanged: with "/srv"
  // and "/var/z", "/srv/a/b.css" becomes "/var/z/a/b.css". A path outside the root stays as it is.
  if (root == compressRoot) return filePath;
  if (!filePath.starts_with(root)) return filePath;
  return compressRoot + filePath.substr(root.size());
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::openFSFile(const std::string& filePathIn, bool mustCompress,
                                                            std::string_view fileEncoding) {
  // With mustCompress the copy is opened first, and compressAndOpenFSFile steps in when it is
  // missing or out of date. That call needs the original path, so it is kept apart from filePath.
  const std::string& filePathOriginal = filePathIn;
  std::string filePath = filePathIn;
  if (mustCompress) filePath = filePathToCompressed(filePath) + suffixFor(fileEncoding);

  auto opened = openInside(filePath, mustCompress ? compressRoot : root, "file", false);
  if (!opened) {
    if (mustCompress && isNotExist(opened.error())) return compressAndOpenFSFile(filePathOriginal, fileEncoding);
    return lang::Fail(opened.error());
  }
  const int f = opened->f;
  const struct stat& fileInfo = opened->info;
  if (S_ISDIR(fileInfo.st_mode)) {
    ::close(f);
    // A directory at the path of a copy is an error. Only a plain request reports
    // errDirIndexRequired, the sign that an index is needed.
    if (mustCompress) {
      return lang::Fail(lang::Errorf("directory with unexpected suffix found: %q. Suffix: %q", filePath,
                                     suffixFor(fileEncoding)));
    }
    return lang::Fail(errDirIndexRequired());
  }

  if (mustCompress) {
    // A copy whose original can no longer be examined is not served.
    struct stat fileInfoOriginal {};
    if (::stat(filePathOriginal.c_str(), &fileInfoOriginal) != 0) {
      const lang::error err = newPathError("stat", filePathOriginal, errno);
      ::close(f);
      return lang::Fail(lang::Errorf("cannot obtain info for original file %q: %w", filePathOriginal, err));
    }
    // A copy older than its file by a second or more is made again.
    if (fsStatModTime(fileInfoOriginal) - fsStatModTime(fileInfo) >= std::chrono::seconds(1)) {
      ::close(f);
      ::unlink(filePath.c_str());
      // The unlink has to come first, because compressFileNolock returns an existing copy as it
      // is. A copy dated 99.5 s is kept for a file dated 100 s; one dated 99 s is remade.
      return compressAndOpenFSFile(filePathOriginal, fileEncoding);
    }
  }
  return newFSFile(f, fileInfo, mustCompress, filePath, fileEncoding);
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::compressAndOpenFSFile(const std::string& filePath,
                                                                       std::string_view fileEncoding) {
  auto opened = openInside(filePath, root, "file", false);
  if (!opened) return lang::Fail(opened.error());
  const int f = opened->f;
  const struct stat& fileInfo = opened->info;
  if (S_ISDIR(fileInfo.st_mode)) {
    ::close(f);
    return lang::Fail(errDirIndexRequired());
  }

  const std::string& suffix = suffixFor(fileEncoding);
  // The plain file is served if it already carries the suffix, is larger than 8 MiB (exactly 8 MiB
  // still passes) or does not compress well enough. The record then has compressed set to false,
  // so callers must look there and not rely on having asked for compression.
  if (filePath.ends_with(suffix) || fileInfo.st_size > kFSMaxCompressibleFileSize ||
      !isFileCompressible(f, kFSMinCompressRatio)) {
    return newFSFile(f, fileInfo, false, filePath, "");
  }

  std::string compressedFilePath = filePathToCompressed(filePath);
  // When both paths are equal, the directory already holds the original and need not be made.
  if (compressedFilePath != filePath) {
    if (int e = makeDirs(dirName(compressedFilePath))) {
      ::close(f);
      if (isPermissionErrno(e)) return lang::Fail(errNoCreatePermission());
      return lang::Fail(newPathError("mkdir", dirName(compressedFilePath), e));
    }
  }
  compressedFilePath += suffix;

  // The lock is looked up by absolute path, so that a relative and an absolute spelling of one
  // copy share it.
  std::string absPath = compressedFilePath;
  if (absPath.empty() || absPath[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      const lang::error err = newPathError("getwd", "", errno);
      ::close(f);
      return lang::Fail(lang::Errorf("cannot determine absolute path for %q: %v", compressedFilePath, err));
    }
    absPath = std::string(cwd) + "/" + absPath;
    std::free(cwd);
  }
  // Held until the copy is finished and opened, so that requests in this process do not write the
  // same temporary file together. The handle f passes to compressFileNolock, which closes it on
  // each of its returns.
  std::lock_guard l(getFileLock(absPath));
  return compressFileNolock(f, fileInfo, filePath, compressedFilePath, fileEncoding);
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::compressFileNolock(int f, const struct stat& fileInfo,
                                                                    const std::string& filePath,
                                                                    const std::string& compressedFilePath,
                                                                    std::string_view fileEncoding) {
  struct stat existing {};
  // Looked up again under the lock: a request that waited finds the copy made by the one before
  // it.
  if (::stat(compressedFilePath.c_str(), &existing) == 0) {
    ::close(f);
    return newCompressedFSFile(compressedFilePath, fileEncoding);
  }

  // The copy is written only inside the compress root: a directory on its
  // way that leads elsewhere through a symbolic link gets no copy.
  if (!compressRoot.empty()) {
    const std::string dir = realPath(dirName(compressedFilePath));
    const std::string base = realPath(compressRoot);
    if (dir.empty() || base.empty() || !pathBelow(dir, base)) {
      ::close(f);
      return lang::Fail(errNoCreatePermission());
    }
  }

  // The temporary file lies in the directory of the copy, so the rename below stays within one
  // file system and is atomic.
  const std::string tmpFilePath = compressedFilePath + std::string(kFSTmpSuffix);
  // O_TRUNC empties a file left by an earlier failure, and O_NOFOLLOW refuses a symbolic link in
  // its place.
  const int zf = ::open(tmpFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (zf < 0) {
    const int e = errno;
    ::close(f);
    if (isPermissionErrno(e)) return lang::Fail(errNoCreatePermission());
    return lang::Fail(
        lang::Errorf("cannot create temporary file %q: %w", tmpFilePath, newPathError("open", tmpFilePath, e)));
  }

  fdSink sink(zf, tmpFilePath);
  fdSource src(f);
  const bool brotli = fileEncoding == "br";
  compressWriterPtr zw =
      brotli ? acquireRealBrotliWriter(&sink, kFSCompressLevel) : acquireRealGzipWriter(&sink, kFSCompressLevel);
  IOResult copied = copyZeroAlloc(*zw, src);
  lang::error err = copied.err;
  // Close ends the compressed stream and so must succeed before zf is closed. The first error is
  // kept and skips the later steps.
  if (!err) err = zw->Flush();
  if (!err) err = zw->Close();
  if (brotli) {
    releaseRealBrotliWriter(std::move(zw), kFSCompressLevel);
  } else {
    releaseRealGzipWriter(std::move(zw), kFSCompressLevel);
  }
  ::close(f);
  // A delayed write error may show up only at close, so the result counts.
  if (::close(zf) != 0 && !err) err = newPathError("close", tmpFilePath, errno);
  if (err) {
    return lang::Fail(lang::Errorf("error when compressing file %q to %q: %w", filePath, tmpFilePath, err));
  }

  // The copy takes the modification time of its original as read before compressing. If the
  // original changes meanwhile, the copy looks older and openFSFile makes it again; with the
  // present time it would pass as fresh.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = fileInfo.st_mtim;
  if (::utimensat(AT_FDCWD, tmpFilePath.c_str(), times, 0) != 0) {
    const lang::error e = newPathError("chtimes", tmpFilePath, errno);
    return lang::Fail(lang::Errorf("cannot change modification time to %v for tmp file %q: %v",
                                   lang::FormatTime(fsStatModTime(fileInfo), "2006-01-02 15:04:05.999999999 -0700 MST"),
                                   tmpFilePath, e));
  }
  // Done last, so the final name appears only with complete content and the right time.
  if (::rename(tmpFilePath.c_str(), compressedFilePath.c_str()) != 0) {
    const lang::error e = newPathError("rename", tmpFilePath, errno);
    return lang::Fail(
        lang::Errorf("cannot move compressed file from %q to %q: %w", tmpFilePath, compressedFilePath, e));
  }
  return newCompressedFSFile(compressedFilePath, fileEncoding);
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::newCompressedFSFile(const std::string& filePath,
                                                                     std::string_view fileEncoding) {
  // zf was open for writing only, so the copy is opened anew, with the check against compressRoot
  // applied again.
  auto opened = openInside(filePath, compressRoot, "compressed file", true);
  if (!opened) return lang::Fail(opened.error());
  const int f = opened->f;
  const struct stat& fileInfo = opened->info;
  return newFSFile(f, fileInfo, true, filePath, fileEncoding);
}

lang::Result<std::shared_ptr<fsFile>> fsHandler::newFSFile(int f, const struct stat& fileInfo, bool compressed,
                                                           const std::string& filePath,
                                                           std::string_view fileEncoding) {
  // Takes over f: it ends up in the record, or is closed if the header cannot be read.
  std::string suffix;
  if (compressed) suffix = suffixFor(fileEncoding);
  // The suffix of a copy is ignored: with the suffix ".gz", "a.css.gz" gets the type of ".css".
  // The content is read only when the extension gives no type.
  std::string contentType = TypeByExtension(fileExtension(filePath, compressed, suffix));
  if (contentType.empty()) {
    auto data = readFileHeader(f, compressed, fileEncoding);
    if (!data) {
      ::close(f);
      return lang::Fail(lang::Errorf("cannot read header of the file %q: %w", filePath, data.error()));
    }
    contentType = std::string(DetectContentType(*data));
  }

  auto ff = std::make_shared<fsFile>();
  ff->lock = cacheLock;
  ff->f = f;
  ff->filePath = filePath;
  ff->contentType = std::move(contentType);
  // For a copy this is the compressed size on disk, while lastModified matches the original
  // through the time set in compressFileNolock.
  ff->contentLength = static_cast<int64_t>(fileInfo.st_size);
  ff->compressed = compressed;
  ff->lastModified = fsStatModTime(fileInfo);
  AppendHTTPDate(ff->lastModifiedStr, ff->lastModified);
  // The age in the cache counts from now, not from the file's own time.
  ff->t = lang::Now();
  return ff;
}

}  // namespace framework::lib::briskhttp::internal
