// File: binary_codec.h
// A self-delimiting binary record of a Request or a Response, for queues
// that keep requests (the bulk indexer's dead letters). Fields are 4-byte
// little-endian lengths followed by their bytes; a response record ends
// with its status code as 4 big-endian bytes.
//
//   std::string rec = EncodeRequest(req);        // Authorization left out
//   DecodeRequest(other, rec);                    // throws lang::Panic on a bad record
//
// Request record: scheme, method, request URI, header block ("Name: value\n"
// per header, Host first, no content type), body. Response record: header
// block, body, status. Credentials (Authorization, Proxy-Authorization) are
// never written into a request record, since records are kept on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {

// The largest scheme, method, request URI or header block a request record
// may declare (100 MiB).
inline constexpr uint32_t kMaxRecordFieldLength = 104857600;

// The request record with the request's own body. Removes the request's
// content type first.
std::string EncodeRequest(Request& req);
// The request record with `body` as its body; with skipContentEncoding the
// Content-Encoding header is left out of the record (not the request).
std::string OverrideBodyEncode(Request& req, std::string_view body, bool skipContentEncoding);
// Fills req from a request record. A record that ends inside or before a
// field, or declares a field above kMaxRecordFieldLength, throws lang::Panic
// carrying the error ("invalid byte length(>100MB): [..] [..] ",
// "unexpected EOF", "EOF").
void DecodeRequest(Request& req, std::string_view record);

std::string EncodeResponse(Response& resp);
// Adds the record's headers to resp, sets its body (when not empty) and
// status. A record shorter than its declared lengths gives "unexpected
// EOF"; one that ends before a field gives "EOF".
lang::error DecodeResponse(Response& resp, std::string_view record);

// A length as its 4-byte little-endian field.
std::string getLengthBytes(std::string_view b);

namespace internal {

// Reads fields off a record. Each read either takes the whole field or
// fails: ErrEOF() when nothing is left, ErrUnexpectedEOF() when the record
// ends inside the field.
class recordReader {
 public:
  explicit recordReader(std::string_view b) : b_(b) {}

  lang::error take(size_t n, std::string_view& out) {
    if (pos_ >= b_.size() && n > 0) return ErrEOF();
    if (b_.size() - pos_ < n) return ErrUnexpectedEOF();
    out = b_.substr(pos_, n);
    pos_ += n;
    return nullptr;
  }
  lang::error length(uint32_t& n, std::string_view& raw) {
    if (lang::error err = take(4, raw)) return err;
    n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(raw[static_cast<size_t>(i)]);
    return nullptr;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace internal

}  // namespace framework::lib::briskhttp
