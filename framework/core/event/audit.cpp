#include "framework/core/event/audit.h"

#include "framework/core/orm/facade.h"

namespace framework::core::event {

void RegisterSchemas() { orm::MustRegisterSchemaWithIndexName(Audit{}, kAuditIndexName); }

}  // namespace framework::core::event
