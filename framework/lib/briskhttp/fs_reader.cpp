// Records of the static file handler and the readers that send them: small
// files and listings through positional reads of the record's one handle,
// big files through a handle of each reader's own, kept for reuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/fs_handler.h"

namespace framework::lib::briskhttp::internal {

namespace {

// Keeps its own position and reads with pread, so several readers can share the record's one
// descriptor without moving a common file offset.
class fsSmallFileReader final : public fsReader {
 public:
  // ff_ is declared before endPos_ and so is initialised first; endPos_ has to read ff_, since ff
  // is already moved from.
  explicit fsSmallFileReader(std::shared_ptr<fsFile> ff) : ff_(std::move(ff)), endPos_(ff_->contentLength) {}
  ~fsSmallFileReader() override { Close(); }

  IOResult Read(std::span<char> p) override {
    if (!ff_) return {0, lang::NewError("read: file already closed")};
    const int64_t tailLen = endPos_ - startPos_;
    // At the end even an empty p gets EOF. Before the end an empty p returns 0 without an error
    // and skips pread, whose 0 would be taken for EOF.
    if (tailLen <= 0) return {0, ErrEOF()};
    if (static_cast<int64_t>(p.size()) > tailLen) p = p.first(static_cast<size_t>(tailLen));
    if (p.empty()) return {0, nullptr};
    // A listing has its bytes in dirIndex and is copied from memory.
    if (ff_->isDirIndex()) {
      std::memcpy(p.data(), ff_->dirIndex.data() + startPos_, p.size());
      startPos_ += static_cast<int64_t>(p.size());
      return {p.size(), nullptr};
    }
    for (;;) {
      const ssize_t n = ::pread(ff_->f, p.data(), p.size(), startPos_);
      if (n > 0) {
        startPos_ += n;
        return {static_cast<size_t>(n), nullptr};
      }
      if (n == 0) return {0, ErrEOF()};
      if (errno != EINTR) return {0, newPathError("read", ff_->filePath, errno)};
    }
  }

  lang::error UpdateByteRange(int64_t start, int64_t end) override {
    startPos_ = start;
    // The given end is inclusive and endPos_ is exclusive: range 0-99 sets endPos_ to 100, so 100
    // bytes are read.
    endPos_ = end + 1;
    return nullptr;
  }

  lang::error Close() override {
    // A second Close, such as the one from the destructor, finds ff_ empty and does not lower the
    // count again.
    if (!ff_) return nullptr;
    ff_->decReadersCount();
    ff_.reset();
    startPos_ = endPos_ = 0;
    return nullptr;
  }

 private:
  std::shared_ptr<fsFile> ff_;
  int64_t startPos_ = 0;
  int64_t endPos_;
};

class bigFileReader final : public fsReader {
 public:
  // Takes over the descriptor f; Close later closes it or puts it into the record's bigFiles.
  bigFileReader(int f, std::shared_ptr<fsFile> ff) : f_(f), ff_(std::move(ff)) {}
  ~bigFileReader() override { Close(); }

  IOResult Read(std::span<char> p) override {
    if (!ff_) return {0, lang::NewError("read: file already closed")};
    if (limit_ >= 0) {
      if (limit_ == 0) return {0, ErrEOF()};
      if (static_cast<int64_t>(p.size()) > limit_) p = p.first(static_cast<size_t>(limit_));
    }
    if (p.empty()) return {0, nullptr};
    for (;;) {
      const ssize_t n = ::read(f_, p.data(), p.size());
      if (n > 0) {
        // A limit of -1 means no range and must stay as it is, or the next read would still look
        // unlimited only by luck of the sign.
        if (limit_ > 0) limit_ -= n;
        return {static_cast<size_t>(n), nullptr};
      }
      if (n == 0) return {0, ErrEOF()};
      if (errno != EINTR) return {0, newPathError("read", ff_->filePath, errno)};
    }
  }

  lang::error UpdateByteRange(int64_t start, int64_t end) override {
    if (::lseek(f_, start, SEEK_SET) < 0) return newPathError("seek", ff_->filePath, errno);
    // Set only after the seek succeeded. For 10000-10009 it is 10, as both ends are included.
    limit_ = end - start + 1;
    return nullptr;
  }

  // Rewinds the handle and gives it back to the record for reuse; a handle
  // that cannot be rewound is closed instead.
  lang::error Close() override {
    if (!ff_) return nullptr;
    limit_ = -1;
    lang::error err;
    const off_t n = ::lseek(f_, 0, SEEK_SET);
    if (n < 0) {
      err = newPathError("seek", ff_->filePath, errno);
    } else if (n != 0) {
      err = lang::NewError("bug: File.Seek(0,0) returned (non-zero, nil)");
    }
    if (err) {
      ::close(f_);
    } else {
      // bigFilesLock guards only the list of spare handles; the reader count has a lock of its
      // own.
      std::lock_guard l(ff_->bigFilesLock);
      ff_->bigFiles.push_back(f_);
    }
    f_ = -1;
    // The record is let go last, since ff_ may be its final owner and is still needed for the list
    // and the count.
    ff_->decReadersCount();
    ff_.reset();
    return err;
  }

 private:
  int f_;
  std::shared_ptr<fsFile> ff_;
  int64_t limit_ = -1;  // bytes left of a byte range; -1: no range
};

}  // namespace

fsFile::~fsFile() { Release(); }

// Can run more than once, as the destructor calls it again: f becomes -1 and the list is emptied,
// so no descriptor is closed twice.
void fsFile::Release() {
  if (f >= 0) {
    ::close(f);
    f = -1;
  }
  std::lock_guard l(bigFilesLock);
  for (int fd : bigFiles) ::close(fd);
  bigFiles.clear();
}

void fsFile::decReadersCount() {
  std::lock_guard l(lock->mu);
  readersCount--;
  if (readersCount < 0) throw lang::Panic("BUG: negative fsFile.readersCount!");
}

// The caller must have counted the new reader already: nothing here raises readersCount, while
// each failure path lowers it and a successful reader lowers it in Close.
lang::Result<std::unique_ptr<fsReader>> fsFile::NewReader() {
  if (!isBig()) return std::unique_ptr<fsReader>(std::make_unique<fsSmallFileReader>(shared_from_this()));

  int fd = -1;
  {
    std::lock_guard l(bigFilesLock);
    if (!bigFiles.empty()) {
      // A spare handle stands at offset 0, because Close puts back only rewound ones.
      fd = bigFiles.back();
      bigFiles.pop_back();
    }
  }
  if (fd < 0) {
    if (f < 0) {
      decReadersCount();
      return lang::Fail(lang::NewError("bug: ff.f must be non-nil in bigFileReader"));
    }
    // A handle of its own on the very file the record holds: the name is
    // opened again and must still lead to that file.
    do {
      fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    lang::error err;
    if (fd < 0) {
      err = newPathError("open", filePath, errno);
    } else {
      struct stat a {}, b {};
      // Device and inode together identify a file. After a rename over filePath they differ, and
      // reading on would pair the new content with the length and headers of the old record.
      if (::fstat(fd, &a) != 0 || ::fstat(f, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        ::close(fd);
        fd = -1;
        err = lang::NewError(lang::Sprintf("open %s: file was replaced", filePath));
      }
    }
    if (err) {
      decReadersCount();
      return lang::Fail(lang::Errorf("cannot open already opened file: %w", err));
    }
  }
  return std::unique_ptr<fsReader>(std::make_unique<bigFileReader>(fd, shared_from_this()));
}

}  // namespace framework::lib::briskhttp::internal
