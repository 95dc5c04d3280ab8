/*
 * Serves labels and cards of entities by handing each request to the provider registered for its
 * type. RegisterEntityProvider fills a process-wide map under an exclusive lock; the two route
 * handlers look providers up through mustGetProviders under a shared lock and call them after it
 * is released. RegisterEntityRoutes ties the handlers to their permission keys. The record
 * descriptions give the JSON keys that requests and replies use.
 */
#include "framework/core/security/entity_provider.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/json_body.h"
#include "framework/core/security/permission.h"

namespace framework::core::security {

// The omitempty tags drop a key whose field is empty, so a reply carries just what the provider
// filled in.
DESCRIBE_RECORD(EntityLabel, NO_BASES,
  (Type,     R"(json:"type,omitempty")"),
  (ID,       R"(json:"id,omitempty")"),
  (Color,    R"(json:"color,omitempty")"),
  (Icon,     R"(json:"icon,omitempty")"),
  (Title,    R"(json:"title,omitempty")"),
  (Subtitle, R"(json:"subtitle,omitempty")"),
  (URL,      R"(json:"url,omitempty")"));

DESCRIBE_RECORD(CardStyle, NO_BASES,
  (Width,          R"(json:"width,omitempty")"),
  (Height,         R"(json:"height,omitempty")"),
  (MaxWidth,       R"(json:"max_width,omitempty")"),
  (MaxHeight,      R"(json:"max_height,omitempty")"),
  (CoverMaxHeight, R"(json:"cover_max_height,omitempty")"));

DESCRIBE_RECORD(Property, NO_BASES,
  (Icon,    R"(json:"icon,omitempty")"),
  (Value,   R"(json:"value,omitempty")"),
  (View,    R"(json:"view,omitempty")"),
  (Payload, R"(json:"payload,omitempty")"));

DESCRIBE_RECORD(CardColumn, NO_BASES,
  (Label,   R"(json:"label,omitempty")"),
  (Value,   R"(json:"value,omitempty")"),
  (View,    R"(json:"view,omitempty")"),
  (Payload, R"(json:"payload,omitempty")"));

// These three records nest inside a card as {"details":{"table":{"rows":[{"columns":[...]}]}}};
// renaming a key at one level hides everything below it from the reader.
DESCRIBE_RECORD(CardRow, NO_BASES, (Columns, R"(json:"columns,omitempty")"));
DESCRIBE_RECORD(CardTable, NO_BASES, (Rows, R"(json:"rows,omitempty")"));
DESCRIBE_RECORD(CardDetails, NO_BASES, (Table, R"(json:"table,omitempty")"));

DESCRIBE_RECORD(EntityInfo, NO_BASES,
  (Type,       R"(json:"type,omitempty")"),
  (ID,         R"(json:"id,omitempty")"),
  (Style,      R"(json:"style,omitempty")"),
  (Color,      R"(json:"color,omitempty")"),
  (Icon,       R"(json:"icon,omitempty")"),
  (Title,      R"(json:"title,omitempty")"),
  (Subtitle,   R"(json:"subtitle,omitempty")"),
  (URL,        R"(json:"url,omitempty")"),
  (Cover,      R"(json:"cover,omitempty")"),
  (Categories, R"(json:"categories,omitempty")"),
  (Tags,       R"(json:"tags,omitempty")"),
  (Properties, R"(json:"properties,omitempty")"),
  (Details,    R"(json:"details,omitempty")"));

// This record is decoded from the request, and its tags have no omitempty. The key "id" takes a
// list, as in {"type":"user","id":["a","b"]}.
DESCRIBE_RECORD(BatchGetLabelInfoRequest, NO_BASES,
  (Type, R"(json:"type")"),
  (ID,   R"(json:"id")"));

namespace httpserver = framework::lib::httpserver;

namespace {

// The mutex guards the map only. Calls into a provider happen outside it, so a slow provider
// doesn't hold up registration or other lookups.
struct ProviderRegistry {
  std::shared_mutex mu;
  // The transparent std::less<> lets find take a string_view without building a std::string for
  // each lookup.
  std::map<std::string, EntityProviderRef, std::less<>> providers;
};

// The registry is allocated once and never deleted, so it stays usable while other static objects
// are being destroyed at exit.
ProviderRegistry& registry() {
  static auto* r = new ProviderRegistry;
  return *r;
}

// Answers all elements with one flat list, in request order, and types may be mixed: two ids for
// "user" and one for "team" give up to three labels. A body of [] counts as non-empty and calls no
// provider.
void batchGetLabels(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<BatchGetLabelInfoRequest> request;
  if (lang::error err = internal::DecodeNonEmptyJSON(r, request)) {
    api::Error(w, err);
    return;
  }
  std::vector<EntityLabel> labels;
  for (const auto& element : request) {
    // An unsupported type throws here, before anything is written, so one bad element fails the
    // whole batch rather than giving a partial list.
    EntityProviderRef provider = mustGetProviders(element.Type);
    std::vector<EntityLabel> got = provider->GenEntityLabel(r.Context(), element.Type, element.ID);
    labels.insert(labels.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  api::WriteJSON(w, labels, 200);
}

void getCard(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  std::string type = std::string(ps.ByName("type"));
  std::string id = std::string(ps.ByName("id"));
  EntityProviderRef provider = mustGetProviders(type);
  std::optional<EntityInfo> card = provider->GenEntityInfo(r.Context(), type, id);
  // An unknown id ends in the not-found reply, while an unknown type has already thrown in
  // mustGetProviders.
  if (!card) {
    api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
    return;
  }
  api::WriteJSON(w, *card, 200);
}

}  // namespace

void RegisterEntityProvider(std::string_view entityType, EntityProviderRef provider) {
  auto& reg = registry();
  std::unique_lock lock(reg.mu);
  // Assignment through operator[] makes the later registration win. Requests that already hold the
  // earlier provider keep it alive through their own shared_ptr.
  reg.providers[std::string(entityType)] = std::move(provider);
}

EntityProviderRef mustGetProviders(std::string_view entityType) {
  auto& reg = registry();
  {
    std::shared_lock lock(reg.mu);
    // The shared_ptr is copied while the lock is held, so the caller's provider survives a
    // replacement made right afterwards.
    if (auto it = reg.providers.find(entityType); it != reg.providers.end()) return it->second;
  }
  throw lang::Panic(lang::Sprintf("type %v not supported", entityType));
}

void RegisterEntityRoutes() {
  static std::once_flag once;
  // If the body throws, call_once leaves the flag unset and a later call runs it again.
  std::call_once(once, [] {
    PermissionKey labelRead = GetSimplePermission("generic", "entity:label", "read");
    PermissionKey cardRead = GetSimplePermission("generic", "entity:card", "read");
    // Both keys are set up before a route that names them is registered.
    GetOrInitPermissionKeys({labelRead, cardRead});
    api::HandleUIMethod(
        api::POST, "/entity/label/_batch_get",
        [](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) { batchGetLabels(w, r); },
        api::RequirePermission(labelRead));
    api::HandleUIMethod(api::POST, "/entity/card/:type/:id", getCard, api::RequirePermission(cardRead));
  });
}

}  // namespace framework::core::security
