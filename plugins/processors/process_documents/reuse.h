// File: reuse.h
// Processing spends nothing on a document that has not changed: the
// result of its last full run, as indexed, is sent again when the document
// comes in byte for byte as it did then, through the same pipeline
// definition under the same server settings (which choose the models). The
// fingerprint of those three is kept in the indexed document's metadata.
//
//   const std::string fp = EnrichmentFingerprint(msg.Data, name, def);
//   if (auto again = ReusableResult(doc.ID, fp)) return Push(*again);
//   ... run the chain, then store fp in the result's metadata ...
//
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/core/pipeline/pipeline_config.h"

namespace plugins::processors::process_documents {

namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kEnrichmentFingerprintKey = "enrichment_fingerprint";

// SHA-256 (hex) of the incoming message, the pipeline's name and its
// definition, and the server's settings.
std::string EnrichmentFingerprint(std::string_view message, const std::string& pipelineName,
                                  const pipeline::PipelineConfigV2& def);

// The indexed document's JSON when its last processing succeeded (processed,
// no failed step) under `fingerprint`; none otherwise, also when the store
// cannot be read.
std::optional<std::string> ReusableResult(const std::string& docID, const std::string& fingerprint);

}  // namespace plugins::processors::process_documents
