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

#include <memory>

#include "framework/core/vfs/file_system.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::vfs {

namespace httpserver = framework::lib::httpserver;

httpserver::Handler FileServer(std::shared_ptr<const FileSystem> root);

}  // namespace framework::core::vfs
