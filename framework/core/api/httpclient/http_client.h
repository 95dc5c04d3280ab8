// File: http_client.h
// Named HTTP clients for calls to third parties (model providers,
// connectors, OAuth, webhooks): each name is an entry of the `http_client`
// section, whose time limits, buffer sizes, connection limit, TLS settings
// and proxy rules its client applies. The transfers run on the program's
// libcurl core (framework/lib/curlcore).
//
//   auto client = httpclient::GetHttpClient("openai");
//   httpclient::Request req{"POST", url, {{"Content-Type", "application/json"}}, body};
//   auto res = client->Do(ctx, req);                       // whole body
//   client->Stream(ctx, req, [](std::string_view chunk) {  // as it arrives
//     return handle(chunk);                                // false aborts
//   });
//
// Clients are shared and safe for concurrent requests; a client is built
// once per name and kept for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/api/tls.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::api::httpclient {

namespace lang = framework::core::lang;
namespace config = framework::core::config;

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  // Header lines of the final response, names as sent.
  std::vector<std::pair<std::string, std::string>> Header;
  // The whole body (Do only).
  std::string Body;
};

// Takes the next piece of a streamed body; false aborts the transfer.
using BodyFunc = std::function<bool(std::string_view)>;

class HTTPClient {
 public:
  explicit HTTPClient(config::HTTPClientConfig cfg);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole reply. The context aborts it;
  // redirects are followed (at most 10), credentials never to another host.
  lang::Result<Response> Do(const lang::Context& ctx, const Request& req);
  // As Do, with the body handed to `body` piece by piece as it arrives.
  lang::Result<Response> Stream(const lang::Context& ctx, const Request& req, const BodyFunc& body);

  // Overall limit of one request (`timeout`; 60 s when empty or invalid).
  lang::Duration Timeout() const { return timeout_; }
  // Limit of opening a connection (`dial_timeout`; 2 s when empty or invalid).
  lang::Duration DialTimeout() const { return dialTimeout_; }
  const ClientTLSConfig& TLS() const { return tls_; }

 private:
  struct Impl;
  lang::Result<Response> run(const lang::Context& ctx, const Request& req, const BodyFunc* body);

  config::HTTPClientConfig cfg_;
  lang::Duration timeout_;
  lang::Duration dialTimeout_;
  ClientTLSConfig tls_;
  std::unique_ptr<Impl> impl_;
};

// A new client for the entry; throws lang::Panic "client config is nil"
// when there is none. The error is always null: TLS settings that cannot be
// loaded give the standard verifying configuration.
lang::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const config::HTTPClientConfig* entry);

// The client of a configured name, built once; for a name that is not
// configured, the default client (throws lang::Panic "default http client
// should not be nil" before the start-up callback has run).
std::shared_ptr<HTTPClient> GetHttpClient(const std::string& name);

// Writes the proxy settings into HTTP_PROXY, HTTPS_PROXY, SOCKS5_PROXY
// (set or removed) and removes NO_PROXY unless `using_proxy_env`.
void UpdateProxyEnvironment(const config::ProxyConfig& settings);

// Registers the start-up callback that builds the default client from the
// entry "default" (or the built-in settings) and, when that entry's proxy
// says so, writes its default proxy into the environment.
void RegisterDefaultClient();

// The proxy URL with its user name and password masked ("http://***:***@h:1").
std::string MaskProxyURL(std::string_view url);

namespace internal {
// Forgets the built clients and the default one (tests).
void ResetClientsForTest();
}  // namespace internal

}  // namespace framework::core::api::httpclient
