/*
 * Turns a connector's icon reference into what a client can show: a named icon is looked up, a
 * path is joined onto the server endpoint, and the result may be fetched and inlined as a data
 * URL. ParseAndGetIcon runs the steps in that order, because the fetch needs an absolute address.
 * Each step hands back its input when it cannot proceed, so a failed parse, lookup or download
 * still leaves a string to return. Nothing is cached here, so an encoded icon is fetched again on
 * every call.
 */
#include "modules/common/icons.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/mime_sniff.h"
#include "framework/core/util/url.h"
#include "modules/common/app_config.h"

namespace modules::common {

namespace {

namespace util = framework::core::util;
namespace http = framework::core::util::http;

const std::string& Endpoint(const core::Config& settings) {
  // The static empty string gives the returned reference something to bind to when ServerInfo is
  // unset; otherwise the reference lives only as long as the settings.
  static const std::string empty;
  return settings.ServerInfo ? settings.ServerInfo->Endpoint : empty;
}

bool EncodeIcons(const core::Config& settings) {
  return settings.ServerInfo && settings.ServerInfo->EncodeIconToBase64;
}

bool LinkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    return (a & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 through
    // febf match.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return b[12] == 169 && b[13] == 254;
  }
  return false;
}

std::string_view MediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return t;
}

bool IsImageType(std::string_view contentType) {
  const std::string lower = lang::ToLowerASCII(MediaType(contentType));
  // "image/" is six characters, so a bare prefix without a subtype is refused.
  return lower.starts_with("image/") && lower.size() > 6;
}

}  // namespace

namespace internal {

bool IconHostAllowed(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool allowed = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // One link-local address among several refuses the whole host, since the connection could pick
    // any of them.
    if (LinkLocal(a->ai_addr)) allowed = false;
  }
  freeaddrinfo(found);
  return allowed;
}

}  // namespace internal

std::string ParseAndGetIcon(const core::Connector& connector, const std::string& icon) {
  return ParseAndGetIcon(*AppConfig(), connector, icon);
}

std::string ParseAndGetIcon(const core::Config& settings, const core::Connector& connector, const std::string& icon) {
  std::string result;
  if (auto named = connector.Assets.Icons.find(icon); named != connector.Assets.Icons.end()) {
    result = AutoGetFullIconURL(settings, named->second);
  } else if (!Endpoint(settings).empty()) {
    result = AutoGetFullIconURL(settings, icon);
  } else {
    result = icon;
  }
  if (!result.empty() && EncodeIcons(settings)) result = ConvertIconToBase64(settings, result);
  return result;
}

std::string AutoGetFullIconURL(const core::Config& settings, const std::string& icon) {
  const std::string& endpoint = Endpoint(settings);
  if (!icon.starts_with('/') || endpoint.empty()) return icon;
  auto base = util::ParseURL(endpoint);
  if (!base) return icon;
  std::string joined = base->JoinPath(icon).String();
  return joined.empty() ? icon : joined;
}

std::string ConvertIconToBase64(const core::Config& settings, const std::string& icon) {
  if (!EncodeIcons(settings) || !icon.starts_with("http")) return icon;
  auto url = util::ParseURL(icon);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Hostname().empty()) return icon;
  if (!internal::IconHostAllowed(url->Hostname())) return icon;
  http::Client client;
  // Only this URL's host was checked, so a redirect could lead to a host that was not.
  client.FollowRedirects = false;
  client.MaxBodySize = static_cast<int64_t>(kMaxIconBytes);
  http::Request req = http::NewGetRequest(icon);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(10));
  req.Context = ctx;
  http::Response res = http::ExecuteRequestWithCatchFlag(&client, req, false);
  cancel();
  if (res.err || !res.result) return icon;
  const http::Result& r = *res.result;
  if (r.StatusCode < 200 || r.StatusCode > 399 || r.Body.empty() || r.Body.size() > kMaxIconBytes) return icon;
  std::string type;
  if (auto h = r.Headers.find("content-type"); h != r.Headers.end() && !h->second.empty()) type = h->second.front();
  if (type.empty()) type = util::DetectContentType(r.Body);
  if (!IsImageType(type)) return icon;
  // The type goes in as received, parameters included; MediaType trims it for the check only.
  std::string out = "data:" + type + ";base64,";
  lang::AppendBase64(out, r.Body);
  return out;
}

}  // namespace modules::common
