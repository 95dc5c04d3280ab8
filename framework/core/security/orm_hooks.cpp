#include "framework/core/security/orm_hooks.h"

namespace framework::core::security {

void RegisterORMSecurityHooks() {}
void RegisterOwnershipHooks() {}
void RegisterTokenOwnerFilter(const lang::RecordInfo*) {}
lang::error saveAuditWithSchemaRepair(const orm::ContextRef&, const orm::RecordRef&) { return nullptr; }
bool isMissingAuditSchemaError(const lang::error&) { return false; }

}  // namespace framework::core::security
