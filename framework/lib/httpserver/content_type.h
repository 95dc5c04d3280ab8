// File: content_type.h
// DetectContentType: the content type of a reply's first bytes by the WHATWG
// MIME Sniffing standard (Go's http.DetectContentType), for layers that must
// set a type before the server would (compression, the file server). One
// implementation serves the server and its clients: briskhttp's.
//
//   if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", httpserver::DetectContentType(first));
#pragma once

#include <string_view>

#include "framework/lib/briskhttp/mime.h"

namespace framework::lib::httpserver {

// At most the first 512 bytes are considered; "text/plain; charset=utf-8"
// or "application/octet-stream" when no signature matches. Any thread.
inline std::string_view DetectContentType(std::string_view data) {
  return framework::lib::briskhttp::DetectContentType(data);
}

}  // namespace framework::lib::httpserver
