// File: api.h
// The HTTP face of the documents: the document routes (create, read,
// update, delete, delete by identifiers, browse within a datasource, raw
// content), the search, suggest and recommend routes and the field
// metadata, with their permission keys, registered on the web server.
//
//   modules::document::Register();   // once, at start-up
//
// One APIHandler serves every request thread. Its field metadata and
// recommendations are filled once by the after-setup callback (before any
// request is served) and only read afterwards, so no lock is taken.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/document.h"
#include "core/suggest.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::document {

namespace api = framework::core::api;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace router = framework::core::api::router;

// The permission keys of the routes.
inline constexpr std::string_view kDocumentCreate = "ruvo#document/create";
inline constexpr std::string_view kDocumentRead = "ruvo#document/read";
inline constexpr std::string_view kDocumentUpdate = "ruvo#document/update";
inline constexpr std::string_view kDocumentDelete = "ruvo#document/delete";
inline constexpr std::string_view kDocumentSearch = "ruvo#document/search";
inline constexpr std::string_view kSearchSearch = "ruvo#search/search";
inline constexpr std::string_view kQuickAIAccess = "ruvo#assistant/quick_ai_access";

// One searchable field as the UI describes it.
struct FieldMetadata {
  std::string FieldIcon;
  std::string FieldLabel;
  std::map<std::string, std::string> FieldDescription;
  std::string FieldName;
  std::string FieldDataType;
  bool SupportMultiSelect = false;
};
DECLARE_RECORD(FieldMetadata);

// The engine's reply of the field-value suggestions, as far as it is read.
struct Bucket {
  std::string Key;
  int64_t DocCount = 0;
};
DECLARE_RECORD(Bucket);
struct TermsAggResult {
  std::vector<Bucket> Buckets;
};
DECLARE_RECORD(TermsAggResult);
using AggResult = TermsAggResult;
struct ESResponse {
  std::map<std::string, TermsAggResult> Aggregations;
};
DECLARE_RECORD(ESResponse);

struct APIHandler : api::Handler {
  // Both null until the after-setup callback ran.
  std::shared_ptr<const std::map<std::string, core::RecommendResponse>> recommendConfigs;
  std::shared_ptr<const std::map<std::string, FieldMetadata>> fieldMetadata;  // ordered by key

  void createDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void getDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void updateDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void deleteDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void batchDeleteDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void searchDocs(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void getDocRawContent(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void search(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void suggest(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void recommend(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;
  void getFieldMeta(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const;

  // Loads `field_metadata` and `recommend` from the configuration; a
  // recommendation that is not JSON throws lang::Panic.
  void LoadConfiguredMetadata();
};

// The process's handler (created on first use).
APIHandler& Handler();

// Registers the permission keys, the routes, the role "widget"'s search
// permission and the after-setup loading. Later calls do nothing.
void Register();

}  // namespace modules::document
