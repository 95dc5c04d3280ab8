/*
 * Ties each setting of the connector to its config and JSON key, and checks and normalizes the
 * values before a run. Plugin::Fetch fills the record, calls Validate, which may write the page
 * size, and then logs String and moves the record into the scanner.
 */
#include "plugins/connectors/milvus/config.h"

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"

namespace plugins::connectors::milvus {

namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES,
  (Address,      R"(config:"address" json:"address")"),
  (Username,     R"(config:"username" json:"username")"),
  (Password,     R"(config:"password" json:"password")"),
  (DBName,       R"(config:"db_name" json:"db_name")"),
  (Collection,   R"(config:"collection" json:"collection")"),
  (OutputFields, R"(config:"output_fields" json:"output_fields")"),
  (Filter,       R"(config:"filter" json:"filter")"),
  (PageSize,     R"(config:"page_size" json:"page_size")"),
  (Incremental,  R"(config:"incremental" json:"incremental")"),
  (FieldMapping, R"(config:"field_mapping" json:"field_mapping")"));

lang::error Config::Validate() {
  if (util::TrimSpaces(Address).empty()) return lang::NewError("address is required");
  if (util::TrimSpaces(Collection).empty()) return lang::NewError("collection is required");
  if (lang::error err = Incremental.Validate()) return err;
  // Zero means unset, so it is replaced before the upper bound is tested. 10000 still passes,
  // 10001 is refused.
  if (PageSize == 0) PageSize = kDefaultPageSize;
  if (PageSize > kMaxPageSize) return lang::Errorf("page_size cannot exceed %d", kMaxPageSize);
  return nullptr;
}

uint64_t Config::GetPageSize() const {
  // Gives a usable size even if Validate has not run: 0 yields 1000, 25000 yields 10000.
  if (PageSize == 0) return kDefaultPageSize;
  return PageSize > kMaxPageSize ? kMaxPageSize : PageSize;
}

std::string Config::String() const {
  return lang::Sprintf("Milvus{address=%s, db=%s, collection=%s, incremental=%v, property=%s}", Address, DBName,
                       Collection, Incremental.Enabled, Incremental.Property);
}

}  // namespace plugins::connectors::milvus
