/*
 * Rewrites the icons and links of a document for display. The work sits in the `...With` helpers,
 * which take the settings, endpoint or lookup context as arguments. The free functions fetch these
 * anew on each call, while DocumentRefiner keeps them and passes the same ones for each document.
 * An icon or attachment link that cannot be resolved keeps its value, whereas the preview and
 * raw-content links are always overwritten.
 */
#include "modules/document/refine.h"

#include "framework/core/lang/format.h"
#include "framework/core/orm/context.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"
#include "modules/common/app_config.h"
#include "modules/common/icons.h"
#include "modules/common/lookups.h"
#include "modules/connector/connector_lookup.h"

namespace modules::document {

namespace orm = framework::core::orm;
namespace util = framework::core::util;

namespace {

// Without server settings the endpoint is "", and the links built from it start at "/".
std::string Endpoint(const core::Config& settings) {
  return settings.ServerInfo ? settings.ServerInfo->Endpoint : std::string();
}

std::string Endpoint() { return Endpoint(*modules::common::AppConfig()); }

// The context of the datasource lookups: direct read access with
// permission scope 2, not the caller's own restrictions.
orm::ContextRef LookupContext(const lang::Context& ctx) {
  auto octx = orm::NewContextWithParent(ctx);
  octx->DirectReadAccess().PermissionScope(2);
  return octx;
}

// "attachment://<id>" as the endpoint's "/attachment/<id>"; other values stay.
void RefineAttachmentLink(std::string& value, const std::string& endpoint) {
  constexpr std::string_view kScheme = "attachment://";
  if (!value.starts_with(kScheme)) return;
  auto base = util::ParseURL(endpoint);
  if (!base) return;
  value = base->JoinPath(lang::Sprintf("/attachment/%s", value.substr(kScheme.size()))).String();
}

std::string ResolveIconWith(const core::Config& settings, const core::Connector& connector,
                            const core::DataSource& datasource, const std::string& icon) {
  if (std::string got = modules::common::ParseAndGetIcon(settings, connector, icon); !got.empty()) return got;
  if (!datasource.Icon.empty()) {
    if (std::string got = modules::common::ParseAndGetIcon(settings, connector, datasource.Icon); !got.empty()) {
      return got;
    }
  }
  return modules::common::ParseAndGetIcon(settings, connector, connector.Icon);
}

void RefineIconWith(const orm::ContextRef& lookup, const core::Config& settings, core::Document& doc) {
  auto datasource = modules::common::GetDatasourceConfig(lookup, doc.Source.ID);
  if (!datasource || !*datasource) return;
  // The cached connector itself, not a copy per hit.
  static const core::Connector kNoConnector;
  // Holds a share of the connector until the function ends, so the reference taken below stays
  // valid even if the cache drops its entry meanwhile.
  std::shared_ptr<const core::Connector> found;
  if (const std::string& connectorID = (*datasource)->Connector.ConnectorID; !connectorID.empty()) {
    auto got = modules::connector::GetConnectorConfig(connectorID);
    // A failed lookup leaves both icons alone, while a datasource that names no connector goes on
    // with the empty one.
    if (!got) return;
    found = std::move(*got);
  }
  const core::Connector& connector = found ? *found : kNoConnector;
  // An empty result is not written back, so an icon that resolves to nothing keeps its stored
  // value.
  if (std::string icon = ResolveIconWith(settings, connector, **datasource, doc.Icon); !icon.empty()) doc.Icon = icon;
  if (std::string icon = ResolveIconWith(settings, connector, **datasource, doc.Source.Icon); !icon.empty()) {
    doc.Source.Icon = icon;
  }
}

void RefineCoverThumbnailWith(const std::string& endpoint, core::Document& doc) {
  RefineAttachmentLink(doc.Cover, endpoint);
  RefineAttachmentLink(doc.Thumbnail, endpoint);
}

void RefineURLWith(const std::string& endpoint, core::Document& doc) {
  // Replaces the stored link in this copy of the document; the raw-content route reads the
  // document again and so still finds the original.
  doc.URL = lang::Sprintf("%s/#/preview/document/%s", endpoint, doc.ID);
}

void RefineRawContentURLWith(const std::string& endpoint, core::Document& doc) {
  // The title only gives the link a readable last segment, escaped because it may hold any text.
  // The route finds the document by its ID.
  doc.Metadata["raw_content"] =
      lang::Value(lang::Sprintf("%s/document/%s/raw_content/%s", endpoint, doc.ID, util::PathEscape(doc.Title)));
}

}  // namespace

std::string ResolveIcon(const core::Connector& connector, const core::DataSource& datasource, const std::string& icon) {
  return ResolveIconWith(*modules::common::AppConfig(), connector, datasource, icon);
}

void RefineIcon(const lang::Context& ctx, core::Document& doc) {
  RefineIconWith(LookupContext(ctx), *modules::common::AppConfig(), doc);
}

void RefineCoverThumbnail(core::Document& doc) { RefineCoverThumbnailWith(Endpoint(), doc); }

void RefineURL(core::Document& doc) { RefineURLWith(Endpoint(), doc); }

void RefineRawContentURL(core::Document& doc) { RefineRawContentURLWith(Endpoint(), doc); }

void RefineDocument(const lang::Context& ctx, core::Document& doc) { DocumentRefiner(ctx).Refine(doc); }

// The members are initialized in the order of their declaration, so settings_ has to stay declared
// before endpoint_, which is read from it.
DocumentRefiner::DocumentRefiner(const lang::Context& ctx)
    : settings_(modules::common::AppConfig()), endpoint_(Endpoint(*settings_)), lookup_(LookupContext(ctx)) {}

void DocumentRefiner::Refine(core::Document& doc) {
  RefineIconWith(lookup_, *settings_, doc);
  RefineCoverThumbnailWith(endpoint_, doc);
  RefineURLWith(endpoint_, doc);
  RefineRawContentURLWith(endpoint_, doc);
}

}  // namespace modules::document
