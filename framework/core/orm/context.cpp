/*
 * Resolves operation flags from two stores: a linked list of key/value nodes hung on the request
 * context, and the parameter map the operation context inherits. Context::Get walks the list first
 * and then asks the map, and the bool and string getters and the free readers go through it.
 * SetValue and the flag setters write to the map alone. Typed objects travel as native values
 * tagged with a type descriptor, which the matching getter checks before casting back.
 */
#include "framework/core/orm/context.h"

#include <utility>

namespace framework::core::orm {

namespace {

// The values placed on a request context under parameter keys: one node per
// WithParaKeyValue call, each pointing at the nodes its parent carried.
struct ParaKeyNode {
  std::string key;
  lang::Value value;
  std::shared_ptr<const ParaKeyNode> next;
};

// Found by its address only, so nothing outside this file can store or forge it.
const lang::ContextKey<std::shared_ptr<const ParaKeyNode>> kParaKeyValues{"orm.para_key_values"};

// The address is the tag: the getters compare native_type() with it, so each descriptor must stay
// a single object and its text plays no part in the match.
const lang::NativeType kTemplatedQueryType{"*orm.TemplatedQuery"};
const lang::NativeType kQueryArgsType{"*[]util.KV"};

}  // namespace

lang::Context WithParaKeyValue(const lang::Context& parent, param::ParaKey key, lang::Value value) {
  auto node = std::make_shared<ParaKeyNode>();
  node->key = std::string(key.key());
  node->value = std::move(value);
  // Prepending leaves the parent's list as it was, and the const nodes can be shared. Adding b=2
  // over a=1 gives the child b, a while the parent still sees a alone.
  if (const auto* head = parent.Value(kParaKeyValues)) node->next = *head;
  return lang::WithValue(parent, kParaKeyValues, std::shared_ptr<const ParaKeyNode>(std::move(node)));
}

// Returns the newest match, since the walk starts at the last node added. The pointer reaches into
// a node owned by the context's list, so it must not outlive the contexts holding that node.
const lang::Value* ParaKeyValue(const lang::Context& ctx, param::ParaKey key) {
  const auto* head = ctx.Value(kParaKeyValues);
  if (head == nullptr) return nullptr;
  for (const ParaKeyNode* n = head->get(); n != nullptr; n = n->next.get()) {
    if (n->key == key.key()) return &n->value;
  }
  return nullptr;
}

void Context::SetValue(param::ParaKey key, lang::Value value) { Set(key, std::move(value)); }

lang::Value Context::Get(param::ParaKey key) {
  // A null on the request context does not count as a value: if the newest node of the key holds
  // null, the parameter map answers, even when an older node holds something.
  if (const lang::Value* v = ParaKeyValue(parent_, key); v != nullptr && !v->IsNull()) return *v;
  return Parameters::Get(key);
}

bool Context::GetBool(param::ParaKey key, bool defaultV) {
  lang::Value v = Get(key);
  // There is no conversion and no second lookup: the text "true" on the request context yields the
  // default even when the parameter map holds a real bool under the key.
  return v.IsBool() ? v.AsBool() : defaultV;
}

param::Lookup<std::string> Context::GetString(param::ParaKey key) {
  lang::Value v = Get(key);
  if (v.IsString()) return {v.AsString(), true};
  return {};
}

Context& Context::DirectAccess() {
  Set(kDirectReadWithoutPermissionCheck, true);
  Set(kDirectWriteWithoutPermissionCheck, true);
  return *this;
}

Context& Context::DirectReadAccess() {
  Set(kDirectReadWithoutPermissionCheck, true);
  return *this;
}

Context& Context::DirectWriteAccess() {
  Set(kDirectWriteWithoutPermissionCheck, true);
  return *this;
}

Context& Context::PermissionScope(int scope) {
  Set(kPermissionCheckingScope, scope);
  return *this;
}

ContextRef NewContext() { return std::make_shared<Context>(); }

ContextRef NewContextWithParent(const lang::Context& parent) { return std::make_shared<Context>(parent); }

ContextRef WithModel(const ContextRef& ctx, lang::Value model) {
  if (ctx) ctx->SetValue(kModel, std::move(model));
  return ctx;
}

lang::Value GetModel(const ContextRef& ctx) {
  if (!ctx) return {};
  return ctx->Get(kModel);
}

ContextRef WithCollapseField(const ContextRef& ctx, std::string_view field) {
  if (ctx) ctx->SetValue(kCollapseField, field);
  return ctx;
}

std::string GetCollapseField(const ContextRef& ctx) {
  if (!ctx) return {};
  return ctx->GetString(kCollapseField).value;
}

bool IsWildcardIndex(const ContextRef& ctx) { return ctx && ctx->GetBool(kWildcardIndex, false); }

std::vector<std::string> GetIndices(const ContextRef& ctx) {
  std::vector<std::string> out;
  if (!ctx) return out;
  lang::Value v = ctx->Get(kIndices);
  if (!v.IsList() || v.elem_kind() != lang::Kind::String) return out;
  for (const lang::Value& item : v.AsList()) out.push_back(item.AsString());
  return out;
}

std::string GetIndexPattern(const ContextRef& ctx) {
  if (!ctx) return {};
  return ctx->GetString(kIndexPattern).value;
}

lang::Value TemplatedQueryValue(std::shared_ptr<TemplatedQuery> query) {
  if (!query) return {};
  return lang::Value::NativeOf(std::shared_ptr<const void>(std::move(query)), &kTemplatedQueryType);
}

lang::Value QueryArgsValue(std::shared_ptr<std::vector<util::KV>> args) {
  if (!args) return {};
  return lang::Value::NativeOf(std::shared_ptr<const void>(std::move(args)), &kQueryArgsType);
}

std::shared_ptr<TemplatedQuery> GetTemplatedQuery(const ContextRef& ctx) {
  if (!ctx) return nullptr;
  lang::Value v = ctx->Get(kTemplatedQuery);
  if (!v.IsNative() || v.native_type() != &kTemplatedQueryType) return nullptr;
  // The const was added only to fit the native handle. The object came in as a non-const
  // shared_ptr, so casting it away gives back the caller's own modifiable query.
  return std::const_pointer_cast<TemplatedQuery>(std::static_pointer_cast<const TemplatedQuery>(v.native_handle()));
}

std::shared_ptr<std::vector<util::KV>> GetQueryArgs(const ContextRef& ctx) {
  if (!ctx) return nullptr;
  lang::Value v = ctx->Get(kQueryArgs);
  if (!v.IsNative() || v.native_type() != &kQueryArgsType) return nullptr;
  return std::const_pointer_cast<std::vector<util::KV>>(
      std::static_pointer_cast<const std::vector<util::KV>>(v.native_handle()));
}

DESCRIBE_RECORD(TemplatedQuery, NO_BASES,
  (TemplateID, R"(json:"id")"),
  (Parameters, R"(json:"params")"));

}  // namespace framework::core::orm
