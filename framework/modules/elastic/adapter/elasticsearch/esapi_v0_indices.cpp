// The index management operations of the base adapter: existence, creation
// and deletion, refresh, flush and merge, settings, mappings, field
// capabilities from the mappings, statistics, one index's routing table,
// and opening and closing. Index names are query-escaped unless an
// operation takes patterns and lists (GetIndex, Flush, the routing table),
// where the name is one path segment.
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// What the mapping generator writes for the two text-field options that
// engines before 6.6 refuse.
constexpr std::string_view kNewTextFieldOptions = R"("index_prefixes":{},"index_phrases":"true",)";

// A caller's map as a request body: its JSON and one newline.
lang::Result<std::string> MapBody(const lang::Map& m) {
  // The output is complete only if the writing succeeded, so on an error the text is dropped and
  // the error returned.
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(m))) return lang::Fail(err);
  out += '\n';
  return out;
}

std::string RemoveAll(std::string text, std::string_view part) {
  // After an erase the search goes on at the same position, where the following text has moved to:
  // removing "AB" from "xABABy" cuts twice at 1 and leaves "xy". The part must not be empty,
  // because an empty text is found everywhere and the loop would not end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

// One field-capabilities entry per property path; a property with a type
// ends the walk there, one without descends into its own properties.
void WalkProperties(const lang::Map& properties, const std::string& prefix, lang::Map& fields) {
  // The prefix is the dotted path of the parent and is empty at the top. A property "name" of type
  // "keyword" under "user" is stored in fields as "user.name".
  for (const auto& [name, value] : properties) {
    if (!value.IsMapLike()) continue;
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    if (const lang::Value* type = value.Find("type"); type != nullptr && type->IsString()) {
      // The type is taken from the mapping, but both flags are always true and not read from it.
      lang::Map caps{{"type", *type}, {"searchable", lang::Value(true)}, {"aggregatable", lang::Value(true)}};
      // The entry is keyed by type inside the path, as in the engine's own field capabilities. The
      // fields map is shared by the whole walk, so when a path turns up again, for instance in a
      // second index, the later type replaces the earlier one.
      fields[path] = lang::Value(lang::Map{{type->AsString(), lang::Value(std::move(caps))}});
      continue;
    }
    // A property with neither a type nor properties of its own adds nothing to the result.
    if (const lang::Value* sub = value.Find("properties"); sub != nullptr && sub->IsMapLike()) {
      WalkProperties(sub->AsMap(), path, fields);
    }
  }
}

}  // namespace

// ---- existence, creation, deletion -------------------------------------------------

elastic::Answer<bool> ESAPIV0::IndexExists(const std::string& indexName) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(indexName), "");
  // A request that fails altogether is thrown as a panic, while a refusal by the engine is
  // returned as an error below. Callers have to expect both.
  if (r.err) throw lang::Panic(r.err);
  if (r.value->StatusCode == 200) return {true, nullptr};
  // 404 is the answer "missing"; any other status (401, 500...) says nothing
  // about the index, and taking it for "missing" would create it again.
  if (r.value->StatusCode == 404) return {false, nullptr};
  return {false, EngineRefusal(r.value->StatusCode, r.value->Body)};
}

// The query is appended to the path as it is, so it has to be empty or begin with "?". CreateIndex
// passes an empty one.
lang::error ESAPIV0::CreateIndexWith(const std::string& name, const lang::Map& settings, std::string_view query) {
  std::string body;
  // Without settings the request has no body at all, not an empty JSON object, and the engine uses
  // its defaults.
  if (!settings.empty()) {
    auto encoded = MapBody(settings);
    if (!encoded) return encoded.error();
    body = std::move(*encoded);
  }
  if (lang::DebugMode()) LOG_TRACE("start create index: ", name, ",", lang::Value(settings), ",", body);
  RequestAnswer r =
      Request(std::nullopt, "PUT", GetEndpoint() + "/" + EscapeIndex(name) + std::string(query), body);
  if (r.err) return r.err;
  if (r.value->StatusCode != 200) return errors::Errorf("code:%v,response:%v", r.value->StatusCode, r.value->Body);
  return nullptr;
}

lang::error ESAPIV0::CreateIndex(const std::string& name, const lang::Map& settings) {
  return CreateIndexWith(name, settings, "");
}

lang::error ESAPIV0::DeleteIndex(const std::string& name) {
  if (lang::DebugMode()) LOG_TRACE("start delete index: ", name);
  RequestAnswer r = Request(std::nullopt, "DELETE", GetEndpoint() + "/" + EscapeIndex(name), "");
  if (r.err) return r.err;
  // An index that is gone already is what the caller wanted.
  if (r.value->StatusCode == 200 || r.value->StatusCode == 404) return nullptr;
  return EngineRefusal(r.value->StatusCode, r.value->Body);
}

// ---- refresh, flush, merge, open, close ---------------------------------------------

lang::error ESAPIV0::Refresh(const std::string& name) {
  // Only the request's own error is passed on. The reply's status and body are not looked at here,
  // and Forcemerge below does the same.
  return Request(std::nullopt, "POST", GetEndpoint() + "/" + EscapeIndex(name) + "/_refresh", "").err;
}

lang::error ESAPIV0::Forcemerge(const std::string& indexName, int maxCount) {
  const std::string url =
      lang::Sprintf("%s/%s/_forcemerge?max_num_segments=%v", GetEndpoint(), EscapeIndex(indexName), maxCount);
  return Request(std::nullopt, "POST", url, "").err;
}

// The action is the last part of the path, given without a leading slash. With "_flush/synced" the
// path is "/logs/_flush/synced" for the index "logs" and "/_flush/synced", meaning all indices,
// for an empty name.
elastic::Answer<std::string> ESAPIV0::FlushWith(const std::string& indexName, std::string_view action) {
  std::string url = GetEndpoint();
  if (!indexName.empty()) url += "/" + PathSegment(indexName);
  url += "/";
  url += action;
  return BodyOn200(Request(std::nullopt, "POST", url, ""));
}

elastic::Answer<std::string> ESAPIV0::Flush(const std::string& indexName) {
  return FlushWith(indexName, "_flush/synced");
}

elastic::Answer<std::string> ESAPIV0::Open(const std::string& indexName) {
  // The body is answered whatever the status, so a caller has to read it to learn whether the
  // engine agreed. It is empty when no reply came, and the error then tells why. Close works the
  // same way.
  RequestAnswer r = Request(std::nullopt, "POST", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_open", "");
  return {r.value ? r.value->Body : std::string(), r.err};
}

elastic::Answer<std::string> ESAPIV0::Close(const std::string& indexName) {
  RequestAnswer r = Request(std::nullopt, "POST", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_close", "");
  return {r.value ? r.value->Body : std::string(), r.err};
}

// ---- settings ----------------------------------------------------------------------

elastic::Answer<util::MapStr> ESAPIV0::GetIndexSettings(const std::string& indexNames) {
  // With "include_defaults" the engine adds the values that were not set explicitly in a separate
  // section beside the index's own settings.
  RequestAnswer r =
      Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(indexNames) + "/_settings?include_defaults", "");
  if (r.err) return {nullptr, r.err};
  if (r.value->StatusCode != 200) return {nullptr, EngineRefusal(r.value->StatusCode, r.value->Body)};
  util::MapStr settings;
  if (lang::error err = lang::json::Decode(r.value->Body, settings)) return {nullptr, err};
  return {settings, nullptr};
}

lang::error ESAPIV0::UpdateIndexSettings(const std::string& indexName, const lang::Map& settings) {
  if (lang::DebugMode()) LOG_TRACE("update index: ", indexName, ", ", lang::Value(settings));
  auto body = MapBody(settings);
  if (!body) return body.error();
  RequestAnswer r = Request(std::nullopt, "PUT", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_settings", *body);
  // The reply is examined before the request's error, so that the engine's own reason, if there is
  // one, wins over a more general message. The null check is needed because a failed request may
  // have no reply.
  if (r.value) {
    auto answer = lang::json::Parse(r.value->Body);
    // A body that does not parse or is not an object simply gives no engine error, and the checks
    // after this block decide. The pointer leads into answer, so it is valid only within this
    // block.
    const lang::Value* error = answer && answer->IsMapLike() ? answer->Find("error") : nullptr;
    if (error != nullptr && error->IsMapLike()) {
      const lang::Value* reason = error->Find("reason");
      // An error object without a usable reason does not end the call here. For
      // {"error":{"reason":"index closed"}} the returned error is just "index closed".
      if (reason != nullptr && reason->IsString() && !reason->AsString().empty()) {
        return errors::New(reason->AsString());
      }
    }
    // The oldest engines write the error as one text.
    if (error != nullptr && error->IsString() && !error->AsString().empty()) return errors::New(error->AsString());
  }
  // The request's error must be tested before the status is read, since the reply can be null in
  // that case.
  if (r.err) return r.err;
  // Any status from 200 to 299 is a success here, where most of the operations nearby accept 200
  // alone.
  if (r.value->StatusCode < 200 || r.value->StatusCode >= 300) return EngineRefusal(r.value->StatusCode, r.value->Body);
  return nullptr;
}

// ---- mappings ----------------------------------------------------------------------

elastic::Answer<elastic::MappingAnswer> ESAPIV0::GetMapping(bool, const std::string& indexNames) {
  // The first parameter has no name because this version does not read it. The escaped name is
  // kept, since it is also what the answer reports as its indices.
  const std::string escaped = EscapeIndex(indexNames);
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + escaped + "/_mapping", "");
  if (r.err) return {{}, r.err};
  // An error body would decode into mappings of indexes named "error" and "status".
  if (r.value->StatusCode != 200) return {{}, EngineRefusal(r.value->StatusCode, r.value->Body)};
  util::MapStr mappings;
  if (lang::error err = lang::json::Decode(r.value->Body, mappings)) return {{}, err};
  elastic::MappingAnswer out;
  out.Indices = escaped;
  // For all indices the placeholder is replaced by the real names from the reply, joined by
  // commas: "a" and "b" give "a,b". It is cleared first so that "_all" does not become part of the
  // list.
  if (escaped == "_all") {
    out.Indices.clear();
    for (const auto& [index, _] : mappings) out.Indices += (out.Indices.empty() ? "" : ",") + index;
  }
  out.Count = static_cast<int64_t>(mappings.size());
  // Readers of the answer expect a "mappings" level below each index. An entry without one is
  // wrapped, so {"doc":{...}} becomes {"mappings":{"doc":{...}}}; an entry that has it stays as it
  // is.
  for (auto& [index, entry] : mappings.entries()) {
    if (entry.IsMapLike() && entry.Find("mappings") == nullptr) {
      entry = lang::Value(lang::Map{{"mappings", entry}});
    }
  }
  // This move has to come last, because the names, the count and the wrapping above all work on
  // the local map.
  out.Mappings = std::move(mappings);
  return {std::move(out), nullptr};
}

// The path must come without a leading slash and already escaped, as it is put behind the endpoint
// unchanged. With bodyWithError a refused call returns the engine's body next to the error;
// otherwise the text is empty.
elastic::Answer<std::string> ESAPIV0::PostMapping(const std::string& path, const std::string& body,
                                                  bool bodyWithError) {
  RequestAnswer r = Request(std::nullopt, "POST", GetEndpoint() + "/" + path, body);
  // A failed request is a panic here, not a returned error, so it also passes through
  // UpdateMapping.
  if (r.err) throw lang::Panic(r.err);
  if (r.value->StatusCode == 200) return {r.value->Body, nullptr};
  return {bodyWithError ? r.value->Body : std::string(), EngineRefusal(r.value->StatusCode, r.value->Body)};
}

elastic::Answer<std::string> ESAPIV0::UpdateMapping(const std::string& indexName, const std::string& docType,
                                                    const std::string& mappings) {
  const std::string path =
      EscapeIndex(indexName) + "/" + PathSegment(docType.empty() ? "doc" : docType) + "/_mapping";
  // The removal works on the text, not on parsed JSON, so it finds the two options only in exactly
  // this order and spacing. The comma at the end of the removed part keeps the rest valid:
  // {"index_prefixes":{},"index_phrases":"true","type":"text"} becomes {"type":"text"}.
  return PostMapping(path, RemoveAll(mappings, kNewTextFieldOptions), false);
}

// The answer is put together from the mappings to have the shape of a field capabilities reply:
// the fields found by WalkProperties and the list of index names.
elastic::Answer<std::string> ESAPIV0::FieldCaps(const std::string& target) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(target) + "/_mappings", "");
  if (r.err) return {{}, r.err};
  lang::Map answer;
  if (lang::error err = lang::json::Decode(r.value->Body, answer)) return {{}, err};
  lang::Map fields;
  lang::List indices;
  for (const auto& [index, value] : answer) {
    // The name is recorded before the mapping is checked, so an index without mappings is still
    // listed although it adds no fields.
    indices.emplace_back(index);
    const lang::Value* types = value.IsMapLike() ? value.Find("mappings") : nullptr;
    if (types == nullptr || !types->IsMapLike()) continue;
    // This layout has one level of type names between "mappings" and "properties". The type name
    // itself is dropped, and the fields of all types and indices end up in the same map.
    for (const auto& [type, mapping] : types->AsMap()) {
      const lang::Value* properties = mapping.IsMapLike() ? mapping.Find("properties") : nullptr;
      if (properties != nullptr && properties->IsMapLike()) WalkProperties(properties->AsMap(), "", fields);
    }
  }
  // Without a single index the list is written as an empty value, not as an empty list. The two
  // moves are independent, and neither map is used afterwards.
  lang::Map doc{{"fields", lang::Value(std::move(fields))},
                {"indices", indices.empty() ? lang::Value() : lang::Value::TypedList(std::move(indices),
                                                                                     lang::Kind::String)}};
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(doc)))) return {{}, err};
  return {std::move(out), nullptr};
}

// ---- statistics and routing -----------------------------------------------------------

elastic::Answer<util::MapStr> ESAPIV0::GetIndexStats(const std::string& indexName) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_stats", "");
  if (r.err) return {nullptr, r.err};
  util::MapStr stats;
  if (lang::error err = lang::json::Decode(r.value->Body, stats)) return {nullptr, err};
  return {stats, nullptr};
}

// The argument is put directly behind the endpoint, so it needs its leading slash and its own "?".
// On an error the pointer is null, with no record to hold the reply.
elastic::Answer<std::shared_ptr<elastic::Stats>> ESAPIV0::GetStatsAt(const std::string& pathAndQuery) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + pathAndQuery, "");
  if (r.err) return {nullptr, r.err};
  auto stats = std::make_shared<elastic::Stats>();
  if (lang::error err = lang::json::Decode(r.value->Body, *stats)) return {nullptr, err};
  return {stats, nullptr};
}

elastic::Answer<std::shared_ptr<elastic::Stats>> ESAPIV0::GetStats() {
  // With this parameter the engine passes over indices that are missing or closed instead of
  // failing the whole request.
  return GetStatsAt("/_stats?ignore_unavailable=true");
}

elastic::Answer<elastic::RoutingTable> ESAPIV0::GetIndexRoutingTable(const std::string& index) {
  RequestAnswer r =
      Request(std::nullopt, "GET", GetEndpoint() + "/_cluster/state/routing_table/" + PathSegment(index), "");
  if (r.err) return {{}, r.err};
  elastic::ClusterState state;
  // A body that cannot be decoded is logged and thrown as a panic, while a failed request and an
  // index that is not found are returned as errors.
  if (lang::error err = lang::json::Decode(r.value->Body, state)) {
    LOG_ERROR("data:", r.value->Body);
    throw lang::Panic(err);
  }
  // Keyed by concrete index names: an alias or a pattern is never found.
  if (state.RoutingTable) {
    if (auto it = state.RoutingTable->Indices.find(index); it != state.RoutingTable->Indices.end()) {
      // The shards are moved out of the local state, which is discarded on return, so the table is
      // not copied.
      return {std::move(it->second.Shards), nullptr};
    }
  }
  // This is also the answer when the reply decoded but has no routing table at all, so the message
  // does not prove that the index is missing.
  return {{}, errors::Errorf("routing table for index [%v] was not found", index)};
}

elastic::Answer<lang::Map> ESAPIV0::GetIndex(const std::string& indexName) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + PathSegment(indexName), "");
  if (r.err) return {{}, r.err};
  if (r.value->StatusCode != 200) return {{}, EngineRefusal(r.value->StatusCode, r.value->Body)};
  lang::Map index;
  // The map is keyed by index name, and a pattern can bring several entries. It is returned next
  // to the decoding's error, so the error has to be checked before the content is used.
  lang::error err = lang::json::Decode(r.value->Body, index);
  return {std::move(index), err};
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
