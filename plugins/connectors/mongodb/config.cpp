/*
 * Checks the connector's settings, fills in a missing page size and locates the password inside a
 * connection URI. Validate stops at the first failing check and may change PageSize, so it runs on
 * a mutable record; GetPageSize applies the same default and limit by itself and does not depend
 * on that call. Masking a URI and reading its password both use one span search, so the text
 * hidden is exactly the text returned as the password.
 */
#include "plugins/connectors/mongodb/config.h"

#include <optional>
#include <utility>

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
  // With pagination off a larger size is no error here; GetPageSize cuts it instead, so 20000 is
  // used as 10000.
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

namespace {

// Where the password of a connection URI stands: the text between the first
// ":" of the user information and its last "@".
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The user information ends at the last "@" before the path.
  const size_t pathAt = uri.find('/', start);
  const std::string_view authority = uri.substr(start, pathAt == std::string_view::npos ? uri.npos : pathAt - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // Searched only before the "@", so the colon of a port, as in "ann@host:27017", is not taken for
  // a password separator.
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(start + colon + 1, at - colon - 1);
}

}  // namespace

std::string MaskConnectionURI(std::string_view uri) {
  auto span = PasswordSpan(uri);
  if (!span) return std::string(uri);
  std::string out(uri);
  out.replace(span->first, span->second, "***");
  return out;
}

std::string ConnectionURIPassword(std::string_view uri) {
  auto span = PasswordSpan(uri);
  return span ? std::string(uri.substr(span->first, span->second)) : std::string();
}

}  // namespace plugins::connectors::mongodb
