#include <cctype>

#include "framework/core/api/websocket/websocket.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/url.h"

namespace framework::core::api::websocket::internal {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool CheckOrigin(const httpserver::Request& r, bool skipHostVerify, const std::vector<std::string>& permittedHosts) {
  if (skipHostVerify) return true;
  const std::vector<std::string> origins = r.Header.Values("Origin");
  if (origins.empty()) return true;
  // Two origins leave no single page to judge.
  if (origins.size() > 1) return false;
  lang::Result<httpserver::URL> u = httpserver::ParseRequestURI(origins.front());
  if (!u || u->Scheme.empty() || u->Host.empty()) return false;
  if (EqualFold(u->Host, r.Host)) return true;
  for (const std::string& host : permittedHosts) {
    if (EqualFold(u->Host, host)) return true;
  }
  return false;
}

}  // namespace framework::core::api::websocket::internal
