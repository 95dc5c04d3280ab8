#include "plugins/processors/process_documents/reuse.h"

#include "core/document.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/cert/crypto.h"
#include "modules/common/app_config.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/sub_pipeline.h"

namespace plugins::processors::process_documents {

namespace lang = framework::core::lang;

std::string EnrichmentFingerprint(std::string_view message, const std::string& pipelineName,
                                  const pipeline::PipelineConfigV2& def) {
  std::string material(message);
  material.push_back('\0');
  material += pipelineName;
  material.push_back('\0');
  material += lang::json::Encode(def).value_or("");
  material.push_back('\0');
  if (auto settings = modules::common::AppConfig()) material += lang::json::Encode(*settings).value_or("");
  return framework::core::util::cert::SHA256digestString(material);
}

IndexedDocuments ReadIndexedDocuments(const std::vector<std::string>& ids) {
  IndexedDocuments indexed;
  lang::List terms;
  for (const std::string& id : ids) {
    if (!id.empty()) terms.push_back(lang::Value(id));
  }
  if (terms.empty()) return indexed;
  const int wanted = static_cast<int>(terms.size());
  orm::QueryBuilder qb;
  qb.Filter(orm::TermsQuery("id", std::move(terms)));
  qb.Size(wanted);
  std::vector<core::Document> found;
  try {
    auto result = framework::core::elastic::SearchV2Records(orm::WithModel(BackgroundReadContext(), core::Document{}),
                                                            found, &qb);
    if (!result) {
      LOG_DEBUGF("the indexed documents of %d identifiers were not read: %v", wanted, result.error());
      return indexed;
    }
  } catch (const lang::Panic& p) {
    LOG_DEBUGF("the indexed documents of %d identifiers were not read: %v", wanted, p.Text());
    return indexed;
  }
  for (core::Document& doc : found) {
    std::string id = doc.ID;
    indexed.emplace(std::move(id), std::make_shared<const core::Document>(std::move(doc)));
  }
  return indexed;
}

const core::Document* Find(const IndexedDocuments& indexed, const std::string& id) {
  auto it = indexed.find(id);
  return it == indexed.end() ? nullptr : it->second.get();
}

std::optional<std::string> ReusableResult(const core::Document* stored, const std::string& fingerprint) {
  if (!stored || !stored->Processed || HasProcessingError(*stored)) return std::nullopt;
  auto kept = stored->Metadata.find(std::string(kEnrichmentFingerprintKey));
  if (kept == stored->Metadata.end() || !kept->second.IsString() || kept->second.AsString() != fingerprint) {
    return std::nullopt;
  }
  lang::Result<std::string> bytes = lang::json::Encode(*stored);
  if (!bytes) return std::nullopt;
  return *bytes;
}

}  // namespace plugins::processors::process_documents
