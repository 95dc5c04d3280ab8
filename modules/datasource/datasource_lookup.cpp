/*
 * Looks up datasources by handing the identifiers unchanged to the record lookup shared by
 * modules.
 */
#include "modules/datasource/datasource_lookup.h"

#include "modules/common/records_by_id.h"

namespace modules::datasource {

lang::Result<std::vector<core::DataSource>> GetDatasourceByID(const std::vector<std::string>& ids) {
  return common::RecordsByID<core::DataSource>(ids);
}

}  // namespace modules::datasource
