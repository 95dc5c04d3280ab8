// File: proxy.h
// Dial functions that reach their target through a proxy: an HTTP proxy with
// a CONNECT tunnel (optionally with Basic proxy credentials), the proxy that
// the environment names for each target (HTTP_PROXY, HTTPS_PROXY, NO_PROXY),
// or a SOCKS5 proxy. Each returns a briskhttp::DialFunc for a client.
//
//   client.Dial = briskhttpproxy::BriskhttpHTTPDialerTimeout("user:pw@proxy:3128",
//                                                            lang::Duration::Seconds(2));
//
// The dial functions may be called from many threads at once. A dial
// function keeps what it read when it was made (credentials, the
// environment) for its whole life.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/dialer.h"

namespace framework::lib::briskhttp::briskhttpproxy {

namespace lang = framework::core::lang;

// proxy: "host:port", optionally preceded by "user:password@". Dials the
// proxy with the library's default connect limit.
DialFunc BriskhttpHTTPDialer(std::string_view proxy);
// As BriskhttpHTTPDialer with the given connect limit (0: the default).
DialFunc BriskhttpHTTPDialerTimeout(std::string_view proxy, lang::Duration timeout);
// Tunnels each target through the proxy the environment names for it, or
// connects directly. The environment is read when the function is made.
DialFunc BriskhttpProxyHTTPDialerTimeout(lang::Duration timeout);
// proxyURL: "socks5://[user:password@]host[:port]" ("socks5h" too; port
// 1080 by default). A bad URL makes every dial fail with its error.
DialFunc BriskhttpSocksDialer(std::string_view proxyURL);

// The parts of a proxy URL that the dialers use.
struct ProxyURL {
  std::string Scheme;
  std::string UserInfo;  // as written in the URL ("user" or "user:password")
  std::string User;      // unescaped
  std::string Password;  // unescaped
  bool HasPassword = false;
  std::string Host;      // host[:port] as written
};
// Reads "scheme://[userinfo@]host[:port][/...]".
lang::Result<ProxyURL> ParseProxyURL(std::string_view raw);

// The environment-proxy rules, read once from the variables.
struct EnvProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;

  static EnvProxyConfig FromEnvironment();
  // The proxy for a target of the scheme ("http" or "https") at hostport;
  // nullopt-like: ok with empty Host means direct.
  lang::Result<ProxyURL> ProxyFor(std::string_view scheme, std::string_view hostport) const;
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view in);

}  // namespace framework::lib::briskhttp::briskhttpproxy
