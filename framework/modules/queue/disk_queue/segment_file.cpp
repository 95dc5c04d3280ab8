/*
 * Wraps a POSIX descriptor for segment files and reads length-prefixed records from it through a
 * buffer. In SegmentFile, fd_ is -1 when nothing is open, and its operations then answer
 * ErrClosed. RecordReader pulls its bytes from a BufferedReader, which fills itself through
 * Source, which in turn calls SegmentFile::Read. The buffer reads ahead, so the file's own offset
 * can lie beyond the last record returned; position the file with Seek before handing it to Reset.
 */
#include "framework/modules/queue/disk_queue/segment_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "framework/core/util/files.h"
#include "framework/lib/briskhttp/buffered_reader.h"

namespace framework::modules::queue::disk_queue::internal {

namespace briskhttp = framework::lib::briskhttp;
namespace util = framework::core::util;

namespace {
// Payload bytes are read in steps of at most this, so the buffer grows only
// with bytes that are really in the file.
constexpr size_t kPayloadStep = 1 << 20;
constexpr size_t kReadBuffer = 64 * 1024;
// Parts handed to one writev(2) (a record is two: its length and payload).
constexpr size_t kPartsPerCall = 128;
}  // namespace

const lang::error& ErrClosed() {
  static const lang::error err = lang::NewError("file already closed");
  return err;
}

SegmentFile::~SegmentFile() {
  // A close error is lost here; call Close to learn of it.
  if (fd_ >= 0) ::close(fd_);
}

SegmentFile::SegmentFile(SegmentFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // held here.
  other.fd_ = -1;
}

SegmentFile& SegmentFile::operator=(SegmentFile&& other) noexcept {
  // Moving an object onto itself would otherwise close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

lang::Result<SegmentFile> SegmentFile::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started with exec; an open interrupted by a
    // signal is tried again.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lang::Fail(util::PathError("open", path, errno));
  return SegmentFile(fd, path);
}

lang::error SegmentFile::Seek(int64_t pos) {
  if (fd_ < 0) return ErrClosed();
  if (::lseek(fd_, pos, SEEK_SET) < 0) return util::PathError("seek", path_, errno);
  return nullptr;
}

lang::Result<int64_t> SegmentFile::Size() const {
  if (fd_ < 0) return lang::Fail(ErrClosed());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lang::Fail(util::PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

lang::error SegmentFile::Truncate(int64_t size) {
  if (fd_ < 0) return ErrClosed();
  // ftruncate leaves the file offset alone, so an offset beyond the new end stays there until Seek
  // moves it.
  if (::ftruncate(fd_, size) != 0) return util::PathError("truncate", path_, errno);
  return nullptr;
}

// Keeps its place as a part index and a byte count within that part. For parts of 4 and 10 bytes,
// if the kernel takes 6, the first part is done, next is 1 and skip is 2, and the following call
// sends the remaining 8 bytes.
SegmentFile::WriteResult SegmentFile::WriteAll(std::span<const std::string_view> parts) {
  if (fd_ < 0) return {0, ErrClosed()};
  // Described on the stack, a round at a time: a write allocates nothing.
  iovec iov[kPartsPerCall];
  size_t written = 0;
  size_t next = 0;  // first part not yet handed to the kernel
  size_t skip = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    int count = 0;
    for (size_t i = next; i < parts.size() && count < static_cast<int>(kPartsPerCall); ++i) {
      std::string_view part = i == next ? parts[i].substr(skip) : parts[i];
      if (!part.empty()) iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    // Only empty parts are left, so the write is complete; calling writev with nothing to send
    // would end in the error branches below.
    if (count == 0) break;
    ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, util::PathError("write", path_, errno)};
    }
    // Bytes were offered but none taken; going round again could loop forever, so it is reported
    // as an I/O error.
    if (n == 0) return {written, util::PathError("write", path_, EIO)};
    written += static_cast<size_t>(n);
    // Move past what the kernel took.
    size_t left = static_cast<size_t>(n);
    // With left at 0 this still steps over empty parts, since 0 >= 0 holds for them.
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {written, nullptr};
}

lang::Result<size_t> SegmentFile::Read(std::span<char> p) {
  if (fd_ < 0) return lang::Fail(ErrClosed());
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return lang::Fail(util::PathError("read", path_, errno));
  }
}

lang::error SegmentFile::Sync() {
  if (fd_ < 0) return ErrClosed();
  if (::fsync(fd_) != 0) return util::PathError("sync", path_, errno);
  return nullptr;
}

lang::error SegmentFile::Close() {
  if (fd_ < 0) return ErrClosed();
  const int fd = fd_;
  // Cleared before closing, so neither the destructor nor a second Close can hit a descriptor
  // number the process has since reused.
  fd_ = -1;
  // The descriptor is gone after close(2) whatever it answers (also EINTR).
  if (::close(fd) != 0 && errno != EINTR) return util::PathError("close", path_, errno);
  return nullptr;
}

lang::Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lang::Fail(util::PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// ---- RecordReader ----------------------------------------------------------------

class RecordReader::Source final : public briskhttp::Reader {
 public:
  // Borrowed, not owned; until Reset sets it, reads answer EOF.
  SegmentFile* file = nullptr;
  briskhttp::IOResult Read(std::span<char> p) override {
    if (file == nullptr) return {0, briskhttp::ErrEOF()};
    auto n = file->Read(p);
    if (!n) return {0, n.error()};
    // read(2) signals the end with a count of 0, which ReadFull would take for no progress, so it
    // becomes an explicit EOF.
    if (*n == 0) return {0, briskhttp::ErrEOF()};
    return {*n, nullptr};
  }
};

// source_ is declared before reader_ in the class, so it exists when the reader takes its pointer
// and is destroyed after the reader.
RecordReader::RecordReader()
    : source_(std::make_unique<Source>()),
      reader_(std::make_unique<briskhttp::BufferedReader>(source_.get(), kReadBuffer)) {}

// Defined here because the header only declares Source and BufferedReader, and unique_ptr needs
// the complete types to delete them.
RecordReader::~RecordReader() = default;

void RecordReader::Reset(SegmentFile* file) {
  source_->file = file;
  reader_->Reset(source_.get());
}

lang::error RecordReader::ReadFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    briskhttp::IOResult r = reader_->Read(std::span<char>(p + got, n - got));
    got += r.n;
    // Checked before the error: if the last bytes arrive together with an error, the read still
    // succeeds.
    if (got == n) break;
    if (r.err) {
      if (r.err == briskhttp::ErrEOF() && got > 0) return briskhttp::ErrUnexpectedEOF();
      return r.err;
    }
    if (r.n == 0) return briskhttp::ErrNoProgress();
  }
  return nullptr;
}

lang::Result<int32_t> RecordReader::ReadLength() {
  unsigned char b[4];
  if (lang::error err = ReadFull(reinterpret_cast<char*>(b), 4)) return lang::Fail(err);
  // Bytes 00 00 01 2C give 300. A set top bit gives a negative length (FF FF FF FF is -1), so
  // callers must check the sign before using it as a size.
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return static_cast<int32_t>(v);
}

lang::error RecordReader::ReadPayload(std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    const size_t have = out.size();
    const size_t step = std::min(n - have, kPayloadStep);
    out.resize(have + step);
    if (lang::error err = ReadFull(out.data() + have, step)) {
      // Drops the unread part of this step; steps completed earlier stay in out.
      out.resize(have);
      // ReadFull sees only its own step, so an end exactly on a step boundary comes back as plain
      // EOF although the payload has already begun.
      if (err == briskhttp::ErrEOF() && have > 0) return briskhttp::ErrUnexpectedEOF();
      return err;
    }
  }
  return nullptr;
}

lang::error RecordReader::Skip(size_t n) {
  briskhttp::IOResult r = reader_->Discard(n);
  if (r.n == n) return nullptr;
  // Unlike ReadPayload, an end before the first byte is also "unexpected EOF".
  if (!r.err || r.err == briskhttp::ErrEOF()) return briskhttp::ErrUnexpectedEOF();
  return r.err;
}

}  // namespace framework::modules::queue::disk_queue::internal
