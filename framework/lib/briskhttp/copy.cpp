/*
 * Copies bytes between readers and writers and supplies small adapters over memory, a size limit
 * and a file descriptor. The copy loop borrows a scratch buffer from a per-thread list, and the
 * buffer returns there when the copy ends, whatever the result. Readers report the end of data as
 * ErrEOF, which the copy loop turns into success. Base64 encoding and the wording of file errors
 * are separate helpers.
 */
#include "framework/lib/briskhttp/copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::briskhttp {

namespace internal {

namespace {

// Each thread keeps its own idle scratch buffers: a copy takes one for its
// duration on the thread it runs on, so no lock is needed.
struct scratchList {
  std::vector<char*> idle;
  ~scratchList() {
    for (char* p : idle) delete[] p;
  }
};

scratchList& threadScratch() {
  // Destroyed when its thread ends, which frees the idle buffers.
  thread_local scratchList l;
  return l;
}

}  // namespace

scratchBuffer::scratchBuffer() {
  scratchList& l = threadScratch();
  if (l.idle.empty()) {
    buf_ = new char[kSize];
  } else {
    // The buffer leaves the list while in use, so a copy nested inside another on the same thread
    // gets a different one.
    buf_ = l.idle.back();
    l.idle.pop_back();
  }
}

scratchBuffer::~scratchBuffer() { threadScratch().idle.push_back(buf_); }

}  // namespace internal

IOResult copyZeroAlloc(Writer& dst, Reader& src) {
  internal::scratchBuffer scratch;
  std::span<char> buf = scratch.span();
  size_t written = 0;
  for (;;) {
    IOResult r = src.Read(buf);
    // Bytes are written before the error is examined, because a reader may return its last data
    // together with ErrEOF.
    if (r.n > 0) {
      IOResult w = dst.Write(std::string_view(buf.data(), r.n));
      written += w.n;
      if (w.err) return {written, w.err};
      // A writer that takes fewer bytes without an error would otherwise lose the rest silently.
      if (w.n != r.n) return {written, lang::NewError("short write")};
    }
    if (r.err) {
      if (r.err == ErrEOF()) return {written, nullptr};
      return {written, r.err};
    }
  }
}

IOResult ByteBufferWriter::Write(std::string_view p) {
  bb->WriteString(p);
  return {p.size(), nullptr};
}

IOResult byteSliceReader::Read(std::span<char> p) {
  // Asking for zero bytes at the end is not an end of data, so it gives no error.
  if (b.empty()) return {0, p.empty() ? nullptr : ErrEOF()};
  const size_t n = std::min(p.size(), b.size());
  std::memcpy(p.data(), b.data(), n);
  b.remove_prefix(n);
  return {n, nullptr};
}

lang::Result<uint8_t> byteSliceReader::ReadByte() {
  if (b.empty()) return lang::Fail(ErrEOF());
  const auto c = static_cast<uint8_t>(b.front());
  b.remove_prefix(1);
  return c;
}

IOResult LimitedReader::Read(std::span<char> p) {
  if (N <= 0) return {0, ErrEOF()};
  // With N at 10 and a 4096-byte buffer, R is offered only 10 bytes. N then drops by what was
  // actually read, so a short read leaves the remainder available.
  if (static_cast<int64_t>(p.size()) > N) p = p.first(static_cast<size_t>(N));
  IOResult r = R->Read(p);
  N -= static_cast<int64_t>(r.n);
  return r;
}

fileReader::~fileReader() { Close(); }

IOResult fileReader::Read(std::span<char> p) {
  if (p.empty()) return {0, nullptr};
  if (fd_ < 0) return {0, lang::NewError("read: file already closed")};
  for (;;) {
    const ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), nullptr};
    if (n == 0) return {0, ErrEOF()};
    // A read interrupted by a signal is repeated; other failures go to the caller.
    if (errno != EINTR) return {0, lang::NewError(lang::Sprintf("read: %s", std::string(std::strerror(errno))))};
  }
}

lang::error fileReader::Close() {
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  // Cleared before the close, so a later Close or the destructor cannot close a number the system
  // has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) return lang::NewError(lang::Sprintf("close: %s", std::string(std::strerror(errno))));
  return nullptr;
}

std::string& appendBase64(std::string& dst, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" becomes TWFu. The casts through
    // uint8_t keep bytes above 127 from being sign-extended.
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    const char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    dst.append(q, 4);
  }
  // One or two leftover bytes are padded to four characters: "M" gives TQ== and "Ma" gives TWE=.
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    const char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    dst.append(q, 4);
  } else if (i + 2 == in.size()) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    const char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    dst.append(q, 4);
  }
  return dst;
}

lang::error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // Lowers only the first letter, so "No such file" reads "no such file" after the colon.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return lang::NewError(lang::Sprintf("%s %s: %s", std::string(op), std::string(path), reason));
}

}  // namespace framework::lib::briskhttp
