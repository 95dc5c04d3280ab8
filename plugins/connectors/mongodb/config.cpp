#include "plugins/connectors/mongodb/config.h"

#include "framework/core/lang/format.h"

namespace plugins::connectors::mongodb {

DESCRIBE_RECORD(Config, NO_BASES,
  (ConnectionURI, R"(config:"connection_uri" json:"connection_uri")"),
  (Database,      R"(config:"database" json:"database")"),
  (Collection,    R"(config:"collection" json:"collection")"),
  (Query,         R"(config:"query" json:"query")"),
  (Sort,          R"(config:"sort" json:"sort")"),
  (Pagination,    R"(config:"pagination" json:"pagination")"),
  (PageSize,      R"(config:"page_size" json:"page_size")"),
  (Incremental,   R"(config:"incremental" json:"incremental")"),
  (FieldMapping,  R"(config:"field_mapping" json:"field_mapping")"));

lang::error Config::Validate() {
  if (ConnectionURI.Get().empty()) return lang::NewError("connection_uri is required");
  if (Database.empty()) return lang::NewError("database is required");
  if (Collection.empty()) return lang::NewError("collection is required");
  if (lang::error err = Incremental.Validate()) return err;
  if (PageSize == 0) PageSize = kDefaultPageSize;
  if (Pagination && PageSize > kMaxPageSize) return lang::Errorf("page_size cannot exceed %d", kMaxPageSize);
  return nullptr;
}

uint64_t Config::GetPageSize() const {
  if (PageSize == 0) return kDefaultPageSize;
  return PageSize > kMaxPageSize ? kMaxPageSize : PageSize;
}

std::string Config::String() const {
  return lang::Sprintf("MongoDB{db=%s, collection=%s, incremental=%v, property=%s}", Database, Collection,
                       Incremental.Enabled, Incremental.Property);
}

std::string MaskConnectionURI(std::string_view uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The user information ends at the last "@" before the path.
  const size_t pathAt = uri.find('/', start);
  const std::string_view authority = uri.substr(start, pathAt == std::string_view::npos ? uri.npos : pathAt - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "***";
  out += uri.substr(start + at);
  return out;
}

}  // namespace plugins::connectors::mongodb
