// File: mime.h
// Content types of served files: the table of MIME types by file extension
// (a small built-in table, completed from the system's shared MIME database
// /usr/share/mime/globs2, or from /etc/mime.types when that is missing) and
// content sniffing by the WHATWG MIME Sniffing standard.
//
//   TypeByExtension(".html");           // "text/html; charset=utf-8"
//   DetectContentType("\x89PNG\r\n\x1a\n...");   // "image/png"
//
// The table is loaded once, on first use; both functions may be called from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace framework::lib::briskhttp {

// The MIME type of a file extension with its leading dot (".txt"); "" when
// the table has none. The extension is looked up as given and then in
// lower case. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The content type of data by the sniffing algorithm of the WHATWG MIME
// Sniffing standard; only the first 512 bytes are considered. Data that
// matches no signature is "text/plain; charset=utf-8" when it holds no
// binary bytes, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace framework::lib::briskhttp
