// File: fs.h
// The static file handler: a request handler built from file-system
// settings (FS) that maps the request path to a file below a root directory
// and answers with its contents. It keeps opened files in a short-lived
// cache, lists directories, honours one byte range and If-Modified-Since,
// and serves gzip or Brotli copies that it compresses once and keeps on disk
// beside the files (or below a separate compress root).
//
//   FS fs;
//   fs.Root = "/srv/www";
//   fs.IndexNames = {"index.html"};
//   fs.Compress = true;
//   fs.AcceptByteRange = true;
//   RequestHandler h = fs.NewRequestHandler();   // built once, kept in fs
//   ... server.Handler = h; ...
//
//   ServeFile(ctx, "./report.pdf");              // one file, process-wide handler
//
// A path that resolves (symbolic links followed) outside a non-empty root is
// not served: it answers 404 like a missing file. The settings are read once,
// when the handler is built; the handler may then be called from any number
// of threads. The handler keeps what it needs and stays usable after its
// FS is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/server.h"  // RequestHandler

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

class RequestCtx;

// Gives the path to serve for a request; it is appended to the root as it is.
using PathRewriteFunc = std::function<std::string(RequestCtx* ctx)>;

namespace internal {
class fsHandler;
}

// The default suffixes of compressed copies by encoding: "gzip" to
// ".briskhttp.gz", "br" to ".briskhttp.br".
inline constexpr std::string_view kFSCompressedFileSuffixGzip = ".briskhttp.gz";
inline constexpr std::string_view kFSCompressedFileSuffixBrotli = ".briskhttp.br";

// Settings of a static file handler. Not copyable: the built handler is kept
// inside.
class FS {
 public:
  FS() = default;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;
  ~FS();

  // Directory to serve. Empty or relative: taken relative to the working
  // directory (an empty root stays empty with AllowEmptyRoot).
  std::string Root;
  // An empty Root stays empty: the request path itself is the file path.
  bool AllowEmptyRoot = false;
  // File names tried, in order, when a directory is requested.
  std::vector<std::string> IndexNames;
  // List a directory that has no index file.
  bool GenerateIndexPages = false;
  // Serve compressed copies to clients that accept them.
  bool Compress = false;
  // With Compress: prefer Brotli when the client accepts it.
  bool CompressBrotli = false;
  // Directory under which compressed copies are stored, mirroring the tree
  // below Root; empty: beside the files.
  std::string CompressRoot;
  // Honour Range requests and announce "Accept-Ranges: bytes".
  bool AcceptByteRange = false;
  // Gives the path to serve; default: the request's normalised path.
  PathRewriteFunc PathRewrite;
  // Called, with status 404 already set, when the file cannot be opened.
  RequestHandler PathNotFound;
  // How long an opened file stays cached; 0 or negative means 10 seconds.
  lang::Duration CacheDuration;
  // When set, the suffix of gzip copies (Brotli copies keep the default).
  std::string CompressedFileSuffix;
  // Suffixes keyed "gzip" and "br"; used only when both are present,
  // non-empty and different.
  std::unordered_map<std::string, std::string> CompressedFileSuffixes;
  // When closed, the cache cleaner of this handler stops; values sent on it
  // are ignored.
  std::shared_ptr<lang::Channel<std::monostate>> CleanStop;

  // The request handler; the first call builds it (and starts its cache
  // cleaner), every later call gives the same handler. Thread-safe.
  RequestHandler NewRequestHandler();

 private:
  friend class FSTestPeer;
  std::once_flag once_;
  std::shared_ptr<internal::fsHandler> h_;
};

// Serves the file or directory at a file-system path (relative paths are
// taken against the working directory) as the response to ctx, through one
// process-wide handler: listings on, gzip and Brotli copies, byte ranges.
void ServeFile(RequestCtx* ctx, std::string_view path);
void ServeFileBytes(RequestCtx* ctx, std::string_view path);

// The start and inclusive end of the one byte range of a Range header value
// ("bytes=0-99") against a content of contentLength bytes.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
};
lang::Result<ByteRange> ParseByteRange(std::string_view byteRange, int64_t contentLength);

}  // namespace framework::lib::briskhttp
