/*
 * Settles a MIME type by asking one source after another and stopping at the first that answers;
 * application/octet-stream from the sniffer counts as no answer. DetectMimeType only collects the
 * leading bytes and passes them to DetectMimeTypeOfContent, which alone holds the order, so
 * streams and in-memory bytes get the same result. Type lookup and icon share one extension
 * helper.
 */
#include "modules/attachment/mime.h"

#include <cctype>
#include <map>

#include "framework/core/lang/strings.h"
#include "framework/core/util/mime_sniff.h"
#include "framework/lib/briskhttp/mime.h"

namespace modules::attachment {

namespace {

namespace util = framework::core::util;

constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension with its dot, lower-cased; "" when the last path element has no dot.
std::string Extension(std::string_view fileName) {
  // The directory part goes first, or "dir.d/README" would yield ".d/readme" as its extension.
  const size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The dot stays: "a.tar.gz" gives ".gz", and "trailing." gives ".", which is not empty but has
  // no type.
  return lang::ToLowerASCII(base.substr(dot));
}

using TypeMap = std::map<std::string, std::string, std::less<>>;

// The program's own table: types the platform lists lack or name otherwise.
const TypeMap& ProgramTable() {
  // Keys need the dot and lower case, as Extension returns them. An entry here hides the
  // platform's type for that extension.
  static const TypeMap table = {
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".webp", "image/webp"},
      {".mov", "video/quicktime"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".zip", "application/zip"},
      {".rar", "application/vnd.rar"},
  };
  return table;
}

}  // namespace

std::string GetMimeTypeByFileExtension(std::string_view fileName) {
  const std::string ext = Extension(fileName);
  if (ext.empty()) return "";
  if (auto it = ProgramTable().find(ext); it != ProgramTable().end()) return it->second;
  // The platform's table: common web types completed from the system's MIME database.
  return briskhttp::TypeByExtension(ext);
}

std::string FileIcon(std::string_view fileName) {
  const std::string ext = Extension(fileName);
  return ext.empty() ? "" : ext.substr(1);
}

std::string DetectMimeTypeOfContent(std::string_view fileName, std::string_view content,
                                    const briskhttp::MIMEHeader* header) {
  if (header != nullptr) {
    std::string_view sent = briskhttp::mimeHeaderGet(*header, "Content-Type");
    // Returned even when it is application/octet-stream; the bytes and the name are then not
    // consulted.
    if (!sent.empty()) return std::string(sent);
  }
  std::string sniffed = util::DetectContentType(content.substr(0, util::kSniffLen));
  if (sniffed != kOctetStream) return sniffed;
  std::string byExtension = GetMimeTypeByFileExtension(fileName);
  if (!byExtension.empty()) return byExtension;
  return std::string(kOctetStream);
}

lang::Result<std::string> DetectMimeType(std::string_view fileName, briskhttp::Reader& r,
                                         const briskhttp::MIMEHeader* header) {
  if (header != nullptr && !briskhttp::mimeHeaderGet(*header, "Content-Type").empty()) {
    // Returns before the first Read, so `r` keeps its position; the empty content is not looked
    // at, since the header decides.
    return DetectMimeTypeOfContent(fileName, "", header);
  }
  std::string head(util::kSniffLen, '\0');
  size_t got = 0;
  int empty = 0;
  // One Read may give fewer bytes than asked for, so reads repeat until the buffer is full or the
  // data ends.
  while (got < head.size()) {
    briskhttp::IOResult res = r.Read(std::span<char>(head.data() + got, head.size() - got));
    // Added before the error is looked at, so bytes that arrive together with the end of the data
    // still count.
    got += static_cast<size_t>(res.n);
    if (res.err) {
      if (res.err == briskhttp::ErrEOF()) break;
      return lang::Fail(res.err);
    }
    // A reader that keeps giving nothing is treated as ended.
    if (res.n == 0 && ++empty > 100) break;
  }
  // Drops the unused zero bytes, which would make a short text look binary to the sniffer.
  head.resize(got);
  return DetectMimeTypeOfContent(fileName, head, nullptr);
}

}  // namespace modules::attachment
