/*
 * Collects outgoing bytes in one fixed block and passes them to a Writer when the block runs out
 * of room or Flush is called. Write and WriteByte append at n_, and Flush sends the first n_ bytes
 * and empties the block. The first failure stays in err_, and from then on writes and flushes
 * return it at once until Reset clears it.
 */
#include "framework/lib/briskhttp/buffered_writer.h"

#include <algorithm>
#include <cstring>

namespace framework::lib::briskhttp {

namespace {
const lang::error& errShortWrite() {
  static const lang::error& err = *new lang::error(lang::NewError("short write"));
  return err;
}
const lang::error& errNoWriter() {
  static const lang::error& err = *new lang::error(lang::NewError("bufio: no underlying writer"));
  return err;
}
}  // namespace

BufferedWriter::BufferedWriter(Writer* wr, size_t size)
    : buf_(new char[std::max<size_t>(size, 1)]), size_(std::max<size_t>(size, 1)), wr_(wr) {}

void BufferedWriter::Reset(Writer* wr) {
  wr_ = wr;
  n_ = 0;
  err_ = nullptr;
}

lang::error BufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return nullptr;
  if (wr_ == nullptr) return err_ = errNoWriter();
  IOResult res = wr_->Write(std::string_view(buf_.get(), n_));
  // A writer that takes fewer bytes without reporting an error would otherwise count as success,
  // and the rest would be dropped below.
  if (res.n < n_ && !res.err) res.err = errShortWrite();
  if (res.err) {
    // The unsent tail moves to the front: with n_ = 10 and 4 written, 6 bytes stay held.
    if (res.n > 0 && res.n < n_) std::memmove(buf_.get(), buf_.get() + res.n, n_ - res.n);
    n_ -= std::min(res.n, n_);
    err_ = res.err;
    return err_;
  }
  n_ = 0;
  return nullptr;
}

IOResult BufferedWriter::Write(std::string_view p) {
  size_t total = 0;
  // Strictly greater, so a p that exactly fills the free room is only copied and waits for a later
  // flush.
  while (p.size() > Available() && !err_) {
    size_t n;
    if (n_ == 0) {
      if (wr_ == nullptr) {
        err_ = errNoWriter();
        break;
      }
      IOResult res = wr_->Write(p);
      n = res.n;
      if (res.err) err_ = res.err;
    } else {
      n = Available();
      std::memcpy(buf_.get() + n_, p.data(), n);
      n_ += n;
      Flush();
    }
    total += n;
    p.remove_prefix(std::min(n, p.size()));
  }
  if (err_) return {total, err_};
  // An empty view may carry no pointer at all, which memcpy must not get.
  if (!p.empty()) std::memcpy(buf_.get() + n_, p.data(), p.size());
  n_ += p.size();
  return {total + p.size(), nullptr};
}

lang::error BufferedWriter::WriteByte(char c) {
  if (err_) return err_;
  if (Available() == 0 && Flush()) return err_;
  buf_[n_++] = c;
  return nullptr;
}

}  // namespace framework::lib::briskhttp
