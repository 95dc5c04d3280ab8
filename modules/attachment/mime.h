// File: mime.h
// The MIME type of an uploaded file: the part's own "Content-Type", else
// what its first bytes say (WHATWG sniffing), else its extension, else
// "application/octet-stream".
//
//   auto type = DetectMimeType("notes.md", reader, &part.Header);  // Result<std::string>
//   GetMimeTypeByFileExtension("Report.PDF");                      // "application/pdf"
//
// The extension list of the operating system ("/etc/mime.types") is read
// once, on first use; everything else keeps no state. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/multipart.h"

namespace modules::attachment {

namespace lang = framework::core::lang;
namespace briskhttp = framework::lib::briskhttp;

// The part header's "Content-Type" when it has a non-empty one (as sent);
// else the sniffed type of the first 512 bytes of `r` (read from its current
// position; `r` is left after them) unless that is "application/octet-stream";
// else the extension's type; else "application/octet-stream". A read error
// other than the end of the data is returned.
lang::Result<std::string> DetectMimeType(std::string_view fileName, briskhttp::Reader& r,
                                         const briskhttp::MIMEHeader* header);
// The same over bytes already in memory (never fails).
std::string DetectMimeTypeOfContent(std::string_view fileName, std::string_view content,
                                    const briskhttp::MIMEHeader* header);

// The type of the last path element's extension (from its last dot,
// lower-cased): the program's table, then a built-in list of common web
// types, then the system's list; "" for no extension or an unknown one.
std::string GetMimeTypeByFileExtension(std::string_view fileName);

// The lower-case extension of the last path element without its dot; "" when
// there is none.
std::string FileIcon(std::string_view fileName);

}  // namespace modules::attachment
