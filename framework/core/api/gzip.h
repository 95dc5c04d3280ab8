// File: gzip.h
// The web server's response compression: every reply gets "Vary:
// Accept-Encoding"; for a client that accepts gzip the reply is held back
// (flushes included) until kGzipMinSize bytes are written, then sent whole
// as gzip at the chosen level, its content type sniffed from the first
// bytes when the handler set none. A reply that ends shorter, declares a
// Content-Length under the minimum or carries its own Content-Encoding goes
// out as written.
//
//   auto gzip = api::GzipHandler(9);
//   if (!gzip) throw lang::Panic(gzip.error());   // "invalid compression level requested: 12"
//   httpserver::Handler h = (*gzip)(router_handler);
//
// The layer keeps no state between requests; a reply's compressor belongs
// to its request's thread.
#pragma once

#include <cstddef>
#include <functional>

#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;

inline constexpr size_t kGzipMinSize = 1400;

// A layer compressing at `level`: -1 (zlib's default) or 1 to 9; any other
// level fails with "invalid compression level requested: %d".
lang::Result<std::function<httpserver::Handler(httpserver::Handler)>> GzipHandler(int level,
                                                                                   size_t minSize = kGzipMinSize);

namespace internal {
// Whether an Accept-Encoding value admits gzip: the coding "gzip" (any case)
// with a q-value above 0 (absent: 1).
bool AcceptsGzip(std::string_view acceptEncoding);
}  // namespace internal

}  // namespace framework::core::api
