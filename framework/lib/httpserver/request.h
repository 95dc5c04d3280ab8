// File: request.h
// Request: an HTTP request as the server hands it to a handler (Go's
// http.Request): method, target (decoded path, escaped path, raw query),
// header, body stream, client address, TLS flag and a Context that is
// cancelled when the client goes away or the server closes; plus its forms
// (URL-encoded and multipart, large files spilled to temporary files) and
// basic credentials.
//
//   void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
//     if (lang::error err = r.ParseMultipartForm(32 << 20)) { ... }
//     auto file = r.FormFile("upload");
//     if (r.Context().Done()) return;       // the client left
//   }
//
// A Request belongs to the thread running its handler. Copies share the
// body stream and the multipart form; everything else is copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/multipart.h"
#include "framework/core/util/url.h"
#include "framework/lib/httpserver/header.h"

namespace framework::lib::httpserver {

namespace briskhttp = framework::lib::briskhttp;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

// A body that has no bytes (Go's http.NoBody): every Read gives EOF.
std::shared_ptr<briskhttp::ReadCloser> NoBody();

// "request Content-Type isn't multipart/form-data".
const lang::error& ErrNotMultipart();
// "no multipart boundary param in Content-Type".
const lang::error& ErrMissingBoundary();
// "http: no such file".
const lang::error& ErrMissingFile();

struct BasicCredentials {
  std::string Username;
  std::string Password;
};

// A file of a multipart form, opened.
struct FormFileResult {
  std::unique_ptr<briskhttp::ReadCloser> File;
  const briskhttp::MultipartFileHeader* FileHeader = nullptr;  // owned by the request's form
};

class Request {
 public:
  Request();
  // A request whose context is `ctx` (what the server builds each request with).
  explicit Request(lang::Context ctx);

  std::string Method = "GET";
  util::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpserver::Header Header;
  // Never null for requests of the server (NoBody when there is none).
  std::shared_ptr<briskhttp::ReadCloser> Body;
  // The body's length; -1 when unknown (chunked).
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // The client asked to close the connection after the reply.
  bool Close = false;
  // The "Host" header, or the host of an absolute target.
  std::string Host;
  // URL query and form body values, set by ParseForm.
  std::optional<util::Values> Form;
  // Form body values only, set by ParseForm.
  std::optional<util::Values> PostForm;
  // Set by ParseMultipartForm.
  std::shared_ptr<briskhttp::MultipartFormData> MultipartForm;
  // "ip:port" of the client ("[::1]:port" for IPv6).
  std::string RemoteAddr;
  // The request target as sent.
  std::string RequestURI;
  // Received over TLS.
  bool TLS = false;

  // The request's context: cancelled when the client goes away, when the
  // server closes, or by whoever made it. Never absent.
  const lang::Context& Context() const { return ctx_; }
  // A copy with another context.
  Request WithContext(lang::Context ctx) const;

  bool ProtoAtLeast(int major, int minor) const;
  // The credentials of an "Authorization: Basic ..." header; none when the
  // header is absent or malformed.
  std::optional<BasicCredentials> BasicAuth() const;

  // Fills Form (URL query and, for POST, PUT and PATCH with the content
  // type application/x-www-form-urlencoded, the body; body values first)
  // and PostForm, once. A URL-encoded body over 10 MB fails with "http:
  // POST too large" unless Body is a MaxBytesReader. Malformed pairs are
  // skipped and the first failure returned.
  lang::error ParseForm();
  // ParseForm, then for multipart/form-data bodies reads the whole form:
  // file parts up to maxMemory bytes stay in memory, larger ones go to
  // temporary files, removed when the last copy of the request (or of
  // MultipartForm) lets go of the form. Values join Form and PostForm.
  lang::error ParseMultipartForm(int64_t maxMemory);
  // The first value of the name in Form (parsing the forms first with a
  // 32 MB memory limit); "" when absent.
  std::string FormValue(std::string_view name);
  // The same in PostForm.
  std::string PostFormValue(std::string_view name);
  // The first file of the name (parsing the forms first with a 32 MB
  // memory limit); ErrMissingFile when absent.
  lang::Result<FormFileResult> FormFile(std::string_view name);

 private:
  lang::Context ctx_;
};

// The parts of a media type value ("text/html; charset=utf-8"): the type
// in lower case and the parameters by lower-case name.
struct MediaType {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Params;
  // The parameter's value; "" when absent.
  std::string_view Param(std::string_view name) const;
};

// Go's mime.ParseMediaType (without RFC 2231 continuations). Errors:
// "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after
// media subtype", "mime: invalid media parameter", "mime: duplicate
// parameter name".
lang::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace framework::lib::httpserver
