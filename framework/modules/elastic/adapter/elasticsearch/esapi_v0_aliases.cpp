// The alias and lifecycle-policy operations of the base adapter. Every
// alias reader asks "_alias" and folds the answer, keyed by index, into
// records keyed by alias. Engines before 6.6 have no lifecycle policies.
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/adapter/elasticsearch/alias_records.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

using AliasesByIndex = std::map<std::string, AliasesResponse>;

// The alias answer's status: anything but 200 is an error of its body
// (decoding an error body would give aliases named "error").
lang::error NotAnAliasAnswer(const RequestAnswer& r) {
  // The error comes first because the reply may be null with it. A null return therefore means the
  // callers can read r.value.
  if (r.err) return r.err;
  if (r.value->StatusCode != 200) return EngineRefusal(r.value->StatusCode, r.value->Body);
  return nullptr;
}

}  // namespace

lang::error ESAPIV0::Alias(const std::string& body) {
  return FailUnless200(Request(std::nullopt, "POST", GetEndpoint() + "/_aliases", body));
}

// Turns the reply inside out: when logs-1 and logs-2 both carry the alias logs and logs-2 is its
// write index, the result has one record, logs, with Index [logs-1, logs-2] and WriteIndex logs-2.
// An index without aliases leaves no trace.
elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasInfo>>> ESAPIV0::GetAliases() {
  const std::string url = GetEndpoint() + "/_alias";
  RequestAnswer r = Request(std::nullopt, "GET", url, "");
  if (lang::error err = NotAnAliasAnswer(r)) return {nullptr, err};
  AliasesByIndex byIndex;
  if (lang::error err = lang::json::Decode(r.value->Body, byIndex)) {
    LOG_ERROR(url, r.value->Body, err);
    // A body that cannot be decoded is also reported to the cluster's metadata; the other two
    // alias readers only return the error.
    GetMetadata()->ReportFailure(err);
    return {nullptr, err};
  }
  auto aliases = std::make_shared<std::map<std::string, elastic::AliasInfo>>();
  for (const auto& [index, entry] : byIndex) {
    for (const auto& [alias, detail] : entry.Aliases) {
      elastic::AliasInfo& info = (*aliases)[alias];
      info.Alias = alias;
      info.Index.push_back(index);
      // With several write indexes the last in key order would win, as std::map iterates sorted.
      if (detail.IsWriteIndex) info.WriteIndex = index;
    }
  }
  // Encoding is done only in debug mode to spare its cost, and a failed encoding just drops the
  // trace.
  if (lang::DebugMode()) {
    if (auto text = lang::json::Encode(*aliases)) LOG_TRACE("get alias:", *text);
  }
  return {aliases, nullptr};
}

elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasDetailInfo>>> ESAPIV0::GetAliasesDetail() {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/_alias", "");
  if (lang::error err = NotAnAliasAnswer(r)) return {nullptr, err};
  AliasesByIndex byIndex;
  if (lang::error err = lang::json::Decode(r.value->Body, byIndex)) return {nullptr, err};
  auto aliases = std::make_shared<std::map<std::string, elastic::AliasDetailInfo>>();
  for (const auto& [index, entry] : byIndex) {
    for (const auto& [alias, detail] : entry.Aliases) {
      elastic::AliasDetailInfo& info = (*aliases)[alias];
      info.Alias = alias;
      // Filter and routing belong to a pair of index and alias, so they are kept on the index item
      // and not on the alias record. The values are positional and must follow the order
      // AliasIndex expects.
      info.Indexes.push_back(elastic::AliasIndex{index, detail.Filter, detail.IndexRouting, detail.SearchRouting,
                                                 detail.IsHiddenIndex, detail.IsWriteIndex});
      if (detail.IsWriteIndex) info.WriteIndex = index;
    }
  }
  return {aliases, nullptr};
}

// Builds two views in one pass: a record per index listing its aliases, and a record per alias
// listing its indexes. Unlike in GetAliases, an index without aliases still appears, with an empty
// list.
elastic::Answer<std::shared_ptr<elastic::AliasAndIndicesResponse>> ESAPIV0::GetAliasesAndIndices() {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/_alias", "");
  if (lang::error err = NotAnAliasAnswer(r)) return {nullptr, err};
  AliasesByIndex byIndex;
  if (lang::error err = lang::json::Decode(r.value->Body, byIndex)) return {nullptr, err};
  auto out = std::make_shared<elastic::AliasAndIndicesResponse>();
  std::map<std::string, elastic::AAIR_Alias> byAlias;
  for (const auto& [index, entry] : byIndex) {
    // Every index counts as open, whatever the engine's state of it.
    elastic::AAIR_Indices item{index, {"open"}, {}};
    for (const auto& [alias, _] : entry.Aliases) {
      item.Aliases.push_back(alias);
      elastic::AAIR_Alias& a = byAlias[alias];
      a.Name = alias;
      a.Indices.push_back(index);
    }
    out->Indices.push_back(std::move(item));
  }
  for (auto& [_, alias] : byAlias) out->Aliases.push_back(std::move(alias));
  return {out, nullptr};
}

// ---- lifecycle policies ---------------------------------------------------------------

elastic::Answer<lang::Map> ESAPIV0::GetILMPolicy(const std::string&) { return {{}, ErrUnsupported()}; }
lang::error ESAPIV0::PutILMPolicy(const std::string&, const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::DeleteILMPolicy(const std::string&) { return ErrUnsupported(); }

// With base "_ilm/policy", the name "hot" reads /_ilm/policy/hot, while an empty name reads the
// base path itself.
elastic::Answer<lang::Map> ESAPIV0::GetPolicyAt(std::string_view base, const std::string& name) {
  std::string url = GetEndpoint() + "/" + std::string(base);
  if (!name.empty()) url += "/" + PathSegment(name);
  RequestAnswer r = Request(std::nullopt, "GET", url, "");
  if (r.err) return {{}, r.err};
  if (r.value->StatusCode != 200) return {{}, EngineRefusal(r.value->StatusCode, r.value->Body)};
  lang::Map policies;
  lang::error err = lang::json::Decode(r.value->Body, policies);
  // A decoding error travels with whatever was decoded, so the map is usable only when err is
  // null.
  return {std::move(policies), err};
}

lang::error ESAPIV0::PutPolicyAt(std::string_view base, const std::string& name, const std::string& policy,
                                 bool createdIsSuccess) {
  // Trimming comes before the test, so a name of spaces is refused and " hot " is stored as "hot".
  const std::string trimmed = util::TrimSpaces(name);
  if (trimmed.empty()) return errors::New("policy name can not be empty");
  return FailUnless200(
      Request(std::nullopt, "PUT", GetEndpoint() + "/" + std::string(base) + "/" + PathSegment(trimmed), policy),
      createdIsSuccess);
}

lang::error ESAPIV0::DeletePolicyAt(std::string_view base, const std::string& name) {
  const std::string trimmed = util::TrimSpaces(name);
  // Without this check an empty name would aim the DELETE at the base path, followed by a slash,
  // rather than at one policy.
  if (trimmed.empty()) return errors::New("policy name can not be empty");
  return FailUnless200(
      Request(std::nullopt, "DELETE", GetEndpoint() + "/" + std::string(base) + "/" + PathSegment(trimmed), ""));
}

// The keys differ from the member names, as with IsHiddenIndex and "is_hidden", so the tags must
// match the engine's spelling.
DESCRIBE_RECORD(AliasEntry, NO_BASES,
  (IsWriteIndex,  R"(json:"is_write_index,omitempty")"),
  (IsHiddenIndex, R"(json:"is_hidden,omitempty")"),
  (IndexRouting,  R"(json:"index_routing,omitempty")"),
  (SearchRouting, R"(json:"search_routing,omitempty")"),
  (Filter,        R"(json:"filter,omitempty")"));

// The reply nests as index name, then "aliases", then alias name; this record is the middle level
// and AliasEntry the value below the alias name.
DESCRIBE_RECORD(AliasesResponse, NO_BASES, (Aliases, R"(json:"aliases,omitempty")"));

}  // namespace framework::modules::elastic::adapter::elasticsearch
