// File: elastic_orm.h
// ElasticORM: the storage facade's backend over the search engine. It names
// indexes (the configured prefix immediately followed by the schema's base
// name), prepares each registered schema's template, mapping and first
// index, maps every record operation to one client call, and translates
// structured searches (query_dsl.h).
//
//   auto backend = std::make_shared<ElasticORM>(elastic::GetClient(id), cfg);
//   orm::Register("elastic", backend);                      // the facade's handler
//   backend->RegisterSchemaWithName(orm::RecordRef(&doc), "document-v2");
//   backend->GetIndexName(orm::RecordRef(&doc));            // ".ostrel_document-v2"
//
// A missing record is the facade's ErrRecordNotFound(). Malformed queries
// and index resolution without a context or model throw lang::Panic with
// the system's texts. The backend keeps no state between calls and takes
// no lock: any number of request threads may share it (the client carries
// its own concurrency); the schema-name registry it uses has its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/elastic/api.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/orm.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/elastic/orm/orm_config.h"

namespace framework::modules::elastic::orm {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;
namespace orm = ::framework::core::orm;
namespace elastic = ::framework::core::elastic;

// The global value that names the system cluster.
inline constexpr const char* kSystemClusterIDKey = "global_system_elasticsearch_id";

class ElasticORM : public orm::ORM {
 public:
  ElasticORM(std::shared_ptr<elastic::API> client, ORMConfig config)
      : Client(std::move(client)), Config(std::move(config)) {}

  const std::shared_ptr<elastic::API> Client;  // the system cluster's client
  const ORMConfig Config;

  // ---- index names and schemas ----

  // The prefix followed by the record type's base name.
  std::string GetIndexName(const orm::RecordRef& o) override;
  std::string GetWildcardIndexName(const orm::RecordRef& o) override;
  // The index expression of a search or delete-by-query: the context's
  // indices joined by ",", else its index pattern, else the index of its
  // model (wildcard with kWildcardIndex). Throws "can't find index: %v"
  // without a context and "model is not set" without a model.
  std::string ResolveIndexName(const orm::ContextRef& ctx);
  // Registers the type under the base name (empty: the lower-cased type
  // name) and, unless its template exists and no override is set, writes
  // the template built from its tags and creates its first index.
  lang::error RegisterSchemaWithName(const orm::RecordRef& o, std::string_view name) override;

  // ---- record operations ----

  lang::Result<bool> Get(const orm::ContextRef& ctx, const orm::RecordRef& o) override;
  lang::Result<orm::Result> GetBy(std::string_view field, const lang::Value& value, const orm::RecordRef& o) override;
  lang::error Create(const orm::ContextRef& ctx, const orm::RecordRef& o) override;
  lang::error Save(const orm::ContextRef& ctx, const orm::RecordRef& o) override;
  lang::error Update(const orm::ContextRef& ctx, const orm::RecordRef& o) override;
  lang::error Delete(const orm::ContextRef& ctx, const orm::RecordRef& o) override;
  lang::error DeleteBy(const orm::RecordRef& o, std::string_view query) override;
  lang::error UpdateBy(const orm::RecordRef& o, std::string_view query) override;
  lang::Result<int64_t> Count(const orm::RecordRef& o, std::optional<std::string_view> query) override;
  lang::Result<orm::DeleteByQueryResponse> DeleteByQuery(const orm::ContextRef& ctx, orm::QueryBuilder* qb) override;
  lang::Result<orm::Result> Search(const orm::RecordRef& o, const orm::Query& q) override;
  lang::Result<orm::SearchResult> SearchV2(const orm::ContextRef& ctx, orm::QueryBuilder* qb) override;
  lang::Result<orm::SimpleResult> SearchWithResultItemMapper(const orm::ResultList& list,
                                                             const orm::ItemMapper& mapper,
                                                             const orm::Query& q) override;
  // Does nothing: no error and no map.
  lang::Result<util::MapStr> GroupBy(const orm::RecordRef& o, std::string_view selectField,
                                     std::string_view groupField, std::string_view haveQuery,
                                     const lang::Value& haveValue) override;

  // ---- internal steps ----

  // The record's `elastic_meta:"_id"` value ("" when empty); a type without
  // such a field throws the field finder's panic.
  std::string getIndexID(const orm::RecordRef& o) const;
  // Creates the index with the type's mapping when it is missing.
  lang::error tryCreateInitIndex(const orm::RecordRef& o, const std::string& indexName);

 private:
  std::string IndexNameOf(const lang::RecordInfo* record) const;
  // The index of a legacy search: IndexName, else (wildcard) index of the type.
  std::string LegacyIndex(const lang::RecordInfo* record, const orm::Query& q) const;
  // The call of a legacy search: its raw query, else its templated query,
  // else the request of its conditions. The mapper form always sends a
  // query and logs nothing.
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> LegacySearch(const std::string& index,
                                                                         const orm::Query& q, bool mapperForm);
};

// Installs the system cluster's default template and the configured index
// and search templates, once per process (the run mark is atomic). With
// neither `force` nor `init_template` it only marks the run. Every error
// throws lang::Panic.
void InitTemplate(const ORMConfig& cfg, bool force);

namespace internal {
// Forgets that InitTemplate ran (tests only).
void ResetInitTemplateForTest();
}  // namespace internal

}  // namespace framework::modules::elastic::orm
