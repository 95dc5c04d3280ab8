// File: http.h
// The toolkit's HTTP client: requests and responses whose bodies are pulled
// on the caller's thread as bytes arrive, the Doer and RoundTripper
// interfaces that model clients take (so tests can swap in their own), the
// libcurl-backed transport, the user-agent transport and the toolkit's default
// client.
//
//   httputil::Request req;
//   req.Method = "POST"; req.URL = url; req.Body = body; req.Context = ctx;
//   req.Header.Set("Content-Type", "application/json");
//   auto res = httputil::DefaultClient()->Do(req);
//   if (!res) return res.error();
//   while (true) {
//     auto piece = res->Body->Next();          // waits for the next bytes
//     if (!piece) return piece.error();
//     if (piece->empty()) break;               // end of the body
//     consume(*piece);
//   }
//
// A request's Context bounds the whole exchange, the reading of the body
// included: its deadline or cancellation aborts the transfer. No transfer
// starts a thread; a body holds at most 64 KiB that the caller has not taken
// (the transfer waits while it does).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace quillmesh::httputil {

namespace lang = framework::core::lang;

// Header fields in order; names compare without regard to case.
class Header {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  httputil::Header Header;
  std::string Body;
  lang::Context Context;  // bounds the exchange and the reading of the body
  // When set, every connection the transfer opens is first shown to it with
  // its numeric address ("127.0.0.1", "::1") and refused unless it returns
  // true. The check sees the resolved address, so a name that resolves to a
  // refused address is caught; such a request never reuses a connection
  // opened earlier.
  std::function<bool(std::string_view ip)> AllowAddress;
};

// The body of a response. One caller reads it; not thread-safe.
class Body {
 public:
  virtual ~Body() = default;
  // The next bytes of the body, waiting for them; an empty view at its end.
  // The view is valid until the next call. A failed or aborted transfer gives
  // an error (a NetError, wrapping the context's error when that ended it).
  virtual lang::Result<std::string_view> Next() = 0;
  // Ends the transfer; the destructor does it too.
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  httputil::Header Header;
  std::unique_ptr<httputil::Body> Body;
  // Reads the rest of the body.
  lang::Result<std::string> ReadAll();
  // Reads at most `limit` bytes of the rest of the body; when more were on
  // the way, the transfer is ended and `truncated` (if given) is set.
  lang::Result<std::string> ReadAtMost(size_t limit, bool* truncated = nullptr);
};

// Anything that performs a request (an HTTP client).
class Doer {
 public:
  virtual ~Doer() = default;
  virtual lang::Result<Response> Do(const Request& req) = 0;
};

// Sends one request (an HTTP transport).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual lang::Result<Response> RoundTrip(const Request& req) = 0;
};

// The kinds of a failed transfer, for lang::Is: "network error" (the
// server could not be reached or the exchange broke off) and "network
// timeout" (Timeout() is true).
const lang::error& ErrNetwork();
const lang::error& ErrNetworkTimeout();

// The failure of a transfer: the network could not be reached, the exchange
// broke off or timed out (it wraps ErrNetwork or ErrNetworkTimeout), or the
// request's context ended it (it wraps the context's error). Its text names
// the request's method and URL.
class NetError : public lang::ErrorObject {
 public:
  NetError(std::string text, bool timeout, lang::error cause)
      : text_(std::move(text)),
        timeout_(timeout),
        cause_(cause ? std::move(cause) : timeout ? ErrNetworkTimeout() : ErrNetwork()) {}
  std::string Error() const override { return text_; }
  std::span<const lang::error> Unwrap() const override { return std::span<const lang::error>(&cause_, 1); }
  std::string TypeName() const override { return "*url.Error"; }
  bool Timeout() const override { return timeout_ || lang::IsTimeout(cause_); }

 private:
  std::string text_;
  bool timeout_;
  lang::error cause_;
};

// The libcurl transport (the library's default transport): keep-alive
// connections are reused between requests; redirects are not followed.
const std::shared_ptr<RoundTripper>& CurlTransport();

// Stamps every request with the toolkit's user agent: it sends a copy of the
// request whose "User-Agent" is the caller's value, a blank and UserAgent(),
// or UserAgent() alone; the caller's request is never changed.
struct Transport : RoundTripper {
  std::shared_ptr<RoundTripper> Transport;  // null: CurlTransport()
  lang::Result<Response> RoundTrip(const Request& req) override;
};

// An HTTP client over a transport, with no overall time limit: a call ends
// when its context ends or the server answers.
struct Client : Doer {
  std::shared_ptr<RoundTripper> Transport;  // null: CurlTransport()
  lang::Result<Response> Do(const Request& req) override;
};

// The toolkit's default transport (a Transport over CurlTransport()) and the
// client over it; shared by every caller that gives no client of its own.
const std::shared_ptr<httputil::Transport>& DefaultTransport();
const std::shared_ptr<httputil::Client>& DefaultClient();

// "ruvo/devel quillmesh/VERSION gcc/X.Y.Z (OS ARCH)", built once.
const std::string& UserAgent();

}  // namespace quillmesh::httputil
