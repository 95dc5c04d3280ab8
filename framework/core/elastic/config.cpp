#include "framework/core/elastic/config.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"

namespace framework::core::elastic {

int ElasticsearchConfig::ParseMajorVersion() const {
  if (Version.empty()) return -1;
  const std::string_view first = std::string_view(Version).substr(0, Version.find('.'));
  auto major = util::ToInt(first);
  if (!major) throw lang::Panic(major.error());
  return static_cast<int>(*major);
}

std::string ElasticsearchConfig::GetAnyEndpoint() const {
  if (!Endpoint.empty()) return Endpoint;
  if (!Endpoints.empty()) return Endpoints.front();
  if (!Host.empty()) return lang::Sprintf("%s://%s", Schema, Host);
  if (!Hosts.empty()) return lang::Sprintf("%s://%s", Schema, Hosts.front());
  throw lang::Panic(errors::Errorf("no endpoint was not found in config [%v] ", ID));
}

}  // namespace framework::core::elastic
