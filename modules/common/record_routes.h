// File: record_routes.h
// The one pattern of the management routes of the server's records: the
// ORM context of a request with the sharing rules of a resource type, the
// single-record read with its secrets masked, decoding an update over the
// stored record (a "***" sent back keeps the stored secret), and the search
// route (query from the URL arguments and the filtered body, optional extra
// filters, "created" descending by default, hits optionally re-mapped).
//
//   void Get(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
//     auto ctx = SharingContext(r, "connector");
//     GetRecord<core::Connector>(w, ctx, std::string(ps.ByName("id")), MaskConnector);
//   }
//
// Stateless; handlers on any number of request threads use it at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/writers.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/query_builder.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::common {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;

// An ORM context of the request with "sharing_enabled" true and
// "sharing_resource_type" `resourceType` (and "sharing_resource_is_category"
// when asked).
orm::ContextRef SharingContext(httpserver::Request& r, std::string_view resourceType, bool isCategory = false);

// A described record as its JSON object.
lang::Value RecordJSON(const lang::Value& record);
template <class T>
lang::Value RecordJSON(const T& record) {
  return RecordJSON(lang::FromRecord(record));
}

// Changes the JSON of a record before a client reads it.
using SourceMask = std::function<void(const lang::Value& source)>;

// Reads the record `id` through `ctx`: 404 {"_id", "found": false} when it
// is missing or cannot be read, else 200 {"found": true, "_id", "_source"}
// with `mask` applied to the source (none: as stored).
void WriteRecord(httpserver::ResponseWriter& w, const orm::ContextRef& ctx, const orm::RecordRef& record,
                 const std::string& id, const SourceMask& mask);
template <class T>
void GetRecord(httpserver::ResponseWriter& w, const orm::ContextRef& ctx, const std::string& id,
               const SourceMask& mask = {}) {
  T record;
  record.ID = id;
  WriteRecord(w, ctx, &record, id, mask);
}

// The JSON body in which a text "***" took the value at its place in
// `stored` (the stored record's JSON; null when there is none); "" for a
// blank body. The decoder's error.
lang::Result<std::string> RestoreMaskedBody(std::string_view body, const lang::Value& stored);

// Decodes the JSON body over `target` after RestoreMaskedBody: fields absent
// from the body keep their values; a blank body changes nothing.
template <class T>
lang::error DecodeOver(std::string_view body, const lang::Value& stored, T& target) {
  lang::Result<std::string> text = RestoreMaskedBody(body, stored);
  if (!text) return text.error();
  if (text->empty()) return nullptr;
  return lang::json::Decode(*text, target);
}

// A search route of a record type.
struct SearchRoute {
  std::string ResourceType;                // sharing resource type
  bool IsCategory = false;                 // "sharing_resource_is_category"
  bool SortByCreated = true;               // "created" descending when the request names no sort
  int PermissionScope = 0;                 // the context's permission-checking scope when not 0
  std::vector<std::string> DefaultFields = {"name", "name.pinyin", "combined_fulltext"};
  // Adds filters of its own; an error is raised as an unrecoverable failure.
  std::function<lang::error(httpserver::Request&, orm::QueryBuilder&)> Narrow;
  // When set, each hit's source (with its "id") is changed before the reply;
  // otherwise the engine's answer is written unchanged.
  std::function<void(const lang::Value& source)> MapSource;
};

// Builds the query (a builder failure: 500 with its text; a refused body:
// 400 with its text), searches `model` with the request's context and the
// sharing parameters (a failure: 500) and writes the engine's answer with
// status 200.
void SearchRecords(httpserver::ResponseWriter& w, httpserver::Request& r, const lang::Value& model,
                   const SearchRoute& route);
template <class T>
void SearchRecords(httpserver::ResponseWriter& w, httpserver::Request& r, const SearchRoute& route) {
  SearchRecords(w, r, lang::FromRecord(T{}), route);
}


}  // namespace modules::common
