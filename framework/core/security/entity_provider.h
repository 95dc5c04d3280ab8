// File: entity_provider.h
// Labels and cards of the entities the web UI shows beside resources (users,
// teams, ...): the EntityProvider interface, the registry of providers by
// entity type, and the two routes that ask a provider.
//
//   class UserProvider : public security::EntityProvider { ... };
//   security::RegisterEntityProvider("user", std::make_shared<UserProvider>());
//   security::RegisterEntityRoutes();   // once, from the entry point
//
// The registry may be used from any thread; a second registration for a
// type replaces the first. Providers are called on the HTTP request's thread
// and must allow concurrent calls. A provider reports a failure by throwing
// lang::Panic, which the server's recovery answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::security {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

struct EntityLabel {
  std::string Type;
  std::string ID;
  std::string Color;
  std::string Icon;
  std::string Title;
  std::string Subtitle;
  std::string URL;
};
DECLARE_RECORD(EntityLabel);

// Sizes as the UI's style values ("320px").
struct CardStyle {
  std::string Width;
  std::string Height;
  std::string MaxWidth;
  std::string MaxHeight;
  std::string CoverMaxHeight;
};
DECLARE_RECORD(CardStyle);

struct Property {
  std::string Icon;
  lang::Value Value;
  std::string View;  // how the UI renders the value
  util::MapStr Payload = nullptr;
};
DECLARE_RECORD(Property);

struct CardColumn {
  std::string Label;
  lang::Value Value;
  std::string View;
  util::MapStr Payload = nullptr;
};
DECLARE_RECORD(CardColumn);

struct CardRow {
  std::vector<CardColumn> Columns;
};
DECLARE_RECORD(CardRow);

struct CardTable {
  std::vector<CardRow> Rows;
};
DECLARE_RECORD(CardTable);

struct CardDetails {
  std::optional<CardTable> Table;
};
DECLARE_RECORD(CardDetails);

struct EntityInfo {
  std::string Type;
  std::string ID;
  std::optional<CardStyle> Style;
  std::string Color;
  std::string Icon;
  std::string Title;
  std::string Subtitle;
  std::string URL;
  std::string Cover;
  std::vector<std::string> Categories;
  std::vector<std::string> Tags;
  std::vector<Property> Properties;
  std::optional<CardDetails> Details;
};
DECLARE_RECORD(EntityInfo);

// One element of a label request; ID is a list despite its singular key.
struct BatchGetLabelInfoRequest {
  std::string Type;
  std::vector<std::string> ID;
};
DECLARE_RECORD(BatchGetLabelInfoRequest);

class EntityProvider {
 public:
  virtual ~EntityProvider() = default;
  // The card of one entity, or none when it does not exist.
  virtual std::optional<EntityInfo> GenEntityInfo(const lang::Context& ctx, std::string_view entityType,
                                                  std::string_view entityID) = 0;
  // One label per entity found, in the provider's order; unknown ids are left out.
  virtual std::vector<EntityLabel> GenEntityLabel(const lang::Context& ctx, std::string_view entityType,
                                                  const std::vector<std::string>& entityIDs) = 0;
};

using EntityProviderRef = std::shared_ptr<EntityProvider>;

// Stores the provider under the type, replacing an earlier one.
void RegisterEntityProvider(std::string_view entityType, EntityProviderRef provider);
// The provider of the type; throws lang::Panic "type %v not supported" when
// there is none.
EntityProviderRef mustGetProviders(std::string_view entityType);

// Makes the keys "generic#entity:label/read" and "generic#entity:card/read"
// and registers POST "/entity/label/_batch_get" and POST
// "/entity/card/:type/:id" on the web server; later calls do nothing.
void RegisterEntityRoutes();

}  // namespace framework::core::security
