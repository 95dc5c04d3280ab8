/*
 * Decides whether a request's caller may see a document, add documents to a datasource or set the
 * raw-content flag. The first two decisions start with a direct read of the stored record, since
 * its datasource, folder or owner determines which rights count. Reading a document then repeats
 * the read with the sharing parameters set, whereas a datasource is checked here against
 * administrator, owner and share in turn. A refusal and a missing record look the same to the
 * caller.
 */
#include "modules/document/visibility.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_record.h"
#include "framework/core/security/sharing_service.h"
#include "modules/common/administrators.h"
#include "modules/common/local_folders.h"

namespace modules::document {

namespace {

namespace errors = framework::core::errors;
namespace security = framework::core::security;

// The flag counts only as a boolean true; an absent entry, or the string "true", is taken as not
// set.
bool RawContentFlagSet(const core::Document& doc) {
  auto raw = doc.Metadata.find("url_is_raw_content");
  return raw != doc.Metadata.end() && raw->second.IsBool() && raw->second.AsBool();
}

// The folder a document lies in, as the shares of its datasource's folders
// name it: its system parent path, "/" for a document outside folders.
std::string ParentPathOf(const core::Document& doc) {
  std::string path = doc.GetSystemString(orm::kSystemParentPath);
  return path.empty() ? std::string("/") : path;
}

}  // namespace

// The document passed in must be the stored one: a datasource or path taken from a request body
// would make the hooks weigh the shares of a place the caller chose.
void ScopeToDatasource(const orm::ContextRef& ctx, const core::Document& placed) {
  ctx->Set(security::kSharingEnabled, lang::Value(true));
  ctx->Set(security::kSharingResourceType, lang::Value(std::string("document")));
  ctx->Set(security::kSharingCategoryFilterEnabled, lang::Value(true));
  ctx->Set(security::kSharingCategoryType, lang::Value(std::string(kDatasourceResource)));
  ctx->Set(security::kSharingCategoryFilterField, lang::Value(std::string("source.id")));
  ctx->Set(security::kSharingCategoryID, lang::Value(placed.Source.ID));
  ctx->Set(security::kSharingResourceParentPath, lang::Value(ParentPathOf(placed)));
  ctx->Set(security::kSharingCheckingInheritedRulesEnabled, lang::Value(true));
}

std::optional<core::Document> ReadVisibleDocument(httpserver::Request& r, const std::string& id) {
  if (id.empty()) return std::nullopt;
  // Where the document lives decides which shares count, so it is read
  // first without the hooks, and then again through them.
  auto direct = orm::NewContextWithParent(r.Context());
  direct->DirectReadAccess().PermissionScope(2);
  core::Document placed;
  placed.ID = id;
  auto located = orm::GetV2(direct, &placed);
  if (!located || !*located) return std::nullopt;
  auto ctx = orm::NewContextWithParent(r.Context());
  ScopeToDatasource(ctx, placed);
  // A fresh record is filled by the second read, so nothing obtained by the direct read can reach
  // the caller.
  core::Document doc;
  doc.ID = id;
  try {
    auto found = orm::GetV2(ctx, &doc);
    if (!found || !*found) return std::nullopt;
  } catch (const lang::Panic& p) {
    LOG_DEBUGF("document [%v] is not readable: %v", id, p.Text());
    return std::nullopt;
  }
  return doc;
}

lang::Result<core::DataSource> WritableDatasource(httpserver::Request& r, const std::string& id) {
  // One error serves every refusal, so the answer does not reveal whether the id exists.
  lang::error refused = errors::New(lang::Sprintf("datasource [%v] is not accessible", id));
  if (id.empty()) return lang::Fail(refused);
  auto direct = orm::NewContextWithParent(r.Context());
  direct->DirectReadAccess().PermissionScope(2);
  core::DataSource ds;
  ds.ID = id;
  auto found = orm::GetV2(direct, &ds);
  if (!found || !*found) return lang::Fail(refused);
  // Existence is tested first, so an administrator too is refused for an unknown id.
  if (common::CallerIsAdministrator(r)) return ds;
  auto user = security::GetUserFromContext(&r.Context());
  if (!user || !*user) return lang::Fail(refused);
  if (ds.GetOwnerID() == (*user)->UserID) return ds;
  auto level = security::NewSharingService().GetUserExplicitEffectivePermission(
      **user, security::NewResourceEntity(std::string(kDatasourceResource), id, ""));
  // The levels are ordered, so edit and anything above it pass; a failed lookup of the level ends
  // in the refusal.
  if (level && *level >= security::edit) return ds;
  return lang::Fail(refused);
}

lang::error CheckRawContentFlag(const httpserver::Request& r, const core::Document& doc) {
  if (!RawContentFlagSet(doc) || common::CallerIsAdministrator(r)) return nullptr;
  if (common::ContainedLocalPath(doc.URL, common::AllowedLocalFolders())) return nullptr;
  return errors::New("url_is_raw_content is allowed only for files inside the allowed local folders");
}

}  // namespace modules::document
