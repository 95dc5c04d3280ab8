// File: context.h
// The operation context of the storage facade: the caller's request context,
// the refresh mode of writes and a parameter map of operation flags, plus the
// parameter keys the facade, the backend and the access-control hooks read.
//
//   auto ctx = orm::NewContextWithParent(request_ctx);
//   ctx->DirectReadAccess().PermissionScope(2);
//   ctx->Refresh = orm::kWaitForRefresh;
//   orm::WithModel(ctx, Document{});
//   if (ctx->GetBool(orm::kDirectReadWithoutPermissionCheck, false)) ...
//
// A value placed on the request context with WithParaKeyValue under the same
// key wins over the context's own parameter in Get and in every reader built
// on it (GetBool, GetString and the free functions below). A request cannot
// place such a value: only code holding a ParaKey does, and values stored on
// a request context under any other key (a plain text key included) are not
// seen. The typed getters inherited from Parameters read the parameters alone.
//
// Contexts travel as std::shared_ptr<Context> (Go's *orm.Context); every
// function here accepts a null one as "absent" unless it says otherwise. A
// context belongs to one operation and is passed down its call chain; its
// parameters are guarded by the parameter map's own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/param/parameters.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

namespace lang = framework::core::lang;
namespace param = framework::core::param;
namespace util = framework::core::util;

// ---- parameter keys --------------------------------------------------------

// Read by the backend and the access-control hooks.
inline constexpr param::ParaKey kDirectReadWithoutPermissionCheck = "direct_read_without_permission_check";
inline constexpr param::ParaKey kDirectWriteWithoutPermissionCheck = "direct_write_without_permission_check";
inline constexpr param::ParaKey kPermissionCheckingScope = "permission_checking_scope";
inline constexpr param::ParaKey kModel = "model";
inline constexpr param::ParaKey kIndices = "indices";
inline constexpr param::ParaKey kIndexPattern = "index_pattern";
inline constexpr param::ParaKey kWildcardIndex = "wildcard_index";
inline constexpr param::ParaKey kCollapseField = "collapse_field";
inline constexpr param::ParaKey kTemplatedQuery = "templated_query";
inline constexpr param::ParaKey kQueryArgs = "query_args";
// Read by the facade operations (facade.h).
inline constexpr param::ParaKey kKeepSystemFields = "keep_system_fields";
inline constexpr param::ParaKey kCheckExistsBeforeUpdate = "check_exists_before_update";
inline constexpr param::ParaKey kMergePartialFieldsBeforeUpdate = "merge_partial_fields_before_update";
inline constexpr param::ParaKey kCreateIfNotExistsForUpdate = "create_if_not_exists_for_update";
inline constexpr param::ParaKey kAssignToCurrentUserIfNotExists = "assign_to_current_user_if_not_exists";
inline constexpr param::ParaKey kNotAutoUpdateUpdatedField = "not_auto_update_updated_field";
inline constexpr param::ParaKey kCheckExistsBeforeDelete = "check_exists_before_delete";

// Refresh modes callers set on writes.
inline constexpr std::string_view kWaitForRefresh = "wait_for";
inline constexpr std::string_view kTrueRefresh = "true";

// A stored search template and its parameters (the value under kTemplatedQuery).
struct TemplatedQuery {
  std::string TemplateID;
  lang::Map Parameters;
};
DECLARE_RECORD(TemplatedQuery);

// ---- request-context values by parameter key -------------------------------

// A child of `parent` that carries `value` under the parameter key. Only these
// values are seen by Context::Get; later ones shadow earlier ones of the key.
lang::Context WithParaKeyValue(const lang::Context& parent, param::ParaKey key, lang::Value value);
// The value the request context carries under the parameter key, or nullptr.
const lang::Value* ParaKeyValue(const lang::Context& ctx, param::ParaKey key);

// ---- the context -------------------------------------------------------------

class Context : public param::Parameters {
 public:
  // The refresh mode the backend passes with writes ("" = the engine's default).
  std::string Refresh;

  // Over the background context (NewContext), or over `parent`.
  Context() = default;
  explicit Context(lang::Context parent) : parent_(std::move(parent)) {}

  // The wrapped request context: deadline, cancellation and values.
  const lang::Context& RequestContext() const { return parent_; }
  bool Done() const { return parent_.Done(); }
  lang::error Err() const { return parent_.Err(); }
  std::optional<lang::Context::SteadyTime> Deadline() const { return parent_.Deadline(); }
  template <class T>
  const T* Value(const lang::ContextKey<T>& key) const {
    return parent_.Value(key);
  }

  // Stores the value in the parameters under the key.
  void SetValue(param::ParaKey key, lang::Value value);
  // The request context's value under the key if it has one, else the
  // parameter under the key, else null.
  lang::Value Get(param::ParaKey key);
  // The value from Get when it is a bool, else the default (text is not read).
  bool GetBool(param::ParaKey key, bool defaultV);
  // The value from Get and true when it is a string; "" and false otherwise.
  param::Lookup<std::string> GetString(param::ParaKey key);

  // Flag setters; each returns this context so that calls chain.
  Context& DirectAccess();
  Context& DirectReadAccess();
  Context& DirectWriteAccess();
  Context& PermissionScope(int scope);

 private:
  lang::Context parent_;
};

using ContextRef = std::shared_ptr<Context>;

// A new context over the background context, with empty parameters and Refresh.
ContextRef NewContext();
// A new context wrapping the request context, with empty parameters and Refresh.
ContextRef NewContextWithParent(const lang::Context& parent);

// ---- free functions over a context -------------------------------------------

// Stores the record value under kModel; returns the context (null stays null).
ContextRef WithModel(const ContextRef& ctx, lang::Value model);
template <lang::DescribedRecord T>
ContextRef WithModel(const ContextRef& ctx, const T& model) {
  return WithModel(ctx, lang::FromRecord(model));
}
// The value under kModel, or null.
lang::Value GetModel(const ContextRef& ctx);
// Stores the field under kCollapseField; returns the context.
ContextRef WithCollapseField(const ContextRef& ctx, std::string_view field);
std::string GetCollapseField(const ContextRef& ctx);
bool IsWildcardIndex(const ContextRef& ctx);
// The []string under kIndices, else empty.
std::vector<std::string> GetIndices(const ContextRef& ctx);
std::string GetIndexPattern(const ContextRef& ctx);

// The values callers store under kTemplatedQuery and kQueryArgs: references
// shared with the caller.
lang::Value TemplatedQueryValue(std::shared_ptr<TemplatedQuery> query);
lang::Value QueryArgsValue(std::shared_ptr<std::vector<util::KV>> args);
// The references stored by those, or null.
std::shared_ptr<TemplatedQuery> GetTemplatedQuery(const ContextRef& ctx);
std::shared_ptr<std::vector<util::KV>> GetQueryArgs(const ContextRef& ctx);

}  // namespace framework::core::orm
