// File: mime_sniff.h
// The content-type sniffing of the WHATWG MIME Sniffing standard for a
// resource whose type is unknown: the first 512 bytes are matched against
// the standard's signatures (HTML and XML, PDF and PostScript, text byte
// order marks, images, audio and video, fonts, archives), then text is told
// from binary data.
//
//   std::string type = util::DetectContentType(body);   // "image/png"
//
// Always answers a valid MIME type: "application/octet-stream" when nothing
// else fits. Keeps no state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace framework::core::util {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The sniffed type, such as "text/html; charset=utf-8", "image/png",
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string DetectContentType(std::string_view data);
// The same type as a view of a constant text, for callers that write it out
// without keeping a copy (the HTTP library's servers).
std::string_view DetectContentTypeView(std::string_view data);

}  // namespace framework::core::util
