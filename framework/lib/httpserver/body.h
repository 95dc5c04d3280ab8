// File: body.h
// Request body helpers: reading a whole body (with a limit) and
// MaxBytesReader, the body that refuses to be read past a size (Go's
// http.MaxBytesReader).
//
//   r.Body = httpserver::MaxBytesReader(w, r.Body, 1 << 20);
//   auto bytes = httpserver::ReadAll(*r.Body);
//   if (!bytes) ...;   // "http: request body too large" past 1 MB
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::httpserver {

namespace briskhttp = framework::lib::briskhttp;
namespace lang = framework::core::lang;

class ResponseWriter;

// Reads r to its end; ErrEOF() is the end, not an error.
lang::Result<std::string> ReadAll(briskhttp::Reader& r);

// A body over bytes held in memory (read from the start; Close does nothing).
std::shared_ptr<briskhttp::ReadCloser> BytesBody(std::string bytes);

// "http: request body too large"; the error of a MaxBytesReader read past
// its limit (lang::As<MaxBytesError> gives the limit).
class MaxBytesError final : public lang::ErrorObject {
 public:
  explicit MaxBytesError(int64_t limit) : Limit(limit) {}
  std::string Error() const override { return "http: request body too large"; }
  std::string TypeName() const override { return "*http.MaxBytesError"; }
  const int64_t Limit;
};

// A body over `r` that gives MaxBytesError once more than n bytes were
// asked of it, and then makes the server close the connection after the
// reply ("Connection: close" on w), so the unread rest is never taken for
// another request. Closing it closes r.
std::shared_ptr<briskhttp::ReadCloser> MaxBytesReader(ResponseWriter& w, std::shared_ptr<briskhttp::ReadCloser> r,
                                                      int64_t n);

namespace internal {
// Whether the body is a MaxBytesReader (forms then take no limit of their own).
bool isMaxBytesReader(const briskhttp::ReadCloser* body);
}  // namespace internal

}  // namespace framework::lib::httpserver
