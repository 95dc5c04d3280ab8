// File: oauth_routes.h
// What the OAuth connect routes of the cloud-drive connectors share: the
// absolute redirect URL of a route, the logged-in user of a request, and the
// provider hosts that a connector record may override.
//
//   std::string url = ResolveRedirectURL(r, "/connector/c1/dropbox/oauth_redirect");
//   auto api = HostSetting(connector.Config, "api_host", "https://api.dropboxapi.com");
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;

// The host of redirect URLs when neither the server's endpoint nor the
// request names one.
inline constexpr std::string_view kFallbackRedirectHost = "localhost:9000";

// The answer of a connect route whose connector record lacks the client
// credentials (status 503).
inline constexpr std::string_view kOAuthNotConfigured =
    "OAuth not configured in connector. Please configure client_id and client_secret in the connector settings.";

// The absolute redirect URL of `path` for this request. With a server
// endpoint ("https://search.example.com", trailing slashes ignored) the URL
// is on it, whatever the request's headers say: a forged "Host" must not
// send the authorization code to another site. Without one: "https" when
// the request came over TLS or "X-Forwarded-Proto" is exactly "https", else
// "http"; the request's host, else kFallbackRedirectHost.
std::string ResolveRedirectURL(std::string_view endpoint, const httpserver::Request& r, std::string_view path);
// The same with the server setting `server.endpoint`.
std::string ResolveRedirectURL(const httpserver::Request& r, std::string_view path);

// The logged-in user's identifier; raises 401 "user not found" without one.
std::string LoggedInUserID(const httpserver::Request& r);

// The provider base URL (scheme and host, no trailing "/") under `key` of a
// connector's settings, `fallback` when the key is absent or empty. Errors
// "invalid endpoint %v" for a value that is not https, or http to a
// loopback host.
lang::Result<std::string> HostSetting(const core::JSONObject& settings, std::string_view key,
                                      std::string_view fallback);

// The datasource a connect route makes: type "connector", enabled, synced
// every 30 s, for the connector record `connectorID`, with `config` as its
// connector settings.
core::DataSource NewConnectedDatasource(const std::string& id, const std::string& name, const std::string& connectorID,
                                        lang::Value config);
// Saves (or replaces) the datasource as the request's user, after clearing
// its deleted mark so that an identifier deleted shortly before is
// collected again.
lang::error SaveConnectedDatasource(const httpserver::Request& r, core::DataSource* ds);

// The text under `key` of a settings map, "" when absent or not a text.
std::string TextSetting(const lang::Value& settings, std::string_view key);
std::string TextSetting(const core::JSONObject& settings, std::string_view key);

}  // namespace plugins::connectors::common
