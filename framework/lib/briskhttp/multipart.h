// File: multipart.h
// multipart/form-data (RFC 7578): the parsed form (values and files), its
// reader, which keeps small file parts in memory and spills larger ones to
// temporary files, and its writer.
//
//   auto form = ReadMultipartFormData(body, boundary, 8192);
//   if (!form) return form.error();
//   (*form)->Value["name"];                      // every value of the field
//   auto f = (*form)->File["upload"][0].Open();  // a reader over the file
//   ...
//   (*form)->RemoveAll();                        // removes the temporary files
//
// A form belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// The header lines of one part, names in canonical form, in arrival order.
using MIMEHeader = std::vector<std::pair<std::string, std::string>>;

// The first value of a name in h; empty when none.
std::string_view mimeHeaderGet(const MIMEHeader& h, std::string_view name);

// One file of a form (Go's multipart.FileHeader).
struct MultipartFileHeader {
  std::string Filename;
  MIMEHeader Header;
  int64_t Size = 0;
  // The bytes when kept in memory; otherwise the temporary file's path.
  std::string content;
  std::string tmpfile;

  // A reader over the file's bytes (the caller closes it).
  lang::Result<std::unique_ptr<ReadCloser>> Open() const;
};

// A parsed form (Go's multipart.Form): values and files by field name.
struct MultipartFormData {
  std::map<std::string, std::vector<std::string>> Value;
  std::map<std::string, std::vector<MultipartFileHeader>> File;

  // Removes every temporary file of the form; gives the first failure.
  lang::error RemoveAll();
};

// "multipart: message too large".
const lang::error& ErrMessageTooLarge();

// Reads a whole form from r. File parts up to maxMemory bytes (in total)
// stay in memory, larger ones go to temporary files "multipart-*" in the
// temporary directory; values may take maxMemory plus 10 MiB. On failure
// every temporary file made is removed.
lang::Result<std::unique_ptr<MultipartFormData>> ReadMultipartFormData(Reader& r, std::string_view boundary,
                                                                       int64_t maxMemory);

// Writes a multipart body part by part (Go's multipart.Writer).
class MultipartWriter {
 public:
  explicit MultipartWriter(Writer* w) : w_(w) {}
  // 1 to 70 characters of letters, digits and "'()+_,-./:=? ", not ending in
  // a space; only before the first part.
  lang::error SetBoundary(std::string_view boundary);
  std::string_view Boundary() const { return boundary_; }
  // Starts a part with the given header (lines sorted by name); the part's
  // bytes are written with Write until the next part or Close.
  lang::error CreatePart(const MIMEHeader& header);
  lang::error CreateFormField(std::string_view fieldName);
  lang::error WriteField(std::string_view fieldName, std::string_view value);
  IOResult Write(std::string_view p) { return w_->Write(p); }
  // Writes the closing boundary.
  lang::error Close();

 private:
  Writer* w_;
  std::string boundary_;
  bool partWritten_ = false;
  std::string scratch_;
};

// Writes every value, then every file, of the form with the boundary and
// the closing boundary. An empty boundary throws the panic "BUG: form
// boundary cannot be empty".
lang::error WriteMultipartForm(Writer& w, const MultipartFormData& f, std::string_view boundary);
// Reads a form from at most `size` bytes of r, keeping file parts of up to
// maxInMemoryFileSize bytes in memory. A size of 0 or less fails with
// "form size must be greater than 0. Given %d".
lang::Result<std::unique_ptr<MultipartFormData>> readMultipartForm(Reader& r, std::string_view boundary, int64_t size,
                                                                   int64_t maxInMemoryFileSize);

// `form-data; name="x"`-style values: the disposition (lower case) and its
// parameters (names lower case).
struct mediaParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view get(std::string_view name) const;
};
mediaParams parseMediaParams(std::string_view v);

// Go's escapeQuotes: backslash and double quote get a backslash.
std::string escapeQuotes(std::string_view s);

}  // namespace framework::lib::briskhttp
