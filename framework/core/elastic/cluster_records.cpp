#include "framework/core/elastic/cluster_records.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"

namespace framework::core::elastic {

std::string NodesInfo::GetHttpPublishHost() const {
  const std::string& address = Http.PublishAddress;
  // "name/address" carries the address after the slash.
  if (size_t slash = address.find('/'); slash != std::string::npos) {
    if (address.find('/', slash + 1) == std::string::npos && slash + 1 < address.size()) {
      return address.substr(slash + 1);
    }
  }
  if (address.empty()) throw lang::Panic(errors::Errorf("node's public address is empty, %v", Name));
  return address;
}

std::string NodesInfo::GetPathLogs() const {
  auto path = Settings.find("path");
  if (path == Settings.end() || !path->second.IsMapLike()) return "";
  const lang::Value* logs = path->second.Find("logs");
  if (logs == nullptr || !logs->IsString() || logs->AsString().empty()) return "";
  return logs->AsString();
}

}  // namespace framework::core::elastic
