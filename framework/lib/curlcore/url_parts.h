// File: url_parts.h
// A URL read by libcurl's own parser, so a URL passes the checks of a
// caller exactly when a transfer can fetch it. util::URL keeps Go's rules,
// which accept what libcurl refuses (spaces, ports above 65535, relative
// references) and refuse what it fetches ("%zz").
//
//   auto parts = curlcore::ReadURL("https://[::1]/x");
//   parts->host;   // "[::1]"
//   parts->port;   // "" ("443" with URLReading{.default_port = true})
//
// Pure functions; any thread. libcurl stays in url_parts.cpp.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::lib::curlcore {

namespace lang = framework::core::lang;

struct URLParts {
  std::string scheme;  // lower-case
  std::string host;    // an IPv6 host in brackets, as libcurl writes it
  std::string port;    // "" when the URL names none (see URLReading)
  std::string url;     // the whole URL as libcurl writes it back
};

struct URLReading {
  // Accept schemes libcurl does not fetch, so a caller can refuse them
  // with its own message.
  bool any_scheme = false;
  // The scheme's port when the URL names none.
  bool default_port = false;
};

// Fails with libcurl's reason ("Port number was not a decimal number
// between 0 and 65535", "No host part in the URL" ...).
lang::Result<URLParts> ReadURL(std::string_view url, URLReading how = {});

// The URL with its scheme replaced, as libcurl writes it; fails as ReadURL.
lang::Result<std::string> WithScheme(std::string_view url, std::string_view scheme, URLReading how = {});

}  // namespace framework::lib::curlcore
