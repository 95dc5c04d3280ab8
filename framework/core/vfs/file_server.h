// File: file_server.h
// FileServer: the HTTP handler that serves what a file system holds (Go's
// http.FileServer): a request for ".../index.html" is redirected to its
// folder, a folder's "index.html" is served for the folder, a folder without
// one is listed as a <pre> list of links, and files are served with their
// type, "Last-Modified", the conditional requests of RFC 7232 (never an
// entity tag of its own; times compared to the second) and the byte ranges
// of RFC 7233 (several ranges as one multipart/byteranges reply; a range set
// larger than the file gets the whole file). Canonical paths are enforced by
// relative redirects (a folder gains its "/", a file loses it), so the
// handler also works mounted below a prefix. A missing file gets 404 with a
// plain-text banner, a refused one 403, any other failure 500.
//
//   api::HandleUI("/", vfs::FileServer(vfs::VFS()));
//   server.Handler = vfs::FileServer(std::make_shared<vfs::Dir>("/srv/www"));
//
// The handler keeps no state between requests; any number of request
// threads may use it at once, each with its own open files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

#include "framework/core/vfs/file_system.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::vfs {

namespace httpserver = framework::lib::httpserver;

httpserver::Handler FileServer(std::shared_ptr<const FileSystem> root);

// A content served by ranges (a file, an object in a store). Used by one
// request thread.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // At most the first n bytes (for sniffing a type).
  virtual lang::Result<std::string> Head(size_t n) = 0;
  // Writes bytes [start, start + n) to the reply; false when it ended short.
  virtual bool CopyRange(httpserver::ResponseWriter& w, int64_t start, int64_t n) = 0;
};

// Serves `size` bytes of content as the file server serves a file:
// "Last-Modified" from `modtime` (none for the epoch), the conditional
// requests on it, byte ranges, HEAD without a body, and the type from a
// "Content-Type" already set, else from the name's extension, else sniffed.
void ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, lang::Time modtime,
                  int64_t size, RangeSource& content);

}  // namespace framework::core::vfs
