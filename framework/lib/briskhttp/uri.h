// File: uri.h
// URI: the parsed form of a request target (scheme, user information, host,
// the path as it arrived and normalised, query string with lazily parsed
// arguments, fragment), plus the URI pool.
//
//   URI* u = AcquireURI();
//   if (lang::error err = u->Parse("example.org", "/a/../b?x=1")) ...
//   u->Path();        // "/b"
//   u->RequestURI();  // "/b?x=1"
//   ReleaseURI(u);
//
// Every field is a byte string the object owns and reuses; getters give
// views valid until the field is next changed or the URI reset. The host is
// double-buffered: a host view handed out before a Reset keeps its bytes
// until the Reset after that one. One thread at a time; the pool is
// thread-safe.
//
// The HTTP library keeps its own URI type beside util::URL (a plain value
// with Go's net/url rules, for clients of outside services) because its
// requests and servers need what a value cannot give: fields whose storage
// is reused across pooled requests, lazy parsing from the request line and
// the Host header, the library's own path normalisation, and the request
// line written back from it.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// "invalid uri": a control byte in the URI.
const lang::error& ErrorInvalidURI();

// A malformed escape in a host: "invalid URL escape " + the escape quoted.
class EscapeError final : public lang::ErrorObject {
 public:
  explicit EscapeError(std::string_view s) : s_(s) {}
  std::string Error() const override;
  std::string TypeName() const override { return "briskhttp.EscapeError"; }
  const std::string& Text() const { return s_; }

 private:
  std::string s_;
};

// A refused byte in a host: "invalid character " + the byte quoted + " in host name".
class InvalidHostError final : public lang::ErrorObject {
 public:
  explicit InvalidHostError(std::string_view s) : s_(s) {}
  std::string Error() const override;
  std::string TypeName() const override { return "briskhttp.InvalidHostError"; }
  const std::string& Text() const { return s_; }

 private:
  std::string s_;
};

class URI {
 public:
  URI();
  URI(const URI&) = delete;
  URI& operator=(const URI&) = delete;

  // Parses uri against host (host may be empty when uri is absolute).
  lang::error Parse(std::string_view host, std::string_view uri) { return parse(host, uri, false); }
  // As Parse; with isTLS the scheme becomes "https".
  lang::error parse(std::string_view host, std::string_view uri, bool isTLS);

  // Makes dst a copy of this URI (the scratch buffers are not copied).
  void CopyTo(URI& dst) const;
  void Reset();
  void ResetUser() {
    username_.clear();
    password_.clear();
  }

  // "http" when empty.
  std::string_view Scheme() const;
  void SetScheme(std::string_view scheme);
  void SetSchemeBytes(std::string_view scheme) { SetScheme(scheme); }
  std::string_view Host() const { return host_; }
  // Copies and lower-cases, without validation or decoding.
  void SetHost(std::string_view host);
  void SetHostBytes(std::string_view host) { SetHost(host); }
  // The normalised path, "/" when empty.
  std::string_view Path() const;
  void SetPath(std::string_view path);
  void SetPathBytes(std::string_view path) { SetPath(path); }
  std::string_view PathOriginal() const { return pathOriginal_; }
  std::string_view QueryString() const { return queryString_; }
  void SetQueryString(std::string_view qs);
  void SetQueryStringBytes(std::string_view qs) { SetQueryString(qs); }
  std::string_view Hash() const { return hash_; }
  void SetHash(std::string_view hash) { hash_.assign(hash); }
  void SetHashBytes(std::string_view hash) { SetHash(hash); }
  std::string_view Username() const { return username_; }
  void SetUsername(std::string_view u) { username_.assign(u); }
  void SetUsernameBytes(std::string_view u) { SetUsername(u); }
  std::string_view Password() const { return password_; }
  void SetPassword(std::string_view p) { password_.assign(p); }
  void SetPasswordBytes(std::string_view p) { SetPassword(p); }
  // The API id and key of an API-key authorization; the request object
  // fills them, the URI only keeps, copies and clears them.
  std::string_view APIID() const { return apiID_; }
  void SetAPIID(std::string_view v) { apiID_.assign(v); }
  std::string_view APIKey() const { return apiKey_; }
  void SetAPIKey(std::string_view v) { apiKey_.assign(v); }

  // The query arguments, parsed from the query string on first use; changes
  // made through them reach RequestURI.
  Args& QueryArgs();

  // Path and query as sent in a request line (kept in a scratch buffer).
  std::string_view RequestURI();
  // The whole URI without user information (kept in a scratch buffer).
  std::string_view FullURI();
  std::string& AppendBytes(std::string& dst);
  std::string String();
  IOResult WriteTo(Writer& w);
  // The part of Path() after its last "/".
  std::string_view LastPathSegment() const;

  // Resolves a new, possibly relative, reference against this URI. `newURI`
  // must not be a view of this URI.
  void Update(std::string_view newURI) { UpdateBytes(newURI); }
  void UpdateBytes(std::string_view newURI);

  bool isHttp() const { return scheme_.empty() || scheme_ == "http"; }
  bool isHttps() const { return scheme_ == "https"; }

  // When set, RequestURI writes the path as it arrived.
  bool DisablePathNormalizing = false;

 private:
  void parseQueryArgs();
  std::string& updateBytes(std::string_view newURI, std::string& buf);
  std::string& appendSchemeHost(std::string& dst) const;

  std::string pathOriginal_;
  std::string scheme_;
  std::string path_;
  std::string queryString_;
  std::string hash_;
  std::string host_;
  std::string hostPrev_;  // the host before the last Reset, kept alive for old views
  Args queryArgs_;
  bool parsedQueryArgs_ = false;
  std::string fullURI_;
  std::string requestURI_;
  std::string username_;
  std::string password_;
  std::string apiID_;
  std::string apiKey_;
};

// The URI pool.
URI* AcquireURI();
void ReleaseURI(URI* u);

// Internal steps, shared with cookies and exposed for tests.
// Writes the normalised, decoded form of src into dst (replacing it).
std::string& normalizePath(std::string& dst, std::string_view src);
// Validates and decodes a host in place; the error is an EscapeError, an
// InvalidHostError or a plain error.
lang::error parseHost(std::string& host);
// Whether s holds a byte below 0x20 or 0x7F.
bool stringContainsCTLByte(std::string_view s);

}  // namespace framework::lib::briskhttp
