#include "plugins/connectors/common/sql/oracle.h"

#include <mutex>

#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {

void RegisterOracleDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDriver("oracle", [](std::string_view) -> lang::Result<std::unique_ptr<DB>> {
      return lang::Fail(lang::NewError("driver \"oracle\" is not available in this build"));
    });
  });
}

}  // namespace plugins::connectors::common::sql
