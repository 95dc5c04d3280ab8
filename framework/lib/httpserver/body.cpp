/*
 * Implements the request bodies and the helper that reads one whole. Both bodies are pulled
 * through Read, which returns a byte count and an error together. The limiting one wraps another
 * body and, on passing its limit, also sets a reply header.
 */
#include "framework/lib/httpserver/body.h"

#include <algorithm>
#include <cstring>

#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::lib::httpserver {

namespace {

class maxBytesReader final : public briskhttp::ReadCloser {
 public:
  maxBytesReader(ResponseWriter& w, std::shared_ptr<briskhttp::ReadCloser> r, int64_t n)
      : w_(w), r_(std::move(r)), limit_(n), left_(n) {}

  briskhttp::IOResult Read(std::span<char> p) override {
    // The first error, end of stream included, is kept and repeated; the source is not read again.
    if (err_) return {0, err_};
    // With 10 left, a 4096-byte buffer is cut to 11. Subtracting from the size, not adding to
    // left_, avoids overflow at the largest limit.
    if (p.empty()) return {};
    // One byte more than what is left tells reaching the limit from passing it.
    if (static_cast<int64_t>(p.size()) - 1 > left_) p = p.first(static_cast<size_t>(left_) + 1);
    briskhttp::IOResult res = r_->Read(p);
    if (static_cast<int64_t>(res.n) <= left_) {
      left_ -= static_cast<int64_t>(res.n);
      err_ = res.err;
      return res;
    }
    // With 3 left and 4 read, the caller gets 3 bytes together with the error.
    res.n = static_cast<size_t>(left_);
    left_ = 0;
    // The rest of the body stays unread: it must not be taken for the next request.
    w_.Header().Set("Connection", "close");
    err_ = lang::error(std::make_shared<MaxBytesError>(limit_));
    res.err = err_;
    return res;
  }

  lang::error Close() override { return r_->Close(); }

 private:
  // Held by reference and used during Read, so the writer must outlive this reader.
  ResponseWriter& w_;
  std::shared_ptr<briskhttp::ReadCloser> r_;
  const int64_t limit_;
  int64_t left_;
  lang::error err_;
};

class bytesBody final : public briskhttp::ReadCloser {
 public:
  explicit bytesBody(std::string data) : data_(std::move(data)) {}
  briskhttp::IOResult Read(std::span<char> p) override {
    // The end is reported by a read of its own, after the one that gave the last bytes.
    if (pos_ >= data_.size()) return {0, briskhttp::ErrEOF()};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  lang::error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<briskhttp::ReadCloser> BytesBody(std::string bytes) {
  return std::make_shared<bytesBody>(std::move(bytes));
}

lang::Result<std::string> ReadAll(briskhttp::Reader& r) {
  std::string out;
  briskhttp::byteSliceWriter w(&out);
  briskhttp::IOResult res = briskhttp::copyZeroAlloc(w, r);
  // On an error the bytes read so far are dropped.
  if (res.err) return lang::Fail(res.err);
  return out;
}

std::shared_ptr<briskhttp::ReadCloser> MaxBytesReader(ResponseWriter& w, std::shared_ptr<briskhttp::ReadCloser> r,
                                                      int64_t n) {
  // A negative limit becomes 0: an empty body still ends normally, and the first byte is refused.
  return std::make_shared<maxBytesReader>(w, std::move(r), std::max<int64_t>(n, 0));
}

namespace internal {

// Null gives false, and only the outermost body is looked at.
bool isMaxBytesReader(const briskhttp::ReadCloser* body) {
  return dynamic_cast<const maxBytesReader*>(body) != nullptr;
}

}  // namespace internal

}  // namespace framework::lib::httpserver
