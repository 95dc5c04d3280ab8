// File: oracle.h
// The "oracle" driver name of the SQL interface (sql.h). No Oracle client
// library is part of this build, so opening fails with
// "driver \"oracle\" is not available in this build" (which the scanner
// reports as "failed to open database connection: ...").
#pragma once

namespace plugins::connectors::common::sql {

// Registers the driver under "oracle" (idempotent).
void RegisterOracleDriver();

}  // namespace plugins::connectors::common::sql
