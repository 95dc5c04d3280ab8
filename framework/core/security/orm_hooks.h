// File: orm_hooks.h
// The ORM hooks that enforce ownership and sharing for the request's user
// and write an audit record for every change made on a user's behalf.
//
//   security::RegisterORMSecurityHooks();      // once, from the entry point
//   auto ctx = orm::NewContextWithParent(request_ctx);
//   ctx->SetValue(security::kSharingEnabled, true);
//   ctx->SetValue(security::kSharingResourceType, "document");
//   orm::GetV2(ctx, &doc);                     // owner, admin or a view share
//
// The hooks read their flags with GetBool/GetString of the ORM context, so
// only code holding these parameter keys can set them. Hooks keep no state;
// the one lock is the process-wide mutex of the audit schema repair.
#pragma once

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/record_ref.h"
#include "framework/core/param/parameters.h"

namespace framework::core::security {

// Context parameters the hooks read (besides orm's direct-access flags,
// kKeepSystemFields and kAssignToCurrentUserIfNotExists).
inline constexpr param::ParaKey kSharingEnabled = "sharing_enabled";
inline constexpr param::ParaKey kSharingResourceType = "sharing_resource_type";
inline constexpr param::ParaKey kSharingCategoryFilterEnabled = "sharing_resource_category_filter_enabled";
inline constexpr param::ParaKey kSharingCategoryType = "sharing_resource_category_type";
inline constexpr param::ParaKey kSharingCategoryID = "sharing_resource_category_id";
inline constexpr param::ParaKey kSharingCategoryFilterField = "sharing_resource_category_filter_field";
inline constexpr param::ParaKey kSharingResourceParentPath = "sharing_resource_parent_path";
inline constexpr param::ParaKey kSharingCheckingInheritedRulesEnabled = "sharing_checking_inherited_rules_enabled";
inline constexpr param::ParaKey kSharingResourceIsCategory = "sharing_resource_is_category";

// Registers the audit writer (post-hook at 9999) now and, through an
// after-setup function, the ownership and sharing guards and filters at
// priority 10. Later calls do nothing.
void RegisterORMSecurityHooks();
// Registers the priority-10 guards and filters at once (what the after-setup
// function does); later calls do nothing.
void RegisterOwnershipHooks();

// Registers the token owner filter (search hook, "search", priority 9) for
// the API-token record type: a search whose context model is of that type
// and has no direct read access gets the filter term "_system.owner_id" =
// the caller's id, administrators included. Later calls do nothing.
void RegisterTokenOwnerFilter(const lang::RecordInfo* tokenRecord);
template <lang::DescribedRecord T>
void RegisterTokenOwnerFilter() {
  RegisterTokenOwnerFilter(&lang::RecordOf<T>());
}

// Saves the audit record; when the audit index is missing, re-creates the
// registered schemas (under one process-wide mutex) and saves once more.
lang::error saveAuditWithSchemaRepair(const orm::ContextRef& ctx, const orm::RecordRef& audit);
// Whether the error says the audit index (or table) is missing.
bool isMissingAuditSchemaError(const lang::error& err);

}  // namespace framework::core::security
