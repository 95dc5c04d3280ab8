// File: assistant_lookup.h
// The prepared assistant every chat and ask starts from: the stored record
// with its "*" datasource and MCP server lists resolved, the tool agent's
// iteration count, answer template and role prompt defaulted, and the
// deep-think or deep-research settings decoded; kept 30 minutes in the
// shared cache under ("assistant", id). Also the count of enabled
// assistants and the read check that routes naming an assistant make.
//
//   if (!CanReadAssistant(r, id)) return api::WriteOpRecordNotFoundJSON(w, id);   // not the caller's
//   AssistantLookup found = InternalGetAssistant(r.Context(), id);
//   if (found.Err) ...                 // "failed to get assistant"
//   if (!found.Exists) ...             // no such assistant
//   rag->AssistantCfg = found.Assistant;
//
// Any thread. A prepared record is shared by every request using the
// assistant and is never changed after it is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/assistant.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/request.h"

namespace modules::assistant::service {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;

// The sharing resource type of assistant records.
inline constexpr std::string_view kAssistantResourceType = "assistant";

// The role prompt of an assistant that has none.
extern const std::string_view kDefaultRolePrompt;

// What a lookup found. A failed deep-research check comes with Exists true,
// no record and the check's error.
struct AssistantLookup {
  std::shared_ptr<const core::Assistant> Assistant;  // null unless found and prepared
  bool Exists = false;
  lang::error Err;
};

// The prepared assistant, loaded without permission or sharing checks when
// not cached. A missing record is Exists false with no error; a load error
// is returned. Throws lang::Panic when the enabled datasources or MCP
// servers cannot be listed for a "*".
AssistantLookup InternalGetAssistant(const lang::Context& ctx, const std::string& id);
// InternalGetAssistant with the request's context.
AssistantLookup GetAssistant(httpserver::Request& r, const std::string& id);

// Whether the caller of `r` may read the stored assistant record (the ORM's
// read and sharing hooks) and, for a guest, whether its integration offers
// it (guest_assistants.h); false for a missing one too, so callers answer
// 404 for all.
bool CanReadAssistant(httpserver::Request& r, const std::string& id);

// Drops the cached count of enabled assistants.
void ClearAssistantsCache();
// Drops the prepared record of `id`.
void ClearAssistantCache(const std::string& id);

// The number of enabled assistants, cached 30 minutes; a count error is
// returned and not cached.
lang::Result<int64_t> CountAssistants();

}  // namespace modules::assistant::service
