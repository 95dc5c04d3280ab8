/*
 * Decides from a websocket upgrade request's Origin header whether the page behind it may connect;
 * ServeWs answers 403 when the verdict is false.
 */
#include "framework/core/api/websocket/websocket.h"
#include "framework/lib/httpserver/request.h"
#include "framework/core/util/url.h"

namespace framework::core::api::websocket::internal {

bool CheckOrigin(const httpserver::Request& r, bool skipHostVerify, const std::vector<std::string>& permittedHosts) {
  if (skipHostVerify) return true;
  const std::vector<std::string> origins = r.Header.Values("Origin");
  // Browsers send Origin with a websocket handshake; other clients often omit it and are admitted.
  if (origins.empty()) return true;
  // Two origins leave no single page to judge.
  if (origins.size() > 1) return false;
  lang::Result<util::URL> u = util::ParseRequestURI(origins.front());
  if (!u || u->Scheme.empty() || u->Host.empty()) return false;
  // The scheme must be present but is not compared.
  if (httpserver::EqualFold(u->Host, r.Host)) return true;
  for (const std::string& host : permittedHosts) {
    if (httpserver::EqualFold(u->Host, host)) return true;
  }
  return false;
}

}  // namespace framework::core::api::websocket::internal
