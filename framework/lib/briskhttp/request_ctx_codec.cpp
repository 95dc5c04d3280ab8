// The binary form of a request context: the request record and the response
// record, each behind its 4-byte little-endian length.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/lib/briskhttp/binary_codec.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/request_ctx.h"

namespace framework::lib::briskhttp {

namespace {

// Reads the record's fields one after another. As in the request and
// response records, a field that starts at the end of the input gives EOF and
// one cut short gives unexpected EOF, so a bogus length never makes us
// allocate more than the input holds.
class recordReader {
 public:
  explicit recordReader(std::string_view data) : data_(data) {}

  lang::Result<std::string_view> read(size_t n) {
    if (pos_ >= data_.size() && n > 0) return std::unexpected(ErrEOF());
    if (data_.size() - pos_ < n) return std::unexpected(ErrUnexpectedEOF());
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  lang::Result<uint32_t> readLength() {
    auto b = read(4);
    if (!b) return std::unexpected(b.error());
    const auto* p = reinterpret_cast<const unsigned char*>(b->data());
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

void RequestCtx::Encode(bytepool::ByteBuffer& buf) {
  buf.Reset();
  std::string req = EncodeRequest(Request);
  buf.WriteString(getLengthBytes(req));
  buf.WriteString(req);
  std::string resp = EncodeResponse(Response);
  buf.WriteString(getLengthBytes(resp));
  buf.WriteString(resp);
}

lang::error RequestCtx::Decode(std::string_view record) {
  recordReader r(record);
  auto reqLen = r.readLength();
  if (!reqLen) return reqLen.error();
  if (*reqLen > 0) {
    auto req = r.read(*reqLen);
    if (!req) return req.error();
    DecodeRequest(Request, *req);
  }
  auto respLen = r.readLength();
  if (!respLen) return respLen.error();
  if (*respLen > 0) {
    auto resp = r.read(*respLen);
    if (!resp) return resp.error();
    if (lang::error err = DecodeResponse(Response, *resp)) return err;
  }
  return nullptr;
}

}  // namespace framework::lib::briskhttp
