// File: refine.h
// What every returned document gets before a client sees it: display icons
// resolved through its connector and datasource, cover and thumbnail
// attachment links made absolute, the preview link of this server in `url`,
// and `metadata.raw_content` pointing to the raw-content route.
//
//   RefineDocument(ctx, doc);   // doc.URL == endpoint + "/#/preview/document/" + doc.ID
//
//   DocumentRefiner refiner(ctx);             // the documents of one reply
//   for (auto& hit : reply.Hits.Hits) refiner.Refine(hit.Source);
//
// Never fails: a missing datasource or connector leaves the icons, a failed
// join leaves cover or thumbnail. Any thread.
#pragma once

#include <memory>
#include <string>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/context.h"

namespace modules::document {

namespace lang = framework::core::lang;

void RefineDocument(const lang::Context& ctx, core::Document& doc);

// RefineDocument for the documents of one reply: the settings are read once,
// and the datasource lookups share one context, made when the refiner is.
// Each Refine changes its document as RefineDocument would with the settings
// of the refiner's construction. One thread; the context must outlive it.
class DocumentRefiner {
 public:
  explicit DocumentRefiner(const lang::Context& ctx);
  DocumentRefiner(const DocumentRefiner&) = delete;
  DocumentRefiner& operator=(const DocumentRefiner&) = delete;

  void Refine(core::Document& doc);

 private:
  std::shared_ptr<const core::Config> settings_;
  std::string endpoint_;
  framework::core::orm::ContextRef lookup_;  // direct read access, permission scope 2
};

void RefineIcon(const lang::Context& ctx, core::Document& doc);
void RefineCoverThumbnail(core::Document& doc);
void RefineURL(core::Document& doc);
void RefineRawContentURL(core::Document& doc);
// The first non-empty of the icon, the datasource's icon and the connector's
// icon, each resolved against the connector; "" when none resolves.
std::string ResolveIcon(const core::Connector& connector, const core::DataSource& datasource, const std::string& icon);

}  // namespace modules::document
