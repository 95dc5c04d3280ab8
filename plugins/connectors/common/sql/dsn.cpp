#include "plugins/connectors/common/sql/dsn.h"

#include <charconv>

#include "framework/core/lang/format.h"
#include "framework/core/util/url_unescape.h"

namespace plugins::connectors::common::sql::internal {

lang::Result<std::string> PercentDecoded(std::string_view s) {
  auto decoded = framework::core::util::PathUnescape(s);
  if (!decoded) return lang::Fail(lang::NewError("invalid percent escape in the data source name"));
  return *decoded;
}

lang::error SplitHostPort(std::string_view hostport, std::string& host, unsigned& port) {
  if (hostport.empty()) return nullptr;
  std::string_view h = hostport;
  std::string_view p;
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return lang::NewError("invalid host in the data source name");
    h = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return lang::NewError("invalid host in the data source name");
      p = hostport.substr(close + 2);
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    h = hostport.substr(0, colon);
    p = hostport.substr(colon + 1);
  }
  if (!h.empty()) host = std::string(h);
  if (!p.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      return lang::Errorf("invalid port %q in the data source name", p);
    }
    port = value;
  }
  return nullptr;
}

lang::Result<std::vector<std::pair<std::string, std::string>>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = framework::core::util::QueryUnescape(pair.substr(0, eq));
    auto value =
        framework::core::util::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return lang::Fail(lang::NewError("invalid percent escape in the data source name"));
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace plugins::connectors::common::sql::internal
