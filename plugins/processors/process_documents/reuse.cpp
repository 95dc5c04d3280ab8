#include "plugins/processors/process_documents/reuse.h"

#include "core/document.h"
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

std::optional<std::string> ReusableResult(const std::string& docID, const std::string& fingerprint) {
  if (docID.empty()) return std::nullopt;
  std::shared_ptr<const core::Document> stored;
  try {
    lang::error err;
    std::tie(stored, err) = ReadStored<core::Document>(docID);
    if (err) LOG_DEBUGF("the indexed document [%s] was not read: %v", docID, err);
  } catch (const lang::Panic& p) {
    LOG_DEBUGF("the indexed document [%s] was not read: %v", docID, p.Text());
    return std::nullopt;
  }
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
